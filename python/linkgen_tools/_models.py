"""The six models of linkgen with the graph fixed by shares and seeds, and the
work spread over any number of workers."""

from linkgen_tools import _inputs, _native
from linkgen_tools._edges import Edges


def _rows_in_shares(n, shares, first, last):
    """How many rows shares first .. last-1 scan: share i has the rows r < n with r % shares == i."""

    def rows_below_share(k):
        return (n // shares) * k + min(n % shares, k)

    return rows_below_share(last) - rows_below_share(first)


class _Progress:
    """Forwards the native progress reports to a tqdm bar and/or a callback."""

    def __init__(self, model, n, shares, first, last, show, callback):
        self.pairs_per_row = max(n - 1, 0)
        self.rows_total = _rows_in_shares(n, shares, first, last)
        self.total = self.rows_total * self.pairs_per_row
        self.share_count = last - first
        self.callback = callback
        self.bar = None
        if show:
            try:
                from tqdm.auto import tqdm
            except ImportError as error:
                raise ImportError('progress=True needs tqdm: pip install "linkgen[progress]"') from error
            self.bar = tqdm(total=self.total, desc=model, unit="pair", unit_scale=True)

    def report(self, rows_done, shares_done):
        pairs = rows_done * self.pairs_per_row
        if self.bar is not None:
            self.bar.update(pairs - self.bar.n)
            self.bar.set_postfix_str(f"shares {shares_done}/{self.share_count}", refresh=False)
        if self.callback is not None:
            self.callback(pairs, self.total)

    def finish(self, completed):
        try:
            if completed:
                self.report(self.rows_total, self.share_count)
        finally:
            if self.bar is not None:
                self.bar.close()


_METHODS = ("scan", "skip")


def _sample(model, native, n, shares, seed1, seed2, workers, share_range, progress, callback, params, inputs,
            method="scan"):
    if method not in _METHODS:
        raise ValueError(f"method must be 'scan' or 'skip', got {method!r}")
    if method == "skip":
        native = getattr(_native, model + "_skip")
    n = _inputs.node_count(n)
    shares = _inputs.share_count(shares)
    first, last = _inputs.share_range(share_range, shares)
    workers = _inputs.workers(workers)
    seed1 = _inputs.seed("seed1", seed1)
    seed2 = _inputs.seed("seed2", seed2)
    if callback is not None and not callable(callback):
        raise TypeError("callback must be callable")
    tracker = None
    if progress or callback is not None:
        tracker = _Progress(model, n, shares, first, last, bool(progress), callback)
    completed = False
    try:
        row, col = native(
            n, *inputs, shares, (first, last), seed1, seed2, workers, tracker.report if tracker else None
        )
        completed = True
    finally:
        if tracker is not None:
            tracker.finish(completed)
    return Edges(
        row, col, n=n, shares=shares, seed1=seed1, seed2=seed2, model=model, params=params,
        share_range=(first, last), method=method,
    )


def ER(n, p, shares, seed1=None, seed2=None, *, workers=None, share_range=None, progress=False, callback=None,
       method="scan"):
    """Every ordered pair of distinct nodes connects with probability p."""
    p = _inputs.double("p", p)
    return _sample("ER", _native.ER, n, shares, seed1, seed2, workers, share_range, progress, callback,
                   {"p": p}, (p,), method)


def SBM(n, pathways, mtypes, shares, seed1=None, seed2=None, *, workers=None, share_range=None,
        progress=False, callback=None, method="scan"):
    """The pair (r, c) connects with probability pathways[mtypes[r]][mtypes[c]]."""
    table = _inputs.type_pair_table("pathways", pathways)
    node_types = _inputs.types("mtypes", mtypes)
    return _sample("SBM", _native.SBM, n, shares, seed1, seed2, workers, share_range, progress, callback,
                   {"pathways": table, "mtypes": node_types}, (table, node_types), method)


def DD2(n, a, b, xyz, shares, seed1=None, seed2=None, *, workers=None, share_range=None, progress=False,
        callback=None, method="scan"):
    """The pair (r, c) connects with probability a * exp(-b * d), d the distance of xyz[r] and xyz[c]."""
    a = _inputs.double("a", a)
    b = _inputs.double("b", b)
    points = _inputs.positions("xyz", xyz)
    return _sample("DD2", _native.DD2, n, shares, seed1, seed2, workers, share_range, progress, callback,
                   {"a": a, "b": b, "xyz": points}, (a, b, points), method)


def DD3(n, a1, b1, a2, b2, xyz, depths, shares, seed1=None, seed2=None, *, workers=None, share_range=None,
        progress=False, callback=None, method="scan"):
    """Distance decay with (a1, b1) from the shallower node, (a2, b2) from the deeper one."""
    a1, b1 = _inputs.double("a1", a1), _inputs.double("b1", b1)
    a2, b2 = _inputs.double("a2", a2), _inputs.double("b2", b2)
    points = _inputs.positions("xyz", xyz)
    node_depths = _inputs.depths("depths", depths)
    return _sample("DD3", _native.DD3, n, shares, seed1, seed2, workers, share_range, progress, callback,
                   {"a1": a1, "b1": b1, "a2": a2, "b2": b2, "xyz": points, "depths": node_depths},
                   (a1, b1, a2, b2, points, node_depths), method)


def DD2_block_pre(n, pathways, mtypes, xyz, shares, seed1=None, seed2=None, *, workers=None,
                  share_range=None, progress=False, callback=None, method="scan"):
    """Distance decay with (a, b) = pathways[mtypes[r]], chosen by the source node's type."""
    table = _inputs.row_type_table("pathways", pathways)
    node_types = _inputs.types("mtypes", mtypes)
    points = _inputs.positions("xyz", xyz)
    return _sample("DD2_block_pre", _native.DD2_block_pre, n, shares, seed1, seed2, workers, share_range,
                   progress, callback, {"pathways": table, "mtypes": node_types, "xyz": points},
                   (table, node_types, points), method)


def DD2_block(n, pathways, mtypes, xyz, shares, seed1=None, seed2=None, *, workers=None, share_range=None,
              progress=False, callback=None, method="scan"):
    """Distance decay with (a, b) = pathways[mtypes[r]][mtypes[c]], chosen by both nodes' types."""
    table = _inputs.type_pair_block_table("pathways", pathways)
    node_types = _inputs.types("mtypes", mtypes)
    points = _inputs.positions("xyz", xyz)
    return _sample("DD2_block", _native.DD2_block, n, shares, seed1, seed2, workers, share_range, progress,
                   callback, {"pathways": table, "mtypes": node_types, "xyz": points},
                   (table, node_types, points), method)


_CALL_DOC = """
    The parameters before `shares` are linkgen's, in linkgen's order; arrays
    are read as numpy arrays (positions (m, 3), depths and types 1-D, tables
    2-D, (T, 2) or (T, T, 2)), lists work too.

    shares: how many shares the rows are split into; with seed1 and seed2 it
        fixes the graph, which is linkgen's graph for threads=shares.
    seed1, seed2: 0 to 2**64 - 2; None draws a seed from the operating
        system, recorded on the result.
    workers: threads that sample the shares (default: the CPUs this process
        may use); the graph does not depend on it.
    share_range: (first, last) samples only shares first .. last-1.
    progress: True shows a tqdm progress bar.
    callback: called as callback(pairs_done, pairs_total) while sampling.
    method: "scan" (default) decides every ordered pair with its own draw and
        gives linkgen's graph for these seeds; "skip" draws from the same
        law, each pair an edge independently with the probability the scan
        gives it, in time proportional to n plus the edges, but it is a
        different graph from "scan": it is bit-equal only to "skip" itself
        with the same seeds and shares, for any workers and share_range.

    Returns an Edges. The interpreter lock is released while sampling, and
    Ctrl-C stops the call with KeyboardInterrupt.
"""

for _function in (ER, SBM, DD2, DD3, DD2_block_pre, DD2_block):
    if _function.__doc__ is not None:  # None under python -OO
        _function.__doc__ += "\n" + _CALL_DOC
del _function
