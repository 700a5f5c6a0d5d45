"""Parquet datasets on disk: put in place without ever replacing what a run may not,
and read back only when they are what their metadata says."""

import os
import shutil

import numpy as np
import pytest

import linkgen_tools
from linkgen_tools import _rename, catalog, files, shards

pytest.importorskip("pyarrow")
N = 200
ARGS = catalog.sampler_arguments("ER", N, {"p": 0.1}, {})


def make_squatter(path, kind):
    """Put something at `path` as another program could: a file, a folder, a dataset."""
    if kind == "file":
        path.write_text("someone's notes\n")
    elif kind == "empty folder":
        path.mkdir()
    elif kind == "folder":
        path.mkdir()
        (path / "notes.txt").write_text("someone's notes\n")
    else:
        shards.write_dataset(path, "ER", ARGS, 2, 7, 7, runs=2)


def snapshot(path):
    if path.is_file():
        return path.read_text()
    return {entry.name: entry.read_bytes() for entry in sorted(path.iterdir())}


@pytest.fixture(params=["renameat2", "lock"])
def rename_path(request, monkeypatch):
    if request.param == "lock":
        monkeypatch.setattr(_rename, "_renameat2", None)
    elif _rename._renameat2 is None:
        pytest.skip("no renameat2 here")
    return request.param


@pytest.mark.parametrize("kind", ["file", "empty folder", "folder"])
def test_rename_no_replace_keeps_what_is_at_the_target(tmp_path, rename_path, kind):
    source = tmp_path / "new"
    source.mkdir()
    (source / "part").write_text("new")
    make_squatter(tmp_path / "out", kind)
    before = snapshot(tmp_path / "out")
    with pytest.raises(FileExistsError):
        _rename.rename_no_replace(source, tmp_path / "out")
    assert snapshot(tmp_path / "out") == before and (source / "part").read_text() == "new"
    _rename.rename_no_replace(source, tmp_path / "free")
    assert (tmp_path / "free" / "part").read_text() == "new" and not source.exists()


def appear_during_the_run(path, kind):
    """An on_part callback that puts something at `path` when the first part is done."""
    def on_part(_):
        if not os.path.lexists(path):
            make_squatter(path, kind)
    return on_part


@pytest.mark.parametrize("kind", ["file", "empty folder", "folder", "dataset"])
def test_what_appears_at_the_output_during_a_run_is_kept(tmp_path, rename_path, kind):
    out = tmp_path / "g"
    with pytest.raises(files.InputError, match="created while this run"):
        shards.write_dataset(out, "ER", ARGS, 4, 1, 2, runs=4, workers=1, on_part=appear_during_the_run(out, kind))
    fresh = tmp_path / "fresh"
    make_squatter(fresh, kind)
    assert snapshot(out) == snapshot(fresh)
    assert sorted(p.name for p in tmp_path.iterdir()) == ["fresh", "g"]


@pytest.mark.parametrize("kind", ["file", "empty folder", "folder"])
def test_overwrite_replaces_only_a_dataset(tmp_path, kind):
    out = tmp_path / "g"
    shards.write_dataset(out, "ER", ARGS, 2, 7, 7, runs=2)

    def swap(_):
        if (out / shards.METADATA_NAME).exists():
            shutil.rmtree(out)
            make_squatter(out, kind)

    with pytest.raises(files.InputError, match="not a linkgen dataset"):
        shards.write_dataset(out, "ER", ARGS, 4, 1, 2, runs=4, workers=1, overwrite=True, on_part=swap)
    fresh = tmp_path / "fresh"
    make_squatter(fresh, kind)
    assert snapshot(out) == snapshot(fresh)
    assert sorted(p.name for p in tmp_path.iterdir()) == ["fresh", "g"]


def test_overwrite_keeps_files_that_are_not_the_datasets_own(tmp_path):
    out = tmp_path / "g"
    shards.write_dataset(out, "ER", ARGS, 2, 7, 7, runs=2)
    (out / "notes.txt").write_text("mine")
    with pytest.warns(UserWarning, match="not part of the dataset"):
        shards.write_dataset(out, "ER", ARGS, 4, 1, 2, runs=3, overwrite=True)
    assert shards.open_dataset(out)["seed1"] == 1 and not (out / "notes.txt").exists()
    (kept,) = [p for p in tmp_path.iterdir() if p.name != "g"]
    assert [p.name for p in kept.iterdir()] == ["notes.txt"]
    row, col, _ = shards.read_dataset(out)
    want = linkgen_tools.ER(*ARGS, 4, 1, 2)
    np.testing.assert_array_equal(row, want.row)
    np.testing.assert_array_equal(col, want.col)
