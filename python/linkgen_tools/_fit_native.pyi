# The native module built from src/; its functions are described by their docstrings.
from typing import Any

def __getattr__(name: str) -> Any: ...
