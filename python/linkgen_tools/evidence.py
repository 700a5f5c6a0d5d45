"""What a table of controls may say, and how sure it can be: the tests of one statistic against the
controls' values, and their adjustment across the table.

For a statistic with one value per graph:

- "p": the two-sided Monte Carlo p-value, 2·(1 + k)/(count + 1), at most 1,
  k the number of controls at least as far out as the measured value on its
  side (values equal to it count on both sides). Under the model the
  measured graph is one more draw, so P(p ≤ t) ≤ t: the p-value is valid,
  and it can be no smaller than its floor 2/(count + 1).
- "z": (measured − mean)/sd of the controls; undefined (NaN, with the reason
  in "note") where the controls' sd is 0 or the measured value is not
  defined. On rare counts z says little (an sd of 0.06 makes one triad
  z = 15): read the effect.
- "effect": how far the measured value lies from the controls' mean on a
  scale that stays finite: for counts (and rates turned into counts by
  their pairs) log((x + ½)/(μ + ½)), x the measured count and μ the mean;
  for positive measures (clustering, degree sd and maximum, reciprocity) the
  log ratio log(x/μ); undefined (with the reason) for the skewness, which
  has no ratio scale, and where a log ratio meets a 0.

For a degree distribution, its own kind of row: "measured" is the
two-sample Kolmogorov-Smirnov distance of the measured degrees from the
pooled degrees of the controls, "mean" and "sd" those of each control's
distance from the others, "p" the one-sided Monte Carlo p-value
(1 + k)/(count + 1) of the controls at least as far (floor 1/(count + 1)),
"ks_p" scipy's two-sample KS p-value against the pooled controls (which
treats the degrees as independent draws, so take it as a description).

Across the table, every test with a p-value is one family: "p_holm" and
"p_bh" are the p-values adjusted by Holm and by Benjamini-Hochberg
(`linkgen_tools.adjust`), and "significant" says whether the adjusted
p-value the table was asked for lies at or below its level.
"""

import math

import numpy as np

from .adjust import ADJUSTMENTS, benjamini_hochberg, holm

__all__ = [
    "TWO_SIDED_P",
    "RATIO",
    "NO_EFFECT",
    "VALUE_COLUMNS",
    "DISTRIBUTION_COLUMNS",
    "effect_size",
    "value_row",
    "distribution_row",
    "adjust_rows",
    "p_floor",
    "controls_needed",
    "controls_for_one",
    "tests_at_floor_needed",
]

# The two-sided Monte Carlo p-value as the help and the printout state it.
TWO_SIDED_P = "2·(1 + k)/(count + 1)"
# The effect scale of a statistic besides counts (given by their pairs).
RATIO = "ratio"
NO_EFFECT = "none"

VALUE_COLUMNS = ("statistic", "measured", "mean", "sd", "z", "effect", "p", "p_holm", "p_bh", "significant", "note")
DISTRIBUTION_COLUMNS = (
    "statistic",
    "measured",
    "mean",
    "sd",
    "z",
    "effect",
    "p",
    "p_holm",
    "p_bh",
    "significant",
    "ks_p",
    "note",
)


def p_floor(count, kind="value"):
    """The smallest Monte Carlo p-value `count` controls can give: two-sided for values, one-sided for
    distributions."""
    return (2.0 if kind == "value" else 1.0) / (count + 1)


def controls_needed(alpha, adjust, tests):
    """The fewest controls with which the adjusted p-value of a value row can reach `alpha` at all: where
    every test sits at the floor (Benjamini-Hochberg), or for the smallest of `tests` (Holm)."""
    factor = 1 if adjust == "bh" else max(1, tests)
    return max(1, math.ceil(2.0 * factor / alpha - 1.0 - 1e-9))


def controls_for_one(alpha, tests):
    """The fewest controls with which one value row far out alone (the others near their mean) has an
    adjusted p at or below `alpha`, by either adjustment: its p at the floor times `tests`."""
    return max(1, math.ceil(2.0 * max(1, tests) / alpha - 1.0 - 1e-9))


def tests_at_floor_needed(count, alpha, tests):
    """How many of `tests` value rows must sit at the floor of `count` controls for Benjamini-Hochberg to
    mark them at `alpha` (more than `tests` where it cannot)."""
    return max(1, math.ceil(p_floor(count) * tests / alpha - 1e-9))


def effect_size(measured, mean, scale):
    """(effect of `measured` against `mean` on the statistic's `scale`, the reason it is undefined or None)."""
    if scale == NO_EFFECT:
        return math.nan, "no ratio scale: no effect size"
    if scale == RATIO:
        if measured > 0 and mean > 0:
            return math.log(measured / mean), None
        return math.nan, "a log ratio with a 0: no effect size"
    pairs = float(scale)
    if measured < 0 or mean < 0:
        return math.nan, "a negative count: no effect size"
    return math.log((measured * pairs + 0.5) / (mean * pairs + 0.5)), None


def value_row(name, measured, values, scale):
    """The row of a statistic with one value per graph: the measured value against the controls' `values`.

    `scale` is the statistic's effect scale: its pairs (1 for a count, the
    pairs behind a rate), RATIO or NO_EFFECT. A control that does not define
    the statistic (NaN: the skewness of equal degrees) is left out.
    """
    values = np.asarray(values, dtype=np.float64)
    values = values[~np.isnan(values)]
    count = len(values)
    mean = float(np.mean(values)) if count else math.nan
    sd = float(np.std(values, ddof=1)) if count > 1 else math.nan
    if count and np.all(values == values[0]):
        # Equal values (what a rewiring keeps) average to themselves with sd 0, which their sum in
        # floating point need not give: a z from its rounding would be noise.
        mean, sd = float(values[0]), 0.0 if count > 1 else math.nan
    row = {"statistic": name, "measured": float(measured), "mean": mean, "sd": sd, "kind": "value"}
    notes = []
    if math.isnan(measured) or not count:
        notes.append("the measured graph does not define it" if math.isnan(measured) else "no control defines it")
        row.update(z=math.nan, effect=math.nan, p=math.nan)
    else:
        if sd > 0:
            row["z"] = (measured - mean) / sd
        else:
            row["z"] = math.nan
            notes.append("z undefined: every control has the same value (sd 0)" if count > 1 else "z undefined")
        row["effect"], reason = effect_size(float(measured), mean, scale)
        if reason:
            notes.append(reason)
        above = int(np.sum(values >= measured))
        below = int(np.sum(values <= measured))
        row["p"] = min(1.0, 2.0 * (1 + min(above, below)) / (count + 1))
    row["note"] = "; ".join(notes)
    row["ks_p"] = math.nan
    return row


def distribution_row(name, observed, others, ks_p):
    """The row of a degree distribution: the KS distance `observed` of the measured degrees from the
    pooled controls against `others`, each control's distance from the rest, with scipy's `ks_p`."""
    others = np.asarray(others, dtype=np.float64)
    others = others[~np.isnan(others)]
    row = value_row(name, observed, others, RATIO)
    row["kind"] = "distribution"
    if len(others) and not math.isnan(observed):
        row["p"] = (1 + int(np.sum(others >= observed))) / (len(others) + 1)
    row["ks_p"] = float(ks_p)
    return row


def adjust_rows(rows, adjust="bh", alpha=0.05):
    """Fill "p_holm", "p_bh" and "significant" of `rows` (dicts with "p"), all of them one family."""
    if adjust not in ADJUSTMENTS:
        raise ValueError(f"adjust must be one of {', '.join(repr(name) for name in ADJUSTMENTS)}, got {adjust!r}")
    if isinstance(alpha, bool) or not isinstance(alpha, (int, float, np.floating)) or not 0 < alpha < 1:
        raise ValueError(f"alpha must be a level between 0 and 1, got {alpha!r}")
    p = np.array([row["p"] for row in rows], dtype=np.float64)
    by_holm, by_bh = holm(p), benjamini_hochberg(p)
    chosen = by_holm if adjust == "holm" else by_bh
    for row, first, second, decisive in zip(rows, by_holm, by_bh, chosen):
        row["p_holm"] = float(first)
        row["p_bh"] = float(second)
        row["significant"] = bool(decisive <= alpha)
    return rows
