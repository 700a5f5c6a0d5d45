"""The command line against careless use and bad files: nothing a user owns is lost,
nothing is read wrong in silence, and every refusal is one line with exit status 2."""

import os

import numpy as np
import pytest

import linkgen_tools
from cli_support import run

pytest.importorskip("pyarrow")
N = 120


def one_line_refusal(status, err, *words):
    assert status == 2 and len(err.strip().splitlines()) == 1, err
    for word in words:
        assert word in err, err


@pytest.mark.parametrize("output", ["g.npz", "g.csv", "g"])
def test_a_file_that_appears_at_the_output_during_a_run_is_kept(tmp_path, capsys, monkeypatch, output):
    out = tmp_path / output
    sampler = linkgen_tools.ER

    def sampler_racing_another_program(*args, share_range=None, **keywords):
        if share_range != (0, 0) and not os.path.lexists(out):
            out.write_text("another program's output\n")
        return sampler(*args, share_range=share_range, **keywords)

    monkeypatch.setattr(linkgen_tools, "ER", sampler_racing_another_program)
    status, _, err = run(["sample", "ER", "--n", N, "--param", "p=0.1", "--shares", 2, "--seed1", 1, "--seed2", 2,
                          "--out", out], capsys)
    one_line_refusal(status, err, str(out), "not replacing it")
    assert out.read_text() == "another program's output\n"
    assert [p.name for p in tmp_path.iterdir()] == [output]
