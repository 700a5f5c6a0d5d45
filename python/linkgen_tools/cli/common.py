"""What every command of `linkgen` shares: the parser class, the help layout, the exit status."""

import argparse
import os
from pathlib import Path

from ..errors import InputError

EXIT_INPUT = 2


class Parser(argparse.ArgumentParser):
    """argparse, with usage errors on one line like every other input error."""

    def error(self, message):
        self.exit(EXIT_INPUT, f"{self.prog}: error: {message} (see {self.prog} --help)\n")


def formatter(prog):
    return argparse.RawDescriptionHelpFormatter(prog, max_help_position=30)


def refuse_inputs_as_output(out, option, **inputs):
    """Refuse an output that is one of the command's own input files, with or without --force."""
    out = Path(out)
    if not out.exists():
        return
    for name, path in inputs.items():
        if path is not None and Path(path).exists() and os.path.samefile(out, path):
            raise InputError(f"{option} {out} is the --{name} input; write the output to another path")
