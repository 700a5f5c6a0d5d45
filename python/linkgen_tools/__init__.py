"""linkgen's graphs as numpy arrays.

The same models as linkgen, with the graph fixed by the model, its
parameters, the share count and the two seeds alone: `workers` only decides
how many threads draw it, `share_range` draws a part of it, seeds left as None
are drawn and recorded on the result. Calls release the interpreter lock,
stop on Ctrl-C and can show their progress.
"""

from linkgen_tools._native import __version__ as __version__

try:
    import numpy as _numpy  # noqa: F401
except ImportError as _error:
    # The package still imports, so that the `linkgen` command can say in one
    # line what to install; its functions say the same when first used.
    _missing_numpy = _error

    def __getattr__(name):
        if name.startswith("__"):
            raise AttributeError(name)
        raise ImportError('linkgen_tools needs numpy: pip install "linkgen[numpy]"') from _missing_numpy

else:
    from linkgen_tools import _models
    from linkgen_tools._edges import Edges
    from linkgen_tools._inputs import NodeValueWarning  # noqa: F401  (named here to filter the warning by)
    from linkgen_tools.rewiring import rewire

    # One sampler per model of `linkgen_tools.catalog.REGISTRY`, by its name.
    globals().update({name: getattr(_models, name) for name in _models.__all__})

    __all__ = [*_models.__all__, "Edges", "rewire"]
