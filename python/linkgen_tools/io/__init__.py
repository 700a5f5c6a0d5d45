"""linkgen's files: node tables, parameter tables, params files, edge files and what identifies a graph.

Each job has its module: `nodes` (node tables), `tables` (the tables of the
typed models), `params` (params files), `edgefiles` (edges as `.npz`, `.csv`
or a Parquet dataset, the last written by `linkgen_tools.shards`),
`provenance` (what identifies a sampled graph) and, beneath them, `fileio`
(reading with errors that name the file, writing under a temporary name),
`rename` (renames that never replace) and `leftovers` (the temporary names of
runs that died). The readers and writers most used are here too.
"""

from ..errors import InputError
from .edgefiles import read_edges, write_edges
from .nodes import read_nodes
from .params import read_params, write_params
from .tables import read_table

__all__ = ["InputError", "read_edges", "read_nodes", "read_params", "read_table", "write_edges", "write_params"]
