"""A call of the command line from the tests."""


def run(argv, capsys):
    """Run the CLI in-process; returns (exit status, stdout, stderr)."""
    from linkgen_tools import cli

    try:
        status = cli.main([str(a) for a in argv])
    except SystemExit as stop:  # argparse's own exit, on a usage error
        status = stop.code
    captured = capsys.readouterr()
    return status, captured.out, captured.err
