"""linkgen's graphs as numpy arrays.

The same six models as linkgen, with the graph fixed by the model, its
parameters, the share count and the two seeds alone: `workers` only decides
how many threads draw it, `share_range` draws a part of it, seeds left as None
are drawn and recorded on the result. Calls release the interpreter lock,
stop on Ctrl-C and can show their progress.
"""

try:
    import numpy as _numpy  # noqa: F401
except ImportError as _error:
    raise ImportError('linkgen_tools needs numpy: pip install "linkgen[numpy]"') from _error

from linkgen_tools._edges import Edges
from linkgen_tools._inputs import NodeValueWarning
from linkgen_tools._models import DD2, DD3, ER, SBM, DD2_block, DD2_block_pre

__all__ = ["ER", "SBM", "DD2", "DD3", "DD2_block_pre", "DD2_block", "Edges", "NodeValueWarning"]
