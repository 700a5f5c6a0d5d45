"""Small C libraries that tests preload into a child interpreter."""

import os
import shutil
import subprocess

import pytest


def build_shim(folder, name, source):
    """Compile `source` into folder/lib<name>.so; skips the test without a C compiler."""
    compiler = shutil.which("cc") or shutil.which("gcc")
    if compiler is None:
        pytest.skip(f"no C compiler to build the {name} shim")
    source_file = folder / f"{name}.c"
    source_file.write_text(source)
    library = folder / f"lib{name}.so"
    # The compiler must not inherit a sanitizer runtime preloaded into this run.
    compiler_env = {key: value for key, value in os.environ.items() if key != "LD_PRELOAD"}
    subprocess.run(
        [compiler, "-shared", "-fPIC", "-o", str(library), str(source_file), "-ldl"], check=True, env=compiler_env
    )
    return library
