"""The stream, the seed pairs, the share driver and ER, against the plain oracle."""

import random
import threading

import pytest

import linkgen
import oracle

SEED_AUTO = 2**64 - 1


def test_oracle_stream_reproduces_reference_values():
    stream = oracle.Pcg32(42, 54)
    assert stream.inc == 109
    assert [stream.next_u32() for _ in range(6)] == [
        0xA15C02B7,
        0x7B47F409,
        0xBA1D3330,
        0x83D2F293,
        0xBFA4784B,
        0xCBED606E,
    ]
    draws = oracle.Pcg32(42, 54)
    assert [draws.next_uniform() * 2**24 for _ in range(3)] == [10574850, 8079348, 12197171]


def test_oracle_seed_pairs_reference_values():
    assert oracle.make_seed_pairs(10, 20, 3) == [(10, 20), (2364, 5243), (4718, 10466)]
    assert oracle.make_seed_pairs(2**64 - 2, 2**64 - 2, 2)[1] == (2352, 5221)
    assert oracle.hash_thread_id(4660) == 0x46D4BFD9264B45FB
    assert oracle.make_seed_pairs(1, SEED_AUTO, 1, thread_id=4660)[0][1] == 10207830434177781140


@pytest.mark.parametrize(
    "args, expected",
    [
        ((4, 0.75, 2, 42, 54), ([0, 0, 0, 2, 2, 1, 1, 1, 3, 3], [1, 2, 3, 0, 1, 0, 2, 3, 0, 1])),
        ((3, 0.5, 1, 42, 54), ([0], [2])),
        ((4, 0.75, 1, 42, 54), ([0, 0, 0, 1, 1, 2, 2, 3, 3], [1, 2, 3, 0, 2, 0, 1, 1, 2])),
    ],
)
def test_worked_examples(args, expected):
    result = linkgen.ER(*args)
    assert list(result) == ["row", "col"]
    assert (result["row"], result["col"]) == expected


def test_seeds_wrap_around_and_stream_seed_high_bit_is_ignored():
    assert linkgen.ER(20, 0.4, 3, 2**64 - 2, 2**64 - 2) == oracle.sample("ER", 20, 0.4, 3, 2**64 - 2, 2**64 - 2)
    assert linkgen.ER(15, 0.5, 1, 7, 5) == linkgen.ER(15, 0.5, 1, 7, 5 + 2**63)


def test_random_calls_match_the_oracle_edge_for_edge():
    rng = random.Random(2024)
    special = [0.0, 1.0, -0.5, 1.5, float("nan"), float("inf"), 2.0**-30, 0.5]
    for _ in range(300):
        n = rng.randint(-2, 30)
        threads = rng.randint(1, 7)
        p = rng.choice(special) if rng.random() < 0.3 else rng.random()
        seed1 = rng.choice([rng.randrange(2**64 - 1), 2**64 - 2 - rng.randrange(10)])
        seed2 = rng.choice([rng.randrange(2**64 - 1), 2**64 - 2 - rng.randrange(10)])
        assert linkgen.ER(n, p, threads, seed1, seed2) == oracle.sample("ER", n, p, threads, seed1, seed2)


@pytest.mark.parametrize("n", [-5, 0, 1])
@pytest.mark.parametrize("threads", [1, 4])
def test_no_pairs_below_two_nodes(n, threads):
    assert linkgen.ER(n, 1.0, threads, 1, 2) == {"row": [], "col": []}


@pytest.mark.parametrize("p", [1.0, 1.5, float("inf")])
def test_certain_probabilities_give_every_pair(p):
    result = linkgen.ER(9, p, 1, 3, 4)
    assert list(zip(result["row"], result["col"])) == [(r, c) for r in range(9) for c in range(9) if r != c]


@pytest.mark.parametrize("p", [0.0, -1.0, float("-inf"), float("nan")])
def test_impossible_probabilities_give_no_edge(p):
    assert linkgen.ER(30, p, 3, 3, 4) == {"row": [], "col": []}


def test_more_threads_than_rows():
    assert linkgen.ER(3, 0.6, 8, 11, 12) == oracle.sample("ER", 3, 0.6, 8, 11, 12)


def test_larger_p_gives_a_superset_in_the_same_order():
    small = linkgen.ER(40, 0.2, 3, 9, 10)
    large = linkgen.ER(40, 0.6, 3, 9, 10)
    small_edges = list(zip(small["row"], small["col"]))
    large_edges = list(zip(large["row"], large["col"]))
    kept = set(small_edges)
    assert kept <= set(large_edges)
    assert [e for e in large_edges if e in kept] == small_edges


def test_threads_change_the_graph_but_not_its_reproducibility():
    assert linkgen.ER(50, 0.5, 4, 1, 2) == linkgen.ER(50, 0.5, 4, 1, 2)
    assert linkgen.ER(50, 0.5, 4, 1, 2) != linkgen.ER(50, 0.5, 5, 1, 2)


def test_automatic_stream_seed_comes_from_the_calling_thread():
    results = {}

    def sample():
        results["tid"] = threading.get_native_id()
        results["graph"] = linkgen.ER(25, 0.5, 3, 77, SEED_AUTO)

    worker = threading.Thread(target=sample)
    worker.start()
    worker.join()
    assert results["graph"] == oracle.sample("ER", 25, 0.5, 3, 77, SEED_AUTO, thread_id=results["tid"])
    assert linkgen.ER(25, 0.5, 3, 77) == oracle.sample(
        "ER", 25, 0.5, 3, 77, SEED_AUTO, thread_id=threading.get_native_id()
    )


def test_automatic_state_seed_changes_from_call_to_call():
    graphs = {tuple(linkgen.ER(60, 0.5, 2, seed2=5)["col"]) for _ in range(5)}
    assert len(graphs) == 5
    both_auto = {tuple(linkgen.ER(60, 0.5, 1)["col"]) for _ in range(5)}
    assert len(both_auto) == 5


@pytest.mark.parametrize("threads", [0, -1, -(2**31)])
def test_thread_count_below_one_is_refused_first(threads):
    with pytest.raises(ValueError, match="^vector too long$"):
        linkgen.ER(10, 0.5, threads, 1, 2)
    with pytest.raises(ValueError, match="^vector too long$"):
        linkgen.SBM(10, [], [], threads)
    with pytest.raises(ValueError, match="^vector too long$"):
        linkgen.DD3(10, 1, 1, 1, 1, [], [], threads)
