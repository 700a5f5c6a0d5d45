"""Every Python example of the README, and of the pages under docs/ that have
any, runs as a file of its own.

The examples of one page run one after the other in one folder of their
own, as a reader who copies them into files would run them; an example may
read what an earlier one of its page wrote. An example right after a line
`<!-- not run: REASON -->` needs what a test machine does not have (a batch
cluster, say) and is skipped with that reason.
"""

import pathlib
import re
import subprocess
import sys

import pytest

# The examples run in child processes of the interpreter as installed; under
# the sanitizer build they would test nothing the other files do not. The
# examples of one page run in order in one process (an xdist group per page),
# each after those it may read from.
pytestmark = [pytest.mark.cli, pytest.mark.no_leak_check, pytest.mark.not_sanitized]

ROOT = pathlib.Path(__file__).resolve().parent.parent
README = ROOT / "README.md"
PAGES = [README, *sorted((ROOT / "docs").glob("*.md"))]
NOT_RUN = re.compile(r"<!--\s*not run:\s*(.*?)\s*-->\s*$")
# Examples that start a local cluster or write a dataset take tens of seconds.
SLOW_MARKERS = ("distributed", "shards.")


def python_examples(text):
    """(line number, code, reason not to run or None) of each ```python block."""
    examples = []
    lines = text.splitlines()
    index = 0
    while index < len(lines):
        if lines[index].strip() == "```python":
            start = index + 1
            end = start
            while lines[end].strip() != "```":
                end += 1
            before = lines[index - 1] if index else ""
            match = NOT_RUN.search(before)
            examples.append((start + 1, "\n".join(lines[start:end]) + "\n", match.group(1) if match else None))
            index = end
        index += 1
    return examples


def example_params():
    params = []
    for page in PAGES:
        name = page.relative_to(ROOT).as_posix()
        for line, code, reason in python_examples(page.read_text(encoding="utf-8")):
            marks = [pytest.mark.xdist_group(f"examples of {name}")]
            if reason:
                marks.append(pytest.mark.skip(reason=reason))
            elif any(marker in code for marker in SLOW_MARKERS):
                marks.append(pytest.mark.slow)
            params.append(pytest.param(name, line, code, marks=marks, id=f"{name}:{line}"))
    return params


@pytest.fixture(scope="module")
def folders(tmp_path_factory):
    """A folder per page, made when its first example runs."""
    made = {}

    def folder(name):
        if name not in made:
            made[name] = tmp_path_factory.mktemp(name.replace("/", "-"))
        return made[name]

    return folder


def test_the_readme_has_examples_to_run():
    assert sum(reason is None for _, _, reason in python_examples(README.read_text())) >= 4


@pytest.mark.parametrize(("page", "line", "code"), example_params())
def test_example_runs_as_a_file(folders, page, line, code):
    folder = folders(page)
    script = folder / f"example_{line}.py"
    script.write_text(code, encoding="utf-8")
    done = subprocess.run([sys.executable, script.name], cwd=folder, capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, f"{page} line {line}:\n{done.stdout}\n{done.stderr}"
