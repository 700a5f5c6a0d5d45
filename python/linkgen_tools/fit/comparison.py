"""Fits of one graph side by side: log-likelihood and AIC, best first, with each fit's warnings,
and for a fit with a nested base model (the p1 variant of a model) the likelihood-ratio test against it."""

import math
from dataclasses import dataclass

# What a fit's warning is about, by the words it says it with.
_WARNING_KINDS = (
    ("misses the edges' shape", "shape"),
    ("edges expected under the fitted parameters", "totals"),
    ("at the boundary", "boundary"),
    ("no finite maximum", "no maximum"),
    ("q reaches 1", "saturated"),
)


def warning_summary(warnings):
    """A fit's warnings in a few words: what each is about and the entries it names, e.g.
    "shape: all pairs; totals: all pairs"."""
    named = {}
    for text in warnings:
        kind = next((kind for words, kind in _WARNING_KINDS if words in text), "note")
        entry = text.split(":", 1)[0] if ":" in text else ""
        named.setdefault(kind, [])
        if entry and entry not in named[kind]:
            named[kind].append(entry)
    parts = []
    for kind, entries in named.items():
        shown = ", ".join(entries[:3]) + (f" and {len(entries) - 3} more" if len(entries) > 3 else "")
        parts.append(f"{kind}: {shown}" if shown else kind)
    return "; ".join(parts)


def likelihood_ratio(loglik, base_loglik, n_params, base_n_params):
    """(statistic, degrees of freedom, p-value) of the likelihood-ratio test of a base model nested
    in a fit: 2·(loglik − base_loglik) on the parameters the fit adds, against the chi-square law.

    A statistic below zero by no more than rounding is 0; one below by more (a fit that missed
    its maximum) is kept as it is, and its p-value is 1. Without added parameters the p-value is NaN.
    """
    from scipy.stats import chi2

    statistic = 2.0 * (float(loglik) - float(base_loglik))
    if -1e-9 * max(1.0, abs(float(loglik))) < statistic < 0.0:
        statistic = 0.0
    dof = int(n_params) - int(base_n_params)
    return statistic, dof, float(chi2.sf(statistic, dof)) if dof > 0 else math.nan


BOUNDARY_NOTE = (
    "† a parameter at the boundary of its space (a propensity or reciprocity at −inf, or one that reached "
    "its largest value): the chi-square law of the likelihood ratio is approximate"
)


def _p_text(p_value):
    if math.isnan(p_value):
        return "-"
    return "<1e-300" if p_value == 0.0 else f"{p_value:.3g}"


@dataclass
class Comparison:
    """Fitted models of one graph side by side, best (lowest AIC) first.

    Each row has "model", "label", "n_params", "loglik", "aic", "delta_aic"
    and "warnings" (the fit's warnings, whose summary the printout shows
    beside the AIC: a low AIC from a fit that misses its data's shape is no
    good reason to prefer it). A fit with a nested base model (a `VariantFit`)
    adds "lr": {"base", "statistic", "dof", "p_value", "boundary"}, the
    likelihood-ratio test against its base model, which the printout shows
    beside the AIC, marked † where a parameter lies at the boundary (the
    chi-square law of the statistic is then approximate); other rows have
    "lr": None. "variant" lists what a p1 variant adds ("degrees",
    "reciprocity"; empty for a plain fit), which the printout shows after
    the model's name.
    """

    rows: list

    @property
    def best(self):
        return self.rows[0]["model"]

    def __str__(self):
        labels = any(r.get("label") for r in self.rows)
        width = max([len("label")] + [len(r.get("label") or "") for r in self.rows]) + 2
        names = [" + ".join([r["model"], *(r.get("variant") or ())]) for r in self.rows]
        name_width = max([14] + [len(name) + 2 for name in names])
        head = f"{'model':<{name_width}}" + (f"{'label':<{width}}" if labels else "")
        tests = any(r.get("lr") for r in self.rows)
        lr_head = f"{'LR vs base':>14}{'df':>7}{'p':>10}" if tests else ""
        lines = [head + f"{'params':>8}{'log-likelihood':>18}{'AIC':>18}{'ΔAIC':>14}{lr_head}  warnings"]
        boundary = False
        for r, name in zip(self.rows, names):
            line = f"{name:<{name_width}}" + (f"{r.get('label') or '':<{width}}" if labels else "")
            summary = warning_summary(r.get("warnings") or []) or "none"
            test = ""
            if tests:
                lr = r.get("lr")
                if lr is None:
                    test = f"{'':>14}{'':>7}{'':>10}"
                else:
                    mark = "†" if lr["boundary"] else ""
                    boundary = boundary or lr["boundary"]
                    test = f"{lr['statistic']:>14.3f}{lr['dof']:>7}{_p_text(lr['p_value']) + mark:>10}"
            lines.append(
                line
                + f"{r['n_params']:>8}{r['loglik']:>18.6f}{r['aic']:>18.6f}{r['delta_aic']:>14.3f}{test}  {summary}"
            )
        if tests:
            lines.append("LR vs base: 2·(log-likelihood − its base model's) on the parameters added (df), chi-square p")
        if boundary:
            lines.append(BOUNDARY_NOTE)
        return "\n".join(lines)


def _check_same_graph(first, other):
    """Fits that record the fingerprint of their graph, or of their positions, must record the same.
    (Depths and types are covariates of a rule, which fits of one graph may take differently: depths
    with ties kept or broken, types by other names or orders.)"""

    def name(result):
        return f"{result.model}" + (f" '{result.label}'" if getattr(result, "label", None) else "")

    graphs = getattr(first, "graph", None), getattr(other, "graph", None)
    if None not in graphs and graphs[0]["sha256"] != graphs[1]["sha256"]:
        raise ValueError(
            f"the fits {name(first)} and {name(other)} are not of the same graph (its fingerprints differ: "
            f"{graphs[0]['edges']} and {graphs[1]['edges']} edges among {graphs[0]['n']} and {graphs[1]['n']} "
            "nodes, other edges or other node labels); compare fits of one graph"
        )
    arrays = [_node_fingerprints(result) for result in (first, other)]
    for array in set(arrays[0]) & set(arrays[1]):
        if arrays[0][array] != arrays[1][array]:
            raise ValueError(
                f"the fits {name(first)} and {name(other)} are not of the same graph: they were fitted on "
                f"other {array}; compare fits on one node table"
            )


def _node_fingerprints(result):
    """{"xyz": SHA-256} of the positions a fit records."""
    recorded = getattr(result, "node_arrays", None)
    if recorded is not None:
        return {name: entry.get("sha256") for name, entry in recorded.items() if name == "xyz"}
    nodes = getattr(result, "nodes", None)
    if not isinstance(nodes, dict) or "n" not in nodes:
        return {}
    from ..io.provenance import fingerprint

    return {"xyz": fingerprint("xyz", nodes["xyz"], nodes["n"])["sha256"]} if "xyz" in nodes else {}


def compare(*results):
    """Log-likelihood and AIC of fits of the same graph, best first, with each fit's warnings, and for
    each fit with a nested base model (`VariantFit`) the likelihood-ratio test against it."""
    if len(results) == 1 and isinstance(results[0], (list, tuple)):
        results = tuple(results[0])
    if not results:
        raise ValueError("compare needs at least one fit")
    first = results[0]
    for r in results[1:]:
        _check_same_graph(first, r)
        if (r.n_nodes, r.n_edges, r.n_pairs) != (first.n_nodes, first.n_edges, first.n_pairs):
            raise ValueError(
                "compare needs fits of the same graph: nodes, edges or pairs differ "
                f"({first.model}: {first.n_nodes}, {first.n_edges}, {first.n_pairs}; "
                f"{r.model}: {r.n_nodes}, {r.n_edges}, {r.n_pairs})"
            )
    best = min(r.aic for r in results)
    rows = [
        {
            "model": r.model,
            "label": r.label,
            "n_params": r.n_params,
            "loglik": r.loglik,
            "aic": r.aic,
            "delta_aic": r.aic - best,
            "warnings": list(getattr(r, "warnings", None) or []),
            "lr": _test_against_base(r),
            # What a p1 variant adds to the model: "degrees", "reciprocity".
            "variant": list(getattr(r, "fits", None) or ()),
        }
        for r in sorted(results, key=lambda r: r.aic)
    ]
    return Comparison(rows)


def _test_against_base(result):
    """The row's likelihood-ratio test against the base model nested in `result`, or None if it has none."""
    if getattr(result, "base_loglik", None) is None or getattr(result, "base_n_params", None) is None:
        return None
    statistic, dof, p_value = likelihood_ratio(result.loglik, result.base_loglik, result.n_params, result.base_n_params)
    return {
        "base": result.model,
        "statistic": statistic,
        "dof": dof,
        "p_value": p_value,
        "boundary": bool(getattr(result, "at_boundary", False)),
    }
