"""Fits of one graph side by side: log-likelihood and AIC, best first."""

from dataclasses import dataclass


@dataclass
class Comparison:
    """Fitted models of one graph side by side, best (lowest AIC) first."""

    rows: list

    @property
    def best(self):
        return self.rows[0]["model"]

    def __str__(self):
        labels = any(r.get("label") for r in self.rows)
        width = max([len("label")] + [len(r.get("label") or "") for r in self.rows]) + 2
        head = f"{'model':<14}" + (f"{'label':<{width}}" if labels else "")
        lines = [head + f"{'params':>8}{'log-likelihood':>18}{'AIC':>18}{'ΔAIC':>14}"]
        for r in self.rows:
            line = f"{r['model']:<14}" + (f"{r.get('label') or '':<{width}}" if labels else "")
            lines.append(line + f"{r['n_params']:>8}{r['loglik']:>18.6f}{r['aic']:>18.6f}{r['delta_aic']:>14.3f}")
        return "\n".join(lines)


def _check_same_graph(first, other):
    """Fits that record the fingerprint of their graph, or of their positions or depths, must record the
    same. (Type codes are left out: they follow the names' order a fit was given.)"""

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
    """{array name: SHA-256} of the node data a fit records."""
    recorded = getattr(result, "node_arrays", None)
    if recorded is not None:
        return {name: entry.get("sha256") for name, entry in recorded.items() if name in ("xyz", "depths")}
    nodes = getattr(result, "nodes", None)
    if not isinstance(nodes, dict) or "n" not in nodes:
        return {}
    from ..io.provenance import fingerprint

    return {name: fingerprint(name, nodes[name], nodes["n"])["sha256"] for name in ("xyz", "depths") if name in nodes}


def compare(*results):
    """Log-likelihood and AIC of fits of the same graph, best first."""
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
        }
        for r in sorted(results, key=lambda r: r.aic)
    ]
    return Comparison(rows)
