"""Python interface for random models"""

import collections.abc
import typing

__version__: str

def ER(
    n: typing.SupportsInt | typing.SupportsIndex,
    p: typing.SupportsFloat | typing.SupportsIndex,
    threads: typing.SupportsInt | typing.SupportsIndex,
    seed1: typing.SupportsInt | typing.SupportsIndex = 18446744073709551615,
    seed2: typing.SupportsInt | typing.SupportsIndex = 18446744073709551615,
) -> dict: ...
def SBM(
    n: typing.SupportsInt | typing.SupportsIndex,
    pathways: collections.abc.Sequence[collections.abc.Sequence[typing.SupportsFloat | typing.SupportsIndex]],
    mtypes: collections.abc.Sequence[typing.SupportsInt | typing.SupportsIndex],
    threads: typing.SupportsInt | typing.SupportsIndex,
    seed1: typing.SupportsInt | typing.SupportsIndex = 18446744073709551615,
    seed2: typing.SupportsInt | typing.SupportsIndex = 18446744073709551615,
) -> dict: ...
def DD2(
    n: typing.SupportsInt | typing.SupportsIndex,
    a: typing.SupportsFloat | typing.SupportsIndex,
    b: typing.SupportsFloat | typing.SupportsIndex,
    xyz: collections.abc.Sequence[
        typing.Annotated[collections.abc.Sequence[typing.SupportsFloat | typing.SupportsIndex], "FixedSize(3)"]
    ],
    threads: typing.SupportsInt | typing.SupportsIndex,
    seed1: typing.SupportsInt | typing.SupportsIndex = 18446744073709551615,
    seed2: typing.SupportsInt | typing.SupportsIndex = 18446744073709551615,
) -> dict: ...
def DD3(
    n: typing.SupportsInt | typing.SupportsIndex,
    a1: typing.SupportsFloat | typing.SupportsIndex,
    b1: typing.SupportsFloat | typing.SupportsIndex,
    a2: typing.SupportsFloat | typing.SupportsIndex,
    b2: typing.SupportsFloat | typing.SupportsIndex,
    xyz: collections.abc.Sequence[
        typing.Annotated[collections.abc.Sequence[typing.SupportsFloat | typing.SupportsIndex], "FixedSize(3)"]
    ],
    depths: collections.abc.Sequence[typing.SupportsFloat | typing.SupportsIndex],
    threads: typing.SupportsInt | typing.SupportsIndex,
    seed1: typing.SupportsInt | typing.SupportsIndex = 18446744073709551615,
    seed2: typing.SupportsInt | typing.SupportsIndex = 18446744073709551615,
) -> dict: ...
def DD2_block_pre(
    n: typing.SupportsInt | typing.SupportsIndex,
    pathways: collections.abc.Sequence[
        tuple[typing.SupportsFloat | typing.SupportsIndex, typing.SupportsFloat | typing.SupportsIndex]
    ],
    mtypes: collections.abc.Sequence[typing.SupportsInt | typing.SupportsIndex],
    xyz: collections.abc.Sequence[
        typing.Annotated[collections.abc.Sequence[typing.SupportsFloat | typing.SupportsIndex], "FixedSize(3)"]
    ],
    threads: typing.SupportsInt | typing.SupportsIndex,
    seed1: typing.SupportsInt | typing.SupportsIndex = 18446744073709551615,
    seed2: typing.SupportsInt | typing.SupportsIndex = 18446744073709551615,
) -> dict: ...
def DD2_block(
    n: typing.SupportsInt | typing.SupportsIndex,
    pathways: collections.abc.Sequence[
        collections.abc.Sequence[
            tuple[typing.SupportsFloat | typing.SupportsIndex, typing.SupportsFloat | typing.SupportsIndex]
        ]
    ],
    mtypes: collections.abc.Sequence[typing.SupportsInt | typing.SupportsIndex],
    xyz: collections.abc.Sequence[
        typing.Annotated[collections.abc.Sequence[typing.SupportsFloat | typing.SupportsIndex], "FixedSize(3)"]
    ],
    threads: typing.SupportsInt | typing.SupportsIndex,
    seed1: typing.SupportsInt | typing.SupportsIndex = 18446744073709551615,
    seed2: typing.SupportsInt | typing.SupportsIndex = 18446744073709551615,
) -> dict: ...
