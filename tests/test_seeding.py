"""Seeds derived for independent draws: the published mix, repeatable, and unrelated for neighbouring places."""

import numpy as np
import pytest

from linkgen_tools.seeding import GOLDEN, derive_seeds, mix64, name_word


def test_mix_and_name_words_are_the_published_functions():
    # SplitMix64 seeded with 0 first returns mix64(GOLDEN); FNV-1a of "a".
    assert mix64(GOLDEN) == 0xE220A8397B1DCDAF
    assert name_word("") == 0xCBF29CE484222325 and name_word("a") == 0xAF63DC4C8601EC8C


def test_a_place_gives_the_same_seeds_every_time_and_other_places_other_seeds():
    assert derive_seeds(7, 8, "controls", "DD2", 3) == derive_seeds(7, 8, "controls", "DD2", 3)
    places = [("controls", model, k) for model in ("ER", "DD2") for k in range(500)] + [
        ("count", k) for k in range(500)
    ]
    seeds = {derive_seeds(7, 8, *place) for place in places}
    assert len(seeds) == len(places)
    assert derive_seeds(7, 8, 1) != derive_seeds(8, 7, 1) != derive_seeds(7, 8, 1, 0)


@pytest.mark.parametrize("changed", ["index", "seed1", "seed2"])
def test_seeds_of_neighbouring_places_differ_in_half_their_bits(changed):
    # Seeds one step apart in what the user gave or in the index share about
    # 32 of 64 bits; a derivation by small offsets shares about 62.
    def seeds(k):
        return {
            "index": derive_seeds(5, 6, "controls", k),
            "seed1": derive_seeds(5 + k, 6, "controls", 0),
            "seed2": derive_seeds(5, 6 + k, "controls", 0),
        }[changed]

    flips = [bin(a ^ b).count("1") for k in range(2000) for a, b in zip(seeds(k), seeds(k + 1))]
    # 4000 binomial(64, 1/2) counts: mean 32, standard error 4 / sqrt(4000) = 0.063.
    assert abs(np.mean(flips) - 32) < 0.4
    assert abs(np.var(flips) - 16) < 2.0


def test_seeds_are_never_the_reserved_value_and_paths_are_checked():
    assert all(max(derive_seeds(k, 0, k)) < 2**64 - 1 for k in range(1000))
    for bad in (-1, 2**64, 1.5, True, None):
        with pytest.raises(ValueError, match="a seed path holds names and integers"):
            derive_seeds(1, 2, bad)
