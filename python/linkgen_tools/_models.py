"""The models of linkgen with the graph fixed by shares and seeds, and the
work spread over any number of workers: one wrapper per row of
`catalog.REGISTRY`."""

from linkgen_tools import _inputs, _native, catalog, propensity
from linkgen_tools.validation import check_method, check_seed, check_workers
from linkgen_tools._edges import Edges
from linkgen_tools.call import ModelCall
from linkgen_tools.extras import require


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
            tqdm = require("tqdm.auto", "progress").tqdm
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


def _sample(call, shares, seed1, seed2, workers, share_range, progress, callback):
    """Shares of the graph of `call`, whose parameters and node arrays are converted already."""
    method = check_method(call.method)
    base = propensity.is_base(call.variant)
    native = getattr(_native, call.model + ("" if base else "_p1") + ("_skip" if method == "skip" else ""))
    n = _inputs.node_count(call.n)
    shares = _inputs.share_count(shares)
    first, last = _inputs.share_range(share_range, shares)
    workers = check_workers(workers)
    seed1 = check_seed("seed1", seed1)
    seed2 = check_seed("seed2", seed2)
    if callback is not None and not callable(callback):
        raise TypeError("callback must be callable")
    if "xyz" in call.nodes:
        _inputs.warn_nan_nodes("xyz", call.nodes["xyz"], n, "that node never connects")
    if "depths" in call.nodes:
        _inputs.warn_nan_nodes("depths", call.nodes["depths"], n, "its pairs take the rule for equal depths")
    tracker = None
    if progress or callback is not None:
        tracker = _Progress(call.model, n, shares, first, last, bool(progress), callback)
    arguments = catalog.sampler_arguments(call.model, n, call.params, call.nodes)
    # The options of linkgen_tools' sampler act on the node arrays it hands over (DD3's depth tolerance).
    sampled = catalog.sampler_arguments(
        call.model, n, call.params, catalog.REGISTRY[call.model].sampled_nodes(call.params, call.nodes, n)
    )
    # The variant's inputs are checked even where all are zero and the base sampler runs.
    extra = () if call.variant is None else propensity.native_arguments(call.variant, call.nodes, n)
    if base:
        extra = ()
    completed = False
    try:
        row, col = native(
            *sampled, *extra, shares, (first, last), seed1, seed2, workers, tracker.report if tracker else None
        )
        completed = True
    finally:
        if tracker is not None:
            tracker.finish(completed)
    return Edges(
        row,
        col,
        n=n,
        shares=shares,
        seed1=seed1,
        seed2=seed2,
        model=call.model,
        params={
            **dict(zip(catalog.MODEL_PARAMETERS[call.model], arguments[1:])),
            **call.options,
            **(call.variant or {}),
        },
        share_range=(first, last),
        method=method,
    )


_CALL_DOC = """
    The parameters before `shares` are linkgen's, in linkgen's order; arrays
    are read as numpy arrays (positions (m, 3), depths and types 1-D, tables
    2-D, (T, 2) or (T, T, 2)), lists work too.

    shares: how many shares the rows are split into; with seed1 and seed2 it
        fixes the graph, which is linkgen's graph for threads=shares.
    seed1, seed2: 0 to 2**64 - 2; None draws a seed from the operating
        system, recorded on the result.
    workers: threads that sample the shares at most (default: the CPUs this
        process may use): a call takes one per 2**22 ordered pairs of its
        share range, and a range of at most that many runs on the calling
        thread alone. The graph does not depend on it.
    share_range: (first, last) samples only shares first .. last-1.
    progress: True shows a tqdm progress bar.
    callback: called as callback(pairs_done, pairs_total) while sampling.
    method: "scan" (default) decides every ordered pair with its own draw and
        gives linkgen's graph for these seeds; "skip" draws from the same
        law, each pair an edge independently with the probability the scan
        gives it, in time proportional to n plus the edges, but it is a
        different graph from "scan": it is bit-equal only to "skip" itself
        with the same seeds and shares, for any workers and share_range.
        Skip is the faster on sparse graphs: for ER and SBM below a density
        of about 1 to 5 % of pairs; for DD2 and DD3 below a mean out-degree
        of about n/90 - 100, for DD2_block_pre and DD2_block about
        n/150 - 60 (12 and 10 at n = 10,000, 340 and 159 at 40,000; one
        thread, AMD EPYC with AVX2; the table is in the README).

    out_propensity, in_propensity, reciprocity: the p1 variant of the model
        (see linkgen_tools.propensity): each node's out- and in-propensity
        (−inf: never), and the reciprocity, one number or, for a model with
        node types, a symmetric table by type pair. With all of them zero or
        None the graph is the model's own.

    Returns an Edges. The interpreter lock is released while sampling, and
    Ctrl-C stops the call with KeyboardInterrupt.
"""


def _call(model, n, values, shares, seed1, seed2, workers, share_range, progress, callback, method, options, variant):
    converted = {name: kind.convert(name, value) for (name, kind), value in zip(model.parameters, values)}
    nodes = model.node_arrays
    # An option at its default is not part of the call: the graph is linkgen's.
    chosen = {}
    for option in model.options:
        value = option.convert(option.name, options[option.name])
        if value != option.default:
            chosen[option.name] = value
    call = ModelCall(
        model.name,
        n,
        {**{name: value for name, value in converted.items() if name not in nodes}, **chosen},
        {name: value for name, value in converted.items() if name in nodes},
        method,
        propensity.convert(model.name, variant),
    )
    return _sample(call, shares, seed1, seed2, workers, share_range, progress, callback)


# The wrappers are written out from their rows in the registry, as
# dataclasses writes its methods, so that each has its own plain signature:
# Python's own argument errors, and help() and inspect see the parameters.
_WRAPPER = """\
def {name}(n, {parameters}, shares, seed1=None, seed2=None, *, workers=None, share_range=None, progress=False,
        callback=None, method="scan"{options}, out_propensity=None, in_propensity=None, reciprocity=None):
    return _call(_model, n, ({parameters},), shares, seed1, seed2, workers, share_range, progress, callback,
                 method, {{{chosen}}},
                 dict(out_propensity=out_propensity, in_propensity=in_propensity, reciprocity=reciprocity))
"""


def _wrapper(model):
    namespace = {"_call": _call, "_model": model}
    source = _WRAPPER.format(
        name=model.name,
        parameters=", ".join(model.names),
        options="".join(f", {option.name}={option.default!r}" for option in model.options),
        chosen=", ".join(f"{option.name!r}: {option.name}" for option in model.options),
    )
    # Named as a part of this file, so that warnings skip it as they skip the package.
    exec(compile(source, f"{__file__}:<{model.name}>", "exec"), namespace)
    function = namespace[model.name]
    function.__module__ = __name__
    # None under python -OO, as for functions written out in full.
    options = "".join(f"    {option.name}: {option.doc}.\n" for option in model.options)
    function.__doc__ = None if __doc__ is None else model.doc + "\n" + _CALL_DOC + ("\n" + options if options else "")
    return function


__all__: list[str] = list(catalog.MODELS)
globals().update({name: _wrapper(model) for name, model in catalog.REGISTRY.items()})
