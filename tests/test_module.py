"""What the interpreter sees of the module: import, docstrings, registration, sub-interpreters."""

import ast
import os
import pathlib
import shutil
import subprocess
import sys
import textwrap

import pytest

import linkgen
from linkgen_tools import catalog
from shim_support import build_shim

INT = "typing.SupportsInt | typing.SupportsIndex"
FLOAT = "typing.SupportsFloat | typing.SupportsIndex"
POINT = f'typing.Annotated[collections.abc.Sequence[{FLOAT}], "FixedSize(3)"]'
BLOCK = f"tuple[{FLOAT}, {FLOAT}]"
SEEDS = f"threads: {INT}, seed1: {INT} = 18446744073709551615, seed2: {INT} = 18446744073709551615"

# The type a function's docstring gives a parameter, by the parameter's kind
# in linkgen_tools.catalog: what the module converts a value of that kind from.
TYPE_OF_KIND = {
    catalog.PROBABILITY: FLOAT,
    catalog.AMPLITUDE: FLOAT,
    catalog.DECAY_RATE: FLOAT,
    catalog.POSITIONS: f"collections.abc.Sequence[{POINT}]",
    catalog.DEPTHS: f"collections.abc.Sequence[{FLOAT}]",
    catalog.TYPES: f"collections.abc.Sequence[{INT}]",
    catalog.TYPE_PAIR_TABLE: f"collections.abc.Sequence[collections.abc.Sequence[{FLOAT}]]",
    catalog.ROW_TYPE_TABLE: f"collections.abc.Sequence[{BLOCK}]",
    catalog.TYPE_PAIR_BLOCK_TABLE: f"collections.abc.Sequence[collections.abc.Sequence[{BLOCK}]]",
}


def expected_docstring(model):
    """The signature line of linkgen.<model>, written from the model's row in the registry."""
    parameters = "".join(f"{name}: {TYPE_OF_KIND[kind]}, " for name, kind in catalog.REGISTRY[model].parameters)
    return f"{model}(n: {INT}, {parameters}{SEEDS}) -> dict\n"


def test_module_docstring():
    assert linkgen.__doc__ == "Python interface for random models"


@pytest.mark.parametrize("name", catalog.MODELS)
def test_function_docstring_is_exactly_its_signature(name):
    assert getattr(linkgen, name).__doc__ == expected_docstring(name)


def test_functions_are_registered_in_order_and_nothing_else_is_public():
    public = [key for key in vars(linkgen) if not key.startswith("_")]
    assert public == list(catalog.MODELS)


def test_reimport_returns_the_same_module():
    first = sys.modules.pop("linkgen")
    try:
        import linkgen as again

        assert again is first
    finally:
        sys.modules["linkgen"] = first


def test_the_only_exported_symbol_is_the_init_function():
    nm = shutil.which("nm")
    if nm is None:
        pytest.skip("nm is not installed")
    listing = subprocess.run(
        [nm, "-D", "--defined-only", linkgen.__file__], capture_output=True, text=True, check=True
    ).stdout
    assert [line.split()[-1] for line in listing.splitlines()] == ["PyInit_linkgen"]


def run_python(code, env=None):
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, env=env, timeout=60
    )


def test_isolated_sub_interpreter_cannot_import_it():
    outcome = run_python(
        """
        import _interpreters
        interp = _interpreters.create()
        error = _interpreters.run_string(interp, "import linkgen")
        print(error.type.__name__ if error else "imported")
        print(error.msg if error else "")
        """
    )
    assert outcome.returncode == 0, outcome.stderr
    kind, message = outcome.stdout.splitlines()[:2]
    assert kind == "ImportError"
    assert "linkgen" in message and "subinterpreter" in message


@pytest.fixture(scope="module")
def fake_version_library(tmp_path_factory):
    return build_shim(
        tmp_path_factory.mktemp("shim"),
        "fake_version",
        '#include <stdlib.h>\nconst char *Py_GetVersion(void) { return getenv("FAKE_PY_VERSION"); }\n',
    )


@pytest.mark.parametrize(
    "version, accepted",
    [
        ("3.13.0 (main)", True),
        ("3.13.5", True),
        ("3.13", True),
        ("3.12.9", False),
        ("3.14.0", False),
        ("3.130.1", False),
    ],
)
def test_version_guard(fake_version_library, version, accepted):
    # A preloaded sanitizer runtime has to stay first in the list.
    preload = " ".join(filter(None, [os.environ.get("LD_PRELOAD"), str(fake_version_library)]))
    env = dict(os.environ, LD_PRELOAD=preload, FAKE_PY_VERSION=version)
    probe = run_python("import sys; print(sys.version)", env)
    if probe.stdout.strip() != version:
        pytest.skip("this interpreter links libpython statically; its version cannot be faked")
    outcome = run_python(
        """
        try:
            import linkgen
            print("imported")
        except ImportError as error:
            print(error)
        """,
        env,
    )
    expected = (
        "imported"
        if accepted
        else (
            "Python version mismatch: module was compiled for Python 3.13, "
            f"but the interpreter version is incompatible: {version}."
        )
    )
    assert outcome.stdout.strip() == expected


STUB = pathlib.Path(__file__).resolve().parents[1] / "src" / "bindings" / "linkgen" / "linkgen.pyi"


def test_type_stub_matches_the_runtime_signatures():
    source = STUB.read_text()
    tree = ast.parse(source)
    functions = [node for node in tree.body if isinstance(node, ast.FunctionDef)]
    assert [f.name for f in functions] == list(catalog.MODELS)
    for function in functions:
        parts = []
        arguments = function.args.args
        defaults = [None] * (len(arguments) - len(function.args.defaults)) + function.args.defaults
        for argument, default in zip(arguments, defaults):
            text = f"{argument.arg}: {ast.get_source_segment(source, argument.annotation)}"
            if default is not None:
                text += f" = {ast.get_source_segment(source, default)}"
            parts.append(text)
        rendered = f"{function.name}({', '.join(parts)}) -> {ast.get_source_segment(source, function.returns)}\n"
        assert rendered == getattr(linkgen, function.name).__doc__


def test_type_stub_is_installed_beside_the_module():
    installed = pathlib.Path(linkgen.__file__).parent
    assert (installed / "linkgen.pyi").read_text() == STUB.read_text()
    assert (installed / "linkgen-stubs" / "__init__.pyi").read_text() == STUB.read_text()


def test_both_modules_state_the_version_of_the_sources():
    import re
    from importlib import metadata

    import linkgen_tools

    cmake = (pathlib.Path(__file__).resolve().parents[1] / "CMakeLists.txt").read_text()
    version = re.search(r"project\(linkgen VERSION ([0-9.]+)", cmake).group(1)
    assert linkgen.__version__ == linkgen_tools.__version__ == version
    try:
        assert metadata.version("linkgen") == version
    except metadata.PackageNotFoundError:
        pass  # modules built and loaded from a build folder, not installed
