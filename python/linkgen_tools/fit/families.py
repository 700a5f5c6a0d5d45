"""Each model's fit: the family its row of `catalog.REGISTRY` names, bound to the row.

`FAMILIES` maps a row's `fit` to the function that fits every model of that
rule family; each takes the row first. `FITS` holds one fit per model under
the model's name in lower case, with the p1 variant's keywords.
"""

import inspect

from .. import catalog
from . import distance, threshold
from .p1 import with_variant

FAMILIES = {
    "uniform": threshold.uniform,
    "type_pairs": threshold.type_pairs,
    "decay": distance.decay,
    "depth_decay": distance.depth_decay,
    "typed_decay": distance.typed_decay,
}


def fit_of(model):
    """The fit of one row of `catalog.REGISTRY`: its family bound to the row, with the p1 variant's keywords."""
    family = FAMILIES[model.fit]

    def fitted(*args, **keywords):
        return family(model, *args, **keywords)

    signature = inspect.signature(family)
    fitted.__signature__ = signature.replace(parameters=list(signature.parameters.values())[1:])
    fitted.__name__ = fitted.__qualname__ = model.name.lower()
    fitted.__module__ = "linkgen_tools.fit"
    fitted.__doc__ = f"Fit {model.name} ({model.doc})\n\n    {family.__doc__}"
    return with_variant(fitted)


FITS = {model.name.lower(): fit_of(model) for model in catalog.REGISTRY.values()}
