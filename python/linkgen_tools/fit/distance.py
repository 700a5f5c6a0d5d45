"""The fits of the models whose pairs connect with a probability that decays with distance.

They are fitted on histograms of the distances of all pairs and of the
connected pairs, with fine bins of width `bin_width`; the estimate at half
the resolution gives `binning_error`, the estimated shift of each parameter
caused by the binning (it shrinks with the square of the bin width; at the
default 65,536 bins across the point cloud it is far below the standard
error). Intervals are Wald intervals from the expected information: on the
log scale for amplitudes, on the linear scale for decay rates.

The fits climb by Newton steps in log amplitudes and decay rates, where the
log-likelihood is concave, from a constant rate (a point of finite
likelihood) and never take a step that loses, so they end at the maximum
wherever it exists: for rising rates (b < 0, which the sampler accepts), for
amplitudes far beyond 1 (pairs that all lie far apart), and where the pairs
that must connect (q ≥ 1) shape the maximum. Where a maximum lies on a
boundary (an amplitude of 0, q reaching 1) or does not exist (the
likelihood rises without end), the result's warnings say so.

Each fit takes the model's row of `catalog.REGISTRY` first: `decay` (one
rule over all pairs, as DD2), `depth_decay` (a rule by the order of depths,
the row's `rules`, as DD3) and `typed_decay` (a rule per source type, as
DD2_block_pre, or per ordered type pair, as DD2_block). An entry is the
rule over all pairs, one of the depth rules, a source type or an ordered
type pair. A type entry with fewer than `min_pairs` pairs or
`min_edges` edges is not fitted freely: its amplitude is fitted with the decay
rate held at the pooled DD2 estimate, and the entry is listed in
`FitResult.unfitted` with the reason (a type entry with no pairs at all gets
(0.0, 0.0), which the sampler never reads).
"""

from dataclasses import dataclass, field

import numpy as np

from ..errors import warn
from .. import _inputs, catalog
from . import histograms, likelihood, shape
from .histograms import DEFAULT_BINS
from .likelihood import Term, acceptance, covariance, initial_guess, maximise, scoring_step
from .observed import coded_types, observed_edges, positions, size_of, type_count
from .result import Entry, FitResult, finish

MIN_PAIRS = 100
MIN_EDGES = 10

_MISFIT = "the model does not describe these pairs"


@dataclass
class _DecayFit:
    theta: np.ndarray
    stderr: np.ndarray
    loglik: float
    binning_error: np.ndarray
    notes: list = field(default_factory=list)
    unfitted: str = None


def _scale(width, pairs):
    centre = (np.arange(pairs.shape[-1]) + 0.5) * width
    total = pairs.sum()
    return float((pairs * centre).sum() / total) if total else 1.0


def _solve(width, histos, make_terms, theta0, amplitude, free, scale, names):
    """Fit at the given bins, then at half the resolution for the binning error."""
    terms = make_terms(width, histos)
    found = maximise(terms, theta0, amplitude, free, scale, names)
    theta, value, notes = found.theta, found.loglik, list(found.notes)
    amplitude = np.asarray(amplitude)
    for i in np.flatnonzero(np.asarray(free) & amplitude & (theta == 0)):
        notes.append(f"{names[i]} = 0 at the boundary: its pairs hold no edges")
    notes.extend(_saturation(terms, theta))
    # An amplitude at its boundary 0 has no error, and neither has a decay
    # rate that only acts through it.
    moving = free & ~(amplitude & (theta == 0))
    for i in np.flatnonzero(~amplitude):
        moving[i] &= any(i in t.decay_of and all(theta[j] != 0 for j in t.amplitude_of) for t in terms)
    if found.notes:  # no maximum was reached: no curvature to read errors from
        nan = np.full(len(theta), np.nan)
        return _DecayFit(theta, nan, value, nan, notes, "; ".join(found.notes))
    stderr = np.sqrt(np.diag(covariance(terms, theta, moving)))
    # The estimate moves by c·width² with the bin width: the move from width
    # to twice the width, a scoring step on the merged bins, is three times
    # the move that the bins of this width cause.
    coarse = make_terms(2 * width, [histograms.merge_bins(h) for h in histos])
    coarse_step, _ = scoring_step(coarse, theta, moving)
    fine_step, _ = scoring_step(terms, theta, moving)
    if coarse_step is None or fine_step is None:
        shift = np.full(len(theta), np.nan)
    else:
        shift = np.abs(coarse_step - fine_step) / 3.0
    return _DecayFit(theta, stderr, value, shift, notes)


def _saturation(terms, theta):
    """Notes on the rules whose q reaches 1, where every pair must connect."""
    notes = []
    for term in terms:
        prob, _ = acceptance(likelihood.probability(term, theta))
        full = prob >= 1.0
        if np.any(full):
            d = term.distance[full]
            rule = f" for the {term.name}" if term.name else ""
            notes.append(
                f"q reaches 1{rule} at distances {d.min():.4g} .. {d.max():.4g} "
                f"({int(term.pairs[full].sum())} pairs, all of which connect)"
            )
    return notes


def _single_terms(width, histos):
    pairs, edges = histos
    return [Term.from_histogram(width, pairs, edges)]


def _rule_terms(model):
    """The terms of a model's rules from the (pairs, edges) histograms of each rule in turn, flat."""
    names = model.fitted_names

    def terms(width, histos):
        return [
            Term.from_histogram(
                width,
                pairs,
                edges,
                tuple(names.index(name) for name in rule.amplitude),
                tuple(names.index(name) for name in rule.decay),
                rule.factor,
                name=rule.pairs,
            )
            for rule, pairs, edges in zip(model.rules, histos[0::2], histos[1::2])
        ]

    return terms


def _fit_single(width, pairs, edges, fixed_decay=None):
    """(a, b) of one exponential rule; with fixed_decay only a is fitted."""
    if edges.sum() == 0:
        decay = 0.0 if fixed_decay is None else fixed_decay
        zero = np.zeros(2)
        nan = np.array([np.nan, np.nan])
        return _DecayFit(np.array([0.0, decay]), nan, 0.0, zero, ["a = 0 at the boundary: its pairs hold no edges"])
    a0, b0 = initial_guess(width, pairs, edges)
    if fixed_decay is not None:
        b0 = fixed_decay
        a0 = _amplitude_guess(width, pairs, edges, b0)
    free = np.array([True, fixed_decay is None])
    return _solve(
        width,
        (pairs, edges),
        _single_terms,
        np.array([a0, b0]),
        np.array([True, False]),
        free,
        _scale(width, pairs),
        ("a", "b"),
    )


def _amplitude_guess(width, pairs, edges, decay):
    centre = (np.arange(len(pairs)) + 0.5) * width
    expected = np.sum(pairs * np.exp(-decay * centre))
    return float(edges.sum() / expected) if expected > 0 else float(edges.sum() / pairs.sum())


def _entry(key, rule, width, pairs, edges, free):
    """An entry with its distance histograms, the (a, b) of its rule and its shape check; `free` marks
    which of a and b the fit estimated from these pairs."""
    rule = tuple(float(value) for value in rule)
    if pairs.sum() == 0:
        return Entry(key, rule, pairs, edges, 0.0)
    term = Term.from_histogram(width, pairs, edges)
    theta = np.array(rule, np.float64)
    checked = shape.shape_of(term, theta, free, shape.information_of([term], theta), width)
    return Entry(key, rule, pairs, edges, likelihood.expected_edges(term, theta), checked)


def _rule_entries(model, width, estimate, histos, free):
    """The entries of a model's rules, from the (pairs, edges) histograms of each rule, with their shape
    checks under the joint fit of `estimate` (`free` marks the parameters it estimated)."""
    estimate = np.asarray(estimate, np.float64)
    terms = _rule_terms(model)(width, [counts for pair in histos for counts in pair])
    information = shape.information_of(terms, estimate)
    entries = []
    for rule, term, (pairs, edges) in zip(model.rules, terms, histos):
        values = tuple(float(v) for v in rule.values(model.fitted_names, estimate))
        if pairs.sum() == 0:
            entries.append(Entry(rule.key, values, pairs, edges, 0.0))
            continue
        checked = shape.shape_of(term, estimate, free, information, width)
        entries.append(Entry(rule.key, values, pairs, edges, likelihood.expected_edges(term, estimate), checked))
    return entries


def decay(model, edges, xyz, *, n=None, bins=DEFAULT_BINS, workers=None, label=None):
    """One rule for every pair: (a, b) of q = a·exp(−b·d) by maximum likelihood over all ordered pairs."""
    bins = histograms.check_bins(bins)
    row, col, n, dropped, graph = observed_edges(edges, n, size_of(xyz))
    xyz = positions(xyz, n)
    width = histograms.distance_width(xyz, bins)
    unordered = histograms.unordered_pair_counts(xyz, width, bins, workers=workers)
    pairs = 2 * unordered[0, 0, 0]
    edge_hist = histograms.edge_counts(xyz, row, col, width, bins)[0, 0, 0]
    found = _fit_single(width, pairs, edge_hist)
    unfitted = {model.fitted_names: found.unfitted} if found.unfitted else {}
    n_params = 2
    notes = [(None, note) for note in found.notes]
    occupied = np.flatnonzero(pairs)
    if len(occupied) == 1 and edge_hist.sum():
        # One distance for every pair: the likelihood fixes only the probability there.
        n_params = 1
        if not np.any(np.ptp(xyz, axis=0)):
            rate = float(edge_hist.sum() / pairs.sum())
            spread = np.sqrt(rate * (1 - rate) / pairs.sum())
            found.theta, found.stderr = np.array([rate, 0.0]), np.array([spread, np.nan])
            found.binning_error = np.zeros(2)
            reason = (
                "b is not determined: all positions are equal, so every pair lies at distance 0 and only a, "
                f"the connection probability there, is determined (a = {rate:.6g}; reported with b = 0)"
            )
            unfitted[("b",)] = reason
        else:
            low, high = occupied[0] * width, (occupied[0] + 1) * width
            reason = (
                f"a and b are not determined apart: every pair lies at a distance in {low:.4g} .. {high:.4g} "
                "(one distance bin), so only the connection probability there, a·exp(−b·d), is determined"
            )
            unfitted[model.fitted_names] = reason
            found.stderr = np.full(2, np.nan)
        notes.append((None, reason))
    result = FitResult.of(
        model,
        found.theta,
        found.stderr,
        loglik=found.loglik,
        n_params=n_params,
        n_nodes=n,
        n_pairs=int(pairs.sum()),
        n_edges=len(row),
        bin_width=width,
        binning_error=found.binning_error,
        unfitted=unfitted,
        dropped=dropped,
        graph=graph,
        entries=_rule_entries(model, width, found.theta, [(pairs, edge_hist)], np.isfinite(found.stderr)),
        label=label,
        nodes={"n": n, "xyz": xyz.copy()},
    )
    return finish(result, notes, _MISFIT)


def depth_decay(model, edges, xyz, depths, *, n=None, bins=DEFAULT_BINS, workers=None, label=None, depth_tolerance=0.0):
    """A rule by the order of depths: (a1, b1, a2, b2) jointly over the pairs whose source depth is
    smaller, larger, or equal (where p = ½·a1·a2·exp(−(b1+b2)·d)), the rules of the model's row.

    depth_tolerance: depths that differ by at most this count as equal, as
    the sampler's `depth_tolerance` counts them (`catalog.DEPTH_TOLERANCE`);
    the result keeps it in `options`, so that its controls and its check
    count the depths the same way."""
    shallower, deeper, level = model.rules
    names = model.fitted_names
    bins = histograms.check_bins(bins)
    row, col, n, dropped, graph = observed_edges(edges, n, size_of(xyz))
    xyz = positions(xyz, n)
    depths = np.asarray(depths, np.float64)
    if depths.ndim != 1 or len(depths) < n:
        raise ValueError(f"depths must be 1-D with at least n = {n} entries")
    depths = depths[:n].copy()
    depth_tolerance = _inputs.tolerance("depth_tolerance", depth_tolerance)
    # The warning of depths that chain wider than the tolerance goes to the caller of the fit.
    classified = _inputs.tied_depths(depths, depth_tolerance, n)
    width = histograms.distance_width(xyz, bins)
    unordered = histograms.unordered_pair_counts(xyz, width, bins, depths=classified, workers=workers)
    distinct, equal = unordered[0, 0, 0], 2 * unordered[1, 0, 0]
    delta = classified[row] - classified[col]
    classes = np.where(delta < 0, 0, np.where(delta > 0, 1, 2))
    edge_hist = histograms.edge_counts(xyz, row, col, width, bins, classes=classes, nclasses=3)[:, 0, 0]
    # The (pairs, edges) of each rule: an unordered pair of distinct depths is
    # one pair of shallower source and one of deeper source.
    rule_histograms = [(distinct, edge_hist[0]), (distinct, edge_hist[1]), (equal, edge_hist[2])]
    unfitted, n_params, notes = {}, 4, []
    if edge_hist.sum() == 0:
        theta, se, value, shift = np.zeros(4), np.full(4, np.nan), 0.0, np.zeros(4)
        notes.append((None, "a1 = a2 = 0 at the boundary: the graph has no edges"))
    elif distinct.sum() == 0:
        # Every pair has equal depths: the data fix only ½·a1·a2 and b1 + b2.
        found = _fit_single(width, equal, edge_hist[2])
        amp, decay = found.theta
        theta = np.array([np.sqrt(2 * amp), decay / 2, np.sqrt(2 * amp), decay / 2])
        se, value, shift, n_params = np.full(4, np.nan), found.loglik, np.zeros(4), 2
        notes.extend((level.key, note) for note in found.notes)
        unfitted[names] = (
            f"no pairs of distinct depth: only a1·a2 = {2 * amp:.6g} and b1 + b2 = {decay:.6g} "
            "are determined; reported with a1 = a2 and b1 = b2"
        )
        notes.append(
            (
                None,
                "a1, b1, a2 and b2 are not determined apart: every pair has equal depths, so only "
                f"a1·a2 = {2 * amp:.6g} and b1 + b2 = {decay:.6g} are determined (reported with a1 = a2 and b1 = b2)",
            )
        )
    else:
        a1, b1 = initial_guess(width, distinct, edge_hist[0])
        a2, b2 = initial_guess(width, distinct, edge_hist[1])
        if edge_hist[2].sum() and min(a1, a2) == 0:
            # One side has no edges of its own; start it from the equal-depth pairs.
            amp, decay = initial_guess(width, equal, edge_hist[2])
            partner = max(a1, a2, 1e-6)
            a1, a2 = (2 * amp / partner if a1 == 0 else a1), (2 * amp / partner if a2 == 0 else a2)
        amplitude = np.array([kind is catalog.AMPLITUDE for kind in model.fitted_kinds])
        found = _solve(
            width,
            [counts for pair in rule_histograms for counts in pair],
            _rule_terms(model),
            np.array([a1, b1, a2, b2]),
            amplitude,
            np.ones(4, bool),
            _scale(width, distinct + equal),
            names,
        )
        theta, se, value, shift = found.theta, found.stderr, found.loglik, found.binning_error
        notes.extend((None, note) for note in found.notes)
        if found.unfitted:
            unfitted[names] = found.unfitted
    result = FitResult.of(
        model,
        theta,
        se,
        loglik=value,
        n_params=n_params,
        n_nodes=n,
        n_pairs=int(distinct.sum() * 2 + equal.sum()),
        n_edges=len(row),
        bin_width=width,
        binning_error=shift,
        unfitted=unfitted,
        dropped=dropped,
        graph=graph,
        entries=_rule_entries(model, width, theta, rule_histograms, np.isfinite(se)),
        label=label,
        nodes={"n": n, "xyz": xyz.copy(), "depths": depths},
        options={"depth_tolerance": depth_tolerance} if depth_tolerance else {},
    )
    return finish(result, notes, _MISFIT)


# --- typed distance models: an entry per source type or per type pair


def _typed_histograms(edges, mtypes, xyz, n, bins, workers, types):
    bins = histograms.check_bins(bins)
    # Its warning goes to the caller of the fit, four frames up from there.
    row, col, n, dropped, graph = observed_edges(edges, n, size_of(xyz))
    xyz = positions(xyz, n)
    codes, names = coded_types(mtypes, n, types)
    if len(codes) < n:
        raise ValueError(f"mtypes has {len(codes)} entries, but n is {n}")
    count = type_count(codes, names)
    present = np.unique(codes)
    compact = np.zeros(count, np.intp)
    compact[present] = np.arange(len(present))
    groups = compact[codes]
    g = len(present)
    bins = histograms.bins_for(g, 1, bins)
    width = histograms.distance_width(xyz, bins)
    unordered = histograms.unordered_pair_counts(xyz, width, bins, groups=groups, workers=workers)[0]
    ordered = unordered + unordered.transpose(1, 0, 2)
    edge_hist = histograms.edge_counts(xyz, row, col, width, bins, groups=groups, count=g)[0]
    full_pairs = np.zeros((count, count, bins), np.int64)
    full_edges = np.zeros((count, count, bins), np.int64)
    full_pairs[np.ix_(present, present)] = ordered
    full_edges[np.ix_(present, present)] = edge_hist
    nodes = {"n": n, "xyz": xyz.copy(), "mtypes": codes.astype(np.uint8)}
    return row, n, (dropped, graph), count, width, full_pairs, full_edges, names, nodes


def _fit_entries(width, entries, min_pairs, min_edges, pooled_decay, name):
    """Fit each (key, pairs, edges); small entries get the amplitude only."""
    fits, unfitted = {}, {}
    for key, pairs, edges in entries:
        total_pairs, total_edges = int(pairs.sum()), int(edges.sum())
        if total_pairs == 0:
            unfitted[key] = "no pairs"
            fits[key] = _DecayFit(np.zeros(2), np.full(2, np.nan), 0.0, np.zeros(2))
        elif total_pairs < min_pairs or total_edges < min_edges:
            unfitted[key] = (
                f"too few {'pairs' if total_pairs < min_pairs else 'edges'} "
                f"({total_pairs} pairs, {total_edges} edges): amplitude only, "
                f"decay rate held at the pooled estimate {pooled_decay:.6g}"
            )
            fits[key] = _fit_single(width, pairs, edges, fixed_decay=pooled_decay)
        else:
            fits[key] = _fit_single(width, pairs, edges)
        if fits[key].unfitted:
            unfitted[key] = fits[key].unfitted
    listed = [name(k) for k, v in unfitted.items() if v.startswith("too few")]
    if listed:
        warn(f"entries with too few pairs or edges, fitted with the pooled decay rate: {', '.join(listed)}")
    return fits, unfitted


def _key_name(names, key):
    named = [str(t) if names is None else str(names[t]) for t in key]
    return " → ".join(named) if len(named) == 2 else f"source {named[0]}"


def _typed_fit(model, edges, mtypes, xyz, n, bins, workers, min_pairs, min_edges, types, label):
    """The fit of a model with (a, b) per table entry: per source type, or per ordered type pair."""
    rows, n, (dropped, graph), count, width, pairs, edges_, names, nodes = _typed_histograms(
        edges, mtypes, xyz, n, bins, workers, types
    )
    pooled = float(_fit_single(width, pairs.sum(axis=(0, 1)), edges_.sum(axis=(0, 1))).theta[1])
    if model.table.by_type_pair:
        shape = (count, count)
        histos = {(t, s): (pairs[t, s], edges_[t, s]) for t in range(count) for s in range(count)}
    else:
        shape = (count,)
        by_source_pairs, by_source_edges = pairs.sum(axis=1), edges_.sum(axis=1)
        histos = {(t,): (by_source_pairs[t], by_source_edges[t]) for t in range(count)}
    fits, unfitted = _fit_entries(
        width,
        [(key, *counts) for key, counts in histos.items()],
        min_pairs,
        min_edges,
        pooled,
        lambda key: _key_name(names, key),
    )
    estimate = np.zeros(shape + (2,))
    stderr = np.full(shape + (2,), np.nan)
    shift = np.zeros(shape + (2,))
    value, n_params = 0.0, 0
    for key, found in fits.items():
        estimate[key], stderr[key], shift[key] = found.theta, found.stderr, found.binning_error
        value += found.loglik
        reason = unfitted.get(key) or ""
        n_params += 0 if reason == "no pairs" else 1 if reason.startswith("too few") else 2
    if any(r.startswith("too few") for r in unfitted.values()):
        n_params += 1  # the pooled decay rate
    entry_pairs = np.array([[counts[0].sum() for counts in histos.values()]]).reshape(shape)
    entry_edges = np.array([[counts[1].sum() for counts in histos.values()]]).reshape(shape)
    result = FitResult.of(
        model,
        estimate,
        stderr,
        loglik=value,
        n_params=n_params,
        n_nodes=n,
        n_pairs=int(pairs.sum()),
        n_edges=int(len(rows)),
        pairs=entry_pairs,
        edges=entry_edges,
        bin_width=width,
        binning_error=shift,
        unfitted=unfitted,
        dropped=dropped,
        graph=graph,
        entries=[
            _entry(key, estimate[key], width, *counts, np.isfinite(stderr[key])) for key, counts in histos.items()
        ],
        type_names=names,
        label=label,
        nodes=nodes,
    )
    notes = [(key, note) for key, found in fits.items() for note in found.notes if unfitted.get(key) != "no pairs"]
    return finish(result, notes, _MISFIT)


def typed_decay(
    model,
    edges,
    mtypes,
    xyz,
    *,
    n=None,
    bins=DEFAULT_BINS,
    workers=None,
    min_pairs=MIN_PAIRS,
    min_edges=MIN_EDGES,
    types=None,
    label=None,
):
    """A rule per type: (a, b) per source type, from the pairs it sends, or per ordered (source type,
    target type) pair, as the model's table is laid out."""
    return _typed_fit(model, edges, mtypes, xyz, n, bins, workers, min_pairs, min_edges, types, label)
