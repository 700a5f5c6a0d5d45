"""Seeds for draws that are meant to be independent of one another.

Wherever linkgen_tools chooses the seeds of several graphs itself (the
controls of a model, the graphs of `linkgen sample --count`, the tasks of a
run), each graph's seeds come from the user's two seeds and the graph's
place, through a strong mix of all of them: neighbouring places give
unrelated seeds. Seeds that differ by small steps would not do: the
generator's streams for related seeds give related draws.

A place is a path of integers and names, such as `("controls", "DD2", 17)`;
`derive_seeds(seed1, seed2, *path)` is all a record needs to draw that graph
again. The mix is SplitMix64's finaliser applied word by word, so that the
derivation is easy to repeat in any language:

    state = mix64(seed1 ^ GOLDEN)
    for i, word in enumerate((seed2, *path), 1):
        state = mix64(((state + i * GOLDEN) mod 2^64) ^ word)
    seed1' = mix64(state ^ FIRST), seed2' = mix64(state ^ SECOND)

with each name read as the 64-bit FNV-1a hash of its UTF-8 bytes, and a
result of 2^64 - 1 (which linkgen reads as "derive a seed automatically")
replaced by 2^64 - 2.
"""

from .validation import SEED_RESERVED

MASK64 = 2**64 - 1
# SplitMix64's increment, the fractional part of the golden ratio.
GOLDEN = 0x9E3779B97F4A7C15
# Tell the two output seeds apart (arbitrary odd constants).
FIRST = 0xD1B54A32D192ED03
SECOND = 0xAEF17502108EF2D9
FNV_OFFSET = 0xCBF29CE484222325
FNV_PRIME = 0x100000001B3


def mix64(value: int) -> int:
    """SplitMix64's finaliser: a bijection of 64-bit words in which every output bit depends on every input bit."""
    value &= MASK64
    value = ((value ^ (value >> 30)) * 0xBF58476D1CE4E5B9) & MASK64
    value = ((value ^ (value >> 27)) * 0x94D049BB133111EB) & MASK64
    return value ^ (value >> 31)


def name_word(name: str) -> int:
    """The 64-bit FNV-1a hash of a name's UTF-8 bytes: the word a name stands for in a path."""
    word = FNV_OFFSET
    for byte in name.encode("utf-8"):
        word = ((word ^ byte) * FNV_PRIME) & MASK64
    return word


def _word(part: int | str) -> int:
    if isinstance(part, str):
        return name_word(part)
    if isinstance(part, bool) or not isinstance(part, int) or not 0 <= part <= MASK64:
        raise ValueError(f"a seed path holds names and integers 0 .. 2**64 - 1, got {part!r}")
    return part


def derive_seeds(seed1: int, seed2: int, *path: int | str) -> tuple[int, int]:
    """The two seeds of the draw at `path` under the user's `seed1` and `seed2` (see the module's text)."""
    state = mix64(_word(seed1) ^ GOLDEN)
    for i, part in enumerate((seed2, *path), 1):
        state = mix64(((state + i * GOLDEN) & MASK64) ^ _word(part))
    first = min(mix64(state ^ FIRST), SEED_RESERVED - 1)
    second = min(mix64(state ^ SECOND), SEED_RESERVED - 1)
    return first, second
