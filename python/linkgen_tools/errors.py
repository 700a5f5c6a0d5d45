"""The exception for input that cannot be used as it is, and the package's warnings."""

import os
import warnings

# Warnings are attributed to the first caller outside the package, however
# deep in it they arise, so that a filter or a traceback names the user's line.
_PACKAGE = os.path.dirname(os.path.abspath(__file__)) + os.sep


class InputError(ValueError):
    """Input that cannot be used as it is; the message says what and where."""


def warn(message: str, category: type[Warning] = UserWarning) -> None:
    """Warn, naming the first line outside linkgen_tools that led here."""
    warnings.warn(message, category, skip_file_prefixes=(_PACKAGE,))
