import pathlib
import sys

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).parent))


# Node files for the command-line tests; a test module using them sets N.
@pytest.fixture(scope="module")
def population(request):
    """The demo population with the test module's N nodes."""
    from linkgen_tools import demo

    return demo.population(request.module.N)


@pytest.fixture
def work(tmp_path, population):
    """A temporary folder holding the population as nodes.csv."""
    from linkgen_tools import demo

    demo.write_nodes(tmp_path / "nodes.csv", population)
    return tmp_path
