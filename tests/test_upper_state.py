"""The upper-state check of `make test`: it fails on each way a function can leave wide registers dirty, and only then."""

import pathlib
import platform
import shutil
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
CHECK = ROOT / "scripts" / "check-upper-state.py"

# The check reads objects with binutils and exercises no code of the
# extension: against the sanitizer builds, the runtime preloaded into every
# child would only report the tools' own leaks.
pytestmark = [
    pytest.mark.skipif(
        platform.machine() not in {"x86_64", "AMD64"} or shutil.which("objdump") is None or shutil.which("as") is None,
        reason="reads x86-64 objects with binutils",
    ),
    pytest.mark.not_sanitized,
]

# Each function alone in an object, in AT&T syntax; the verdict the check must give it.
PLANTED = {
    "returns_dirty": ("vaddps %ymm1, %ymm0, %ymm0\n ret", "returns"),
    "returns_dirty_zmm": ("vpaddq %zmm1, %zmm0, %zmm0\n ret", "returns"),
    "high_registers_only": ("vpaddq %zmm17, %zmm16, %zmm16\n ret", "returns"),
    "clears_then_returns": ("vaddps %ymm1, %ymm0, %ymm0\n vzeroupper\n ret", None),
    "clears_all": ("vaddps %ymm1, %ymm0, %ymm0\n vzeroall\n ret", None),
    "narrow_only": ("vaddps %xmm1, %xmm0, %xmm0\n ret", None),
    # Clears on one branch only.
    "one_branch": ("vaddps %ymm1, %ymm0, %ymm0\n test %edi, %edi\n je 1f\n vzeroupper\n1:\n ret", "returns"),
    "both_branches": (
        "vaddps %ymm1, %ymm0, %ymm0\n test %edi, %edi\n je 1f\n vzeroupper\n ret\n1:\n vzeroupper\n ret",
        None,
    ),
    # Dirties the state again after clearing it, in a loop.
    "dirty_loop": ("1:\n vzeroupper\n vaddps %ymm1, %ymm0, %ymm0\n dec %edi\n jnz 1b\n ret", "returns"),
    # The fault the scan had: wide work, then a call to a scalar helper of
    # the same object, then a return; the helper itself is clean.
    "dirty_call_then_return": ("vpaddq %zmm1, %zmm0, %zmm0\n call scalar_helper\n ret", "returns"),
    "tail_call_dirty": ("vaddps %ymm1, %ymm0, %ymm0\n jmp elsewhere", "jumps out of the function"),
    "external_call_dirty": ("vaddps %ymm1, %ymm0, %ymm0\n call elsewhere\n vzeroupper\n ret", "calls outside"),
    "external_call_clean": ("vaddps %ymm1, %ymm0, %ymm0\n vzeroupper\n call elsewhere\n ret", None),
}


def assemble(tmp_path, name, body):
    source = tmp_path / f"{name}.s"
    source.write_text(
        ".text\n"
        f".globl {name}\n.type {name}, @function\n{name}:\n {body}\n"
        ".type scalar_helper, @function\nscalar_helper:\n add %esi, %edi\n ret\n"
    )
    obj = tmp_path / f"{name}.o"
    subprocess.run(["as", "-o", str(obj), str(source)], check=True, capture_output=True, timeout=60)
    return obj


def run_check(*objects):
    return subprocess.run([sys.executable, str(CHECK), *map(str, objects)], capture_output=True, text=True, timeout=120)


@pytest.mark.parametrize("name", sorted(PLANTED))
def test_each_planted_function_gets_its_verdict(name, tmp_path):
    body, fault = PLANTED[name]
    result = run_check(assemble(tmp_path, name, body))
    if fault is None:
        assert result.returncode == 0, result.stderr
        assert result.stderr == ""
    else:
        assert result.returncode == 1
        lines = result.stderr.strip().splitlines()
        assert len(lines) == 1 and f"{name}: {fault}" in lines[0], result.stderr


@pytest.mark.skipif(shutil.which("g++") is None, reason="needs the C++ compiler")
@pytest.mark.parametrize(("flags", "faulty"), [([], False), (["-mno-vzeroupper"], True)])
def test_compiled_code_is_checked_as_the_compiler_left_it(flags, faulty, tmp_path):
    source = tmp_path / "wide.cpp"
    source.write_text(
        "#include <immintrin.h>\n"
        'extern "C" void add_wide(float* a, const float* b) {\n'
        "    _mm256_storeu_ps(a, _mm256_add_ps(_mm256_loadu_ps(a), _mm256_loadu_ps(b)));\n"
        "}\n"
    )
    obj = tmp_path / "wide.o"
    subprocess.run(
        ["g++", "-O2", "-mavx2", *flags, "-c", "-o", str(obj), str(source)],
        check=True,
        capture_output=True,
        timeout=120,
    )
    result = run_check(obj)
    assert result.returncode == (1 if faulty else 0), result.stderr
    assert ("add_wide: returns" in result.stderr) == faulty


def test_an_unreadable_object_is_an_error(tmp_path):
    missing = tmp_path / "missing.o"
    result = run_check(missing)
    assert result.returncode == 2
    assert "missing.o" in result.stderr
