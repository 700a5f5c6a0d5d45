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


def compare(*results):
    """Log-likelihood and AIC of fits of the same graph, best first."""
    if len(results) == 1 and isinstance(results[0], (list, tuple)):
        results = tuple(results[0])
    if not results:
        raise ValueError("compare needs at least one fit")
    first = results[0]
    for r in results[1:]:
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
