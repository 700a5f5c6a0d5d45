"""The fits of the models whose pairs connect with a probability of their own: `uniform` (one
probability for all pairs, as ER) and `type_pairs` (one per ordered type pair, as SBM).

Both are closed form, edges over pairs, with exact (Clopper-Pearson)
binomial intervals; an entry is the whole graph or an ordered type pair.
Each takes the model's row of `catalog.REGISTRY` first. The sampler connects a pair of probability p with probability
⌈p · 2^24⌉ / 2^24, which is all that can set an entry's expected edges
apart from its observed ones.
"""

import numpy as np

from . import likelihood
from .observed import coded_types, observed_edges, size_of, type_count
from .result import Entry, FitResult, finish

_ROUNDING = "the sampler rounds p up to a multiple of 2^-24"


def _binomial_loglik(edges, pairs):
    edges = np.asarray(edges, np.float64)
    pairs = np.asarray(pairs, np.float64)
    with np.errstate(invalid="ignore", divide="ignore"):
        p = np.where(pairs > 0, edges / np.where(pairs > 0, pairs, 1), 0.0)
        hit = np.where(edges > 0, edges * np.log(np.where(p > 0, p, 1.0)), 0.0)
        miss = np.where(pairs - edges > 0, (pairs - edges) * np.log(np.where(p < 1, 1 - p, 1.0)), 0.0)
    return float(np.sum(hit + miss))


def _sampler_acceptance(p):
    """The sampler's connection probability of a pair of probability p."""
    if not p > 0:
        return 0.0
    return 1.0 if p >= 1 else float(np.ceil(p * 2.0**24) / 2.0**24)


def _resolution_notes(entries):
    return [
        (key, f"p = {p:.3g} lies below the sampler's resolution 2^-24: its pairs connect with probability 2^-24")
        for key, p in entries
        if 0 < p < likelihood.STEP
    ]


def uniform(model, edges, *, n=None, label=None):
    """One probability for every ordered pair: p = edges / (n·(n−1)), with an exact binomial interval."""
    row, col, n, dropped, graph = observed_edges(edges, n, None)
    pairs = n * (n - 1)
    count = len(row)
    p = count / pairs if pairs else 0.0
    se = np.sqrt(p * (1 - p) / pairs) if pairs else np.nan
    result = FitResult.of(
        model,
        np.array([p]),
        np.array([se]),
        loglik=_binomial_loglik(count, pairs),
        n_params=1,
        n_nodes=n,
        n_pairs=pairs,
        n_edges=count,
        dropped=dropped,
        graph=graph,
        entries=[Entry(None, (p,), pairs, count, pairs * _sampler_acceptance(p))],
        label=label,
        nodes={"n": n},
    )
    return finish(result, _resolution_notes([(None, p)]), _ROUNDING)


def type_pairs(model, edges, mtypes, *, n=None, types=None, label=None):
    """One probability per ordered type pair: the table of edges over pairs of every type pair.

    Type pairs without any pair of nodes (an absent type, or the diagonal of a
    type with one node) get 0.0 in `params`, NaN in `estimate`, and are listed
    in `unfitted`.
    """
    row, col, n, dropped, graph = observed_edges(edges, n, size_of(mtypes))
    codes, names = coded_types(mtypes, n, types)
    if len(codes) < n:
        raise ValueError(f"mtypes has {len(codes)} entries, but n is {n}")
    count = type_count(codes, names)
    sizes = np.bincount(codes, minlength=count).astype(np.int64)
    pairs = np.outer(sizes, sizes) - np.diag(sizes)
    edge_table = np.bincount(codes[row] * count + codes[col], minlength=count * count).reshape(count, count)
    with np.errstate(invalid="ignore", divide="ignore"):
        p = np.where(pairs > 0, edge_table / np.where(pairs > 0, pairs, 1), np.nan)
        se = np.sqrt(p * (1 - p) / pairs)
    unfitted = {(int(t), int(s)): "no pairs" for t, s in zip(*np.nonzero(pairs == 0))}
    entries = [
        Entry(
            (t, s),
            (p[t, s],),
            int(pairs[t, s]),
            int(edge_table[t, s]),
            float(pairs[t, s] * _sampler_acceptance(p[t, s])),
        )
        for t, s in np.ndindex(*pairs.shape)
    ]
    result = FitResult.of(
        model,
        p,
        se,
        loglik=_binomial_loglik(edge_table, pairs),
        n_params=int(np.sum(pairs > 0)),
        n_nodes=n,
        n_pairs=int(pairs.sum()),
        n_edges=len(row),
        pairs=pairs,
        edges=edge_table,
        unfitted=unfitted,
        dropped=dropped,
        graph=graph,
        entries=entries,
        type_names=names,
        label=label,
        nodes={"n": n, "mtypes": codes.astype(np.uint8)},
    )
    return finish(result, _resolution_notes([((int(t), int(s)), p[t, s]) for t, s in np.ndindex(*p.shape)]), _ROUNDING)
