"""The file readers and writers under their earlier home, for code that imports them from here.

They live in modules named for their job: `errors`, `extras`, `nodes`,
`tables`, `params`, `provenance` and `edgefiles`.
"""

from .edgefiles import read_edges
from .errors import InputError
from .params import read_params, write_params
from .tables import read_table

__all__ = ["InputError", "read_edges", "read_params", "read_table", "write_params"]
