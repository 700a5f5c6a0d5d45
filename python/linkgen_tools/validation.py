"""The checks that every entry point of linkgen_tools shares: seeds, counts of
worker threads and the sampling method.

The samplers, the shards, the Dask driver, the controls, the statistics, the
fits and the command line all call these, so that a value is taken or
refused the same way wherever it is given.
"""

import operator
import os
import secrets
from typing import Any

INT32_MAX = 2**31 - 1
# linkgen reads a seed of all bits set as "derive a seed automatically", so
# neither a drawn nor a given seed may take that value.
SEED_RESERVED = 2**64 - 1
# The samplers of every model: "scan" decides each pair with its own draw,
# "skip" jumps from one candidate pair to the next.
METHODS = ("scan", "skip")


def check_integer(name: str, value: Any, low: int, high: int) -> int:
    """`value` as an int in low .. high: TypeError for what is no integer (a bool included: True is
    more likely a slip than a count), ValueError out of range."""
    if isinstance(value, bool):
        raise TypeError(f"{name} must be an integer, got bool")
    try:
        value = operator.index(value)
    except TypeError:
        raise TypeError(f"{name} must be an integer, got {type(value).__name__}") from None
    if not low <= value <= high:
        raise ValueError(f"{name} must be between {low} and {high}, got {value}")
    return value


def draw_seed(below: int = SEED_RESERVED) -> int:
    """A seed from the operating system's entropy source, under `below` (never the reserved value)."""
    return secrets.randbelow(min(below, SEED_RESERVED))


def check_seed(name: str, value: Any, *, command_line: bool = False) -> int:
    """A seed 0 .. 2**64 - 2; None draws one (see `draw_seed`).

    `command_line` words the errors for an option of the `linkgen` command
    (`name` is then the option, such as "--seed1").
    """
    if value is None:
        return draw_seed()
    if isinstance(value, bool):
        raise TypeError(f"{name} must be an integer, got bool")
    try:
        value = operator.index(value)
    except TypeError:
        raise TypeError(f"{name} must be an integer, got {type(value).__name__}") from None
    power = "2^64" if command_line else "2**64"
    if not 0 <= value <= SEED_RESERVED:
        largest = f"{power}-2" if command_line else f"{power} - 2"
        raise ValueError(f"{name} must be between 0 and {largest} ({SEED_RESERVED - 1}), got {value}")
    if value == SEED_RESERVED:
        if command_line:
            raise ValueError(
                f"{name} {power}-1 is reserved for drawing a seed; leave {name} out to have "
                "one drawn (it is printed and recorded with the graph)"
            )
        raise ValueError(
            f"{name} must lie below {power} - 1, which linkgen reserves for automatic seeding; "
            "pass None to draw a seed that is recorded on the result"
        )
    return value


def available_cpus() -> int:
    """The CPUs this process may run on (its affinity where the system has one)."""
    try:
        return max(1, len(os.sched_getaffinity(0)))
    except AttributeError:
        return os.cpu_count() or 1


def check_workers(value: Any, name: str = "workers") -> int:
    """A count of worker threads 1 .. 2**31 - 1; None is `available_cpus()`."""
    if value is None:
        return available_cpus()
    return check_integer(name, value, 1, INT32_MAX)


def check_method(value: Any) -> str:
    """The sampling method, one of METHODS."""
    if value not in METHODS:
        raise ValueError(f"method must be 'scan' or 'skip', got {value!r}")
    return str(value)


def node_index_error(row: Any, col: Any, n: int) -> str:
    """What is wrong with edge indices that leave 0 .. n - 1: the first edge that does, the node it
    names and, where the indices run from 1 to n, that they count from 1."""
    import numpy as np

    row, col = np.asarray(row), np.asarray(col)
    outside = (row < 0) | (row >= n) | (col < 0) | (col >= n)
    if not outside.any():
        return f"edge indices must lie in 0 .. {n - 1}"
    first = int(np.flatnonzero(outside)[0])
    node = row[first] if not 0 <= row[first] < n else col[first]
    text = f"edge indices must lie in 0 .. {n - 1}, but edge {first} names node {int(node)}"
    if n and min(int(row.min()), int(col.min())) >= 1 and max(int(row.max()), int(col.max())) == n:
        text += (
            f"; the indices run from 1 to {n}, as if counted from 1, but node indices count from 0 "
            "(node i is row i of the node table): subtract 1 from each, or name the nodes by an id column"
        )
    return text


def check_span(points: Any, name: str = "xyz") -> None:
    """Refuse finite positions so far apart that the squares of their distances overflow doubles:
    every distance computed from them would be infinite."""
    import numpy as np

    points = np.asarray(points, dtype=np.float64)
    if points.size == 0:
        return
    with np.errstate(over="ignore", invalid="ignore"):
        extent = points.max(axis=0) - points.min(axis=0)
        reach = np.sqrt(np.sum(extent * extent))
    if not np.isfinite(reach):
        raise ValueError(
            f"{name} spans {float(np.max(extent)):.3g} along an axis: the squares of its distances overflow "
            "double precision; give the positions in a larger unit (as smaller numbers)"
        )


def check_positions(xyz: Any, n: int) -> Any:
    """The positions of a graph's n nodes as a contiguous (n, 3) float64 array: finite, and not so far
    apart that their distances overflow (`check_span`)."""
    import numpy as np

    points = np.ascontiguousarray(xyz, dtype=np.float64)
    if points.ndim != 2 or points.shape[1] != 3:
        raise ValueError(f"xyz must have shape (n, 3), got {points.shape}")
    if len(points) != n:
        raise ValueError(f"xyz has {len(points)} positions, but the graph has n = {n} nodes")
    if not np.all(np.isfinite(points)):
        raise ValueError("xyz holds non-finite coordinates")
    check_span(points)
    return points


def available_memory() -> int | None:
    """The bytes this process may still take: the system's available memory (MemAvailable), within
    the limit of its control group where it has one; None where neither is known."""
    found: list[int] = []
    try:
        with open("/proc/meminfo") as stream:
            found.extend(int(line.split()[1]) * 1024 for line in stream if line.startswith("MemAvailable:"))
    except (OSError, ValueError):
        pass
    room = _control_group_room()
    if room is not None:
        found.append(room)
    return min(found) if found else None


def _control_group_room() -> int | None:
    """The bytes left below the memory limit of this process's control group (version 2 or 1), if it
    has a limit: looked up by its path, then at the root of the mount (as a container sees it)."""
    groups = {}
    try:
        with open("/proc/self/cgroup") as stream:
            for line in stream:
                _, controllers, path = line.rstrip("\n").split(":", 2)
                groups[controllers] = path.lstrip("/")
    except (OSError, ValueError):
        return None
    places = []
    if "" in groups:
        places += [(os.path.join("/sys/fs/cgroup", groups[""]), "memory.max", "memory.current")]
        places += [("/sys/fs/cgroup", "memory.max", "memory.current")]
    memory = next((path for controllers, path in groups.items() if "memory" in controllers.split(",")), None)
    if memory is not None:
        places += [(os.path.join("/sys/fs/cgroup/memory", memory), "memory.limit_in_bytes", "memory.usage_in_bytes")]
        places += [("/sys/fs/cgroup/memory", "memory.limit_in_bytes", "memory.usage_in_bytes")]
    for folder, limit_name, used_name in places:
        try:
            with open(os.path.join(folder, limit_name)) as limit, open(os.path.join(folder, used_name)) as used:
                text = limit.read().strip()
                if text == "max" or int(text) >= 2**60:
                    return None  # no limit
                return max(0, int(text) - int(used.read().strip()))
        except (OSError, ValueError):
            continue
    return None


def check_memory(needed: float, what: str) -> None:
    """MemoryError, before anything is allocated, when `what` needs more bytes than are available."""
    available = available_memory()
    if available is not None and needed > available:
        raise MemoryError(
            f"{what} needs about {needed / 2**30:.3g} GiB of memory, more than the "
            f"{available / 2**30:.3g} GiB available"
        )
