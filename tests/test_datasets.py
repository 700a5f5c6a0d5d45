"""Parquet datasets on disk: put in place without ever replacing what a run may not,
and read back only when they are what their metadata says."""

import json
import os
import shutil
from pathlib import Path

import numpy as np
import pytest

import linkgen_tools
from linkgen_tools import catalog, shards
from linkgen_tools import io as lgio
from linkgen_tools.io import rename as _rename

pytestmark = pytest.mark.cli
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
    with pytest.raises(lgio.InputError, match="created while this run"):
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

    with pytest.raises(lgio.InputError, match="changed while this run"):
        shards.write_dataset(out, "ER", ARGS, 4, 1, 2, runs=4, workers=1, overwrite=True, on_part=swap)
    fresh = tmp_path / "fresh"
    make_squatter(fresh, kind)
    assert snapshot(out) == snapshot(fresh)
    assert sorted(p.name for p in tmp_path.iterdir()) == ["fresh", "g"]


def test_overwrite_refuses_a_dataset_that_holds_files_of_its_own(tmp_path):
    out = tmp_path / "g"
    shards.write_dataset(out, "ER", ARGS, 2, 7, 7, runs=2)
    (out / "notes.txt").write_text("mine")
    with pytest.raises(lgio.InputError, match=r"holds what its record does not list \(notes.txt\)"):
        shards.write_dataset(out, "ER", ARGS, 4, 1, 2, runs=3, overwrite=True)
    assert shards.open_dataset(out)["seed1"] == 7 and (out / "notes.txt").read_text() == "mine"
    assert [p.name for p in tmp_path.iterdir()] == ["g"]


def test_overwrite_replaces_a_dataset_whole(tmp_path):
    out = tmp_path / "g"
    shards.write_dataset(out, "ER", ARGS, 2, 7, 7, runs=2)
    shards.write_dataset(out, "ER", ARGS, 4, 1, 2, runs=3, overwrite=True)
    assert shards.open_dataset(out)["seed1"] == 1 and [p.name for p in tmp_path.iterdir()] == ["g"]
    row, col, _ = shards.read_dataset(out)
    want = linkgen_tools.ER(*ARGS, 4, 1, 2)
    np.testing.assert_array_equal(row, want.row)
    np.testing.assert_array_equal(col, want.col)


def edit_metadata(folder, edit):
    path = folder / shards.METADATA_NAME
    document = json.loads(path.read_text())
    document = edit(document)
    path.write_text(json.dumps(document))


def drop(key):
    def edit(document):
        del document[key]
        return document

    return edit


def set_key(key, value):
    def edit(document):
        document[key] = value(document) if callable(value) else value
        return document

    return edit


def edit_part(key, value):
    def edit(document):
        if value is None:
            del document["files"][0][key]
        else:
            document["files"][0][key] = value
        return document

    return edit


METADATA_DAMAGE = {
    "no files": drop("files"),
    "files not a list": set_key("files", "part-00000.parquet"),
    "a part without a name": edit_part("name", None),
    "a part outside the folder": edit_part("name", "../outside.parquet"),
    "a part without shares": edit_part("shares", None),
    "shares of a part not numbers": edit_part("shares", ["0", "1"]),
    "wrong edge total": set_key("edges", lambda d: d["edges"] + 1),
    "edge total not a number": set_key("edges", "many"),
    "no n": drop("n"),
    "share count not a number": set_key("shares", "4"),
    "a list, not an object": lambda document: [document],
    "a format version from the future": set_key("format_version", 99),
}


@pytest.mark.parametrize("damage", METADATA_DAMAGE)
def test_damaged_metadata_is_refused_in_one_line(tmp_path, capsys, damage):
    from cli_support import run
    from linkgen_tools import demo

    out = tmp_path / "g"
    shards.write_dataset(out, "ER", ARGS, 4, 1, 2, runs=3)
    (tmp_path / "outside.parquet").write_bytes((out / "part-00000.parquet").read_bytes())
    edit_metadata(out, METADATA_DAMAGE[damage])
    for read in (shards.open_dataset, shards.read_dataset, lgio.read_edges):
        with pytest.raises(lgio.InputError, match=str(out)):
            read(out)
    demo.write_nodes(tmp_path / "nodes.csv", demo.population(N))
    status, _, err = run(["report", out, "--nodes", tmp_path / "nodes.csv", "--out", tmp_path / "r.png"], capsys)
    assert status == 2 and len(err.strip().splitlines()) == 1 and str(out) in err


def rewrite_part(file, row, col, types=("uint32", "uint32"), compression="zstd"):
    """Write `file` again as pyarrow would, with the note it had and other values."""
    import pyarrow as pa
    import pyarrow.parquet as pq

    note = pq.read_schema(file).metadata
    table = pa.table({"row": pa.array(row, type=types[0]), "col": pa.array(col, type=types[1])})
    pq.write_table(table.replace_schema_metadata(note), file, compression=compression)


def part_values(file):
    import pyarrow.parquet as pq

    table = pq.read_table(file)
    return table.column("row").to_numpy(), table.column("col").to_numpy()


def other_edges(file):
    row, col = part_values(file)
    rewrite_part(file, row, (col + 1) % N)


def flip_a_data_byte(file):
    data = bytearray(file.read_bytes())
    data[len(data) // 3] ^= 0x01
    file.write_bytes(bytes(data))


def negative_int64(file):
    row, col = part_values(file)
    rewrite_part(file, row.astype(np.int64) - 5000, col.astype(np.int64), types=("int64", "int64"))


def beyond_n(file):
    row, col = part_values(file)
    rewrite_part(file, row, col + N)


def other_compression(file):
    rewrite_part(file, *part_values(file), compression="snappy")


# (damage, found by the default check, words of the message); the full check finds them all.
PART_DAMAGE = [
    (other_edges, True, "differs"),
    (other_compression, True, "differs"),
    (flip_a_data_byte, False, "checksum"),
    (negative_int64, True, ""),
    (beyond_n, True, ""),
]


@pytest.mark.parametrize("damage, found_cheaply, words", PART_DAMAGE, ids=[d[0].__name__ for d in PART_DAMAGE])
def test_a_part_rewritten_with_the_same_row_count_is_refused(tmp_path, damage, found_cheaply, words):
    out = tmp_path / "g"
    shards.write_dataset(out, "ER", ARGS, 4, 1, 2, runs=2)
    damage(out / "part-00001.parquet")
    if found_cheaply:
        for read in (shards.open_dataset, shards.read_dataset):
            with pytest.raises(lgio.InputError, match=f"part-00001.parquet.*{words}"):
                read(out)
    for read in (shards.open_dataset, shards.read_dataset):
        with pytest.raises(lgio.InputError, match=f"part-00001.parquet.*{words}"):
            read(out, full=True)


def as_first_version(document):
    """The metadata as the first format version wrote it: no checksums, no column types."""
    for part in document["files"]:
        for key in ("bytes", "footer_sha256", "sha256"):
            del part[key]
    del document["columns"]
    return dict(document, format_version=1)


def test_a_dataset_of_the_first_format_version_is_read(tmp_path):
    out = tmp_path / "g"
    shards.write_dataset(out, "ER", ARGS, 4, 1, 2, runs=2)
    edit_metadata(out, as_first_version)
    row, col, document = shards.read_dataset(out, full=True)
    want = linkgen_tools.ER(*ARGS, 4, 1, 2)
    assert document["format_version"] == 1
    np.testing.assert_array_equal(row, want.row)
    np.testing.assert_array_equal(col, want.col)


@pytest.mark.parametrize("damage", [negative_int64, beyond_n], ids=lambda d: d.__name__)
def test_node_indices_outside_the_graph_are_refused_without_checksums(tmp_path, damage):
    # A dataset written or edited by hand has no checksums to go by: the
    # types and the range of the values are checked all the same.
    out = tmp_path / "g"
    shards.write_dataset(out, "ER", ARGS, 4, 1, 2, runs=2)
    damage(out / "part-00001.parquet")

    edit_metadata(out, as_first_version)
    with pytest.raises(lgio.InputError, match="part-00001.parquet"):
        shards.read_dataset(out)
    with pytest.raises(lgio.InputError, match="part-00001.parquet"):
        list(shards.iter_parts(out, json.loads((out / shards.METADATA_NAME).read_text())))


def test_the_metadata_records_each_parts_checksum_and_the_column_types(tmp_path):
    import hashlib

    out = tmp_path / "g"
    document = shards.write_dataset(out, "ER", ARGS, 4, 1, 2, runs=3)
    assert document["columns"] == {"row": "uint32", "col": "uint32"}
    for part in document["files"]:
        data = (out / part["name"]).read_bytes()
        assert part["bytes"] == len(data) and part["sha256"] == hashlib.sha256(data).hexdigest()
    assert shards.open_dataset(out, full=True) == document


def test_report_verify_checks_every_byte(tmp_path, capsys):
    pytest.importorskip("matplotlib")
    from cli_support import run
    from linkgen_tools import demo

    out = tmp_path / "g"
    shards.write_dataset(out, "ER", ARGS, 4, 1, 2, runs=2)
    flip_a_data_byte(out / "part-00001.parquet")
    demo.write_nodes(tmp_path / "nodes.csv", demo.population(N))
    status, _, err = run(
        ["report", out, "--nodes", tmp_path / "nodes.csv", "--out", tmp_path / "r.png", "--verify"], capsys
    )
    assert status == 2 and "part-00001.parquet" in err and "checksum" in err and len(err.strip().splitlines()) == 1
    assert not (tmp_path / "r.png").exists()


def test_what_appears_between_moving_the_old_dataset_aside_and_the_new_one_in_keeps_all(tmp_path, monkeypatch):
    out = tmp_path / "g"
    shards.write_dataset(out, "ER", ARGS, 2, 7, 7, runs=2)
    rename = _rename.rename_no_replace

    def racing(source, target):
        rename(source, target)
        if str(target).endswith(".old"):
            make_squatter(out, "folder")

    monkeypatch.setattr(_rename, "rename_no_replace", racing)
    with pytest.raises(lgio.InputError, match="what was there is now"):
        shards.write_dataset(out, "ER", ARGS, 4, 1, 2, runs=2, overwrite=True)
    assert [p.name for p in out.iterdir()] == ["notes.txt"]
    (previous,) = [p for p in tmp_path.iterdir() if p.name != "g"]
    assert previous.name.startswith("g.previous-") and shards.open_dataset(previous)["seed1"] == 7


def mkdir_then(signal):
    """Path.mkdir that makes the folder and then meets `signal`, as a signal arriving right after it would."""
    made = Path.mkdir

    def mkdir(self, *args, **keywords):
        made(self, *args, **keywords)
        raise signal

    return mkdir


def close_then(signal):
    """os.close that closes and then meets `signal`, as right after a temporary file is made."""
    closed = os.close

    def close(descriptor):
        closed(descriptor)
        raise signal

    return close


@pytest.mark.parametrize(
    "output",
    ["dataset", "count folder", "file"],
)
def test_a_stop_right_after_a_temporary_is_made_leaves_nothing(tmp_path, capsys, monkeypatch, output):
    """The window between making a staging folder or file and arranging its removal is closed."""
    from cli_support import run

    out = tmp_path / {"dataset": "g", "count folder": "graphs", "file": "g.npz"}[output]
    argv = ["sample", "ER", "--n", 50, "--param", "p=0.1", "--shares", 2, "--out", out]
    if output == "count folder":
        argv += ["--count", 2]
    if output == "file":
        monkeypatch.setattr(os, "close", close_then(KeyboardInterrupt))
    else:
        monkeypatch.setattr(Path, "mkdir", mkdir_then(KeyboardInterrupt))
    status, _, err = run(argv, capsys)
    monkeypatch.undo()
    assert status == 130 and "interrupted" in err, err
    assert list(tmp_path.iterdir()) == []
