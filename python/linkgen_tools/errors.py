"""The exception for input that cannot be used as it is."""


class InputError(ValueError):
    """Input that cannot be used as it is; the message says what and where."""
