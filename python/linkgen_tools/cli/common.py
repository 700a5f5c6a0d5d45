"""What every command of `linkgen` shares: the parser class, the help layout, the exit status."""

import argparse

EXIT_INPUT = 2


class Parser(argparse.ArgumentParser):
    """argparse, with usage errors on one line like every other input error."""

    def error(self, message):
        self.exit(EXIT_INPUT, f"{self.prog}: error: {message} (see {self.prog} --help)\n")


def formatter(prog):
    return argparse.RawDescriptionHelpFormatter(prog, max_help_position=30)
