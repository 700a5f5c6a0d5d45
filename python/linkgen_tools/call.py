"""One call of a model's sampler, apart from its shares, seeds and how it runs.

A `ModelCall` is what a graph is drawn from besides the share count and the
two seeds: the model, n, its parameters, its node arrays and the sampler's
method. It is built once, where a call enters (a wrapper of
`linkgen_tools`, `shards.write_dataset`, the Dask driver, the command line),
and passed whole from there on: to the samplers, to each run of shares, to
the cluster's tasks and into the metadata of what is written.
"""

from collections.abc import Mapping, Sequence
from dataclasses import dataclass, field, replace
from typing import Any

from . import _inputs, catalog, propensity
from .validation import check_method


@dataclass(frozen=True)
class ModelCall:
    """The model, n, its parameters (numbers and tables, and the options of linkgen_tools' sampler that
    the call sets) and node arrays by name, the method and the variant; `node_record` for the
    metadata of what is written.

    `variant` holds the p1 variant's parameters by name (see
    `linkgen_tools.propensity`), or is None for the model itself.

    `arguments` are the sampler's positional arguments before `shares`;
    `sample(shares, seed1, seed2, ...)` draws the graph (or a range of its
    shares) with the sampler of `linkgen_tools`.
    """

    model: str
    n: int
    params: Mapping[str, Any]
    nodes: Mapping[str, Any]
    method: str = "scan"
    variant: Mapping[str, Any] | None = None
    # What the record of the graph says of its nodes besides their arrays:
    # "ids" (the id column, see `io.identity`) and "types" (the name of each type code).
    node_record: Mapping[str, Any] = field(default_factory=dict)

    @classmethod
    def of(
        cls,
        model: str,
        args: Sequence[Any],
        method: str = "scan",
        variant: Mapping[str, Any] | None = None,
        options: Mapping[str, Any] | None = None,
    ) -> "ModelCall":
        """The call `model(*args, ..., **options)`, `args` being the sampler's arguments before `shares`
        (n first), `variant` the p1 variant's keywords and `options` the keywords of linkgen_tools'
        sampler of the model that linkgen's lacks.

        The model name is taken in any case; n and the method are checked, the
        other values are kept as given (see `checked`).
        """
        model = catalog.model_name(model)
        names = catalog.MODEL_PARAMETERS[model]
        if len(args) != len(names) + 1:
            raise TypeError(f"{model} takes {len(names) + 1} arguments (n, {', '.join(names)}), got {len(args)}")
        values = dict(zip(names, args[1:]))
        arrays = catalog.node_arrays(model)
        options = dict(options or {})
        unknown = set(options) - set(catalog.REGISTRY[model].option_names)
        if unknown:
            raise TypeError(f"{model} takes no option {sorted(unknown)[0]!r}")
        return cls(
            model,
            _inputs.node_count(args[0]),
            {**{name: value for name, value in values.items() if name not in arrays}, **options},
            {name: value for name, value in values.items() if name in arrays},
            check_method(method),
            propensity.convert(model, variant or {}),
        )

    @property
    def arguments(self) -> list[Any]:
        """The sampler's positional arguments before `shares`: n, then each parameter in the sampler's order."""
        return catalog.sampler_arguments(self.model, self.n, self.params, self.nodes)

    def sample(
        self,
        shares: int,
        seed1: int | None,
        seed2: int | None,
        *,
        workers: int | None = None,
        share_range: Sequence[int] | None = None,
        progress: bool = False,
    ) -> Any:
        """The `Edges` of shares `share_range` (all by default) of this call's graph for `shares` and the seeds."""
        import linkgen_tools

        sampler = getattr(linkgen_tools, self.model)
        return sampler(
            *self.arguments,
            shares,
            seed1,
            seed2,
            workers=workers,
            share_range=None if share_range is None else tuple(share_range),
            progress=progress,
            method=self.method,
            **self.options,
            **(self.variant or {}),
        )

    @property
    def options(self) -> dict[str, Any]:
        """The keywords of linkgen_tools' sampler that linkgen's lacks, where the call sets them."""
        return {name: self.params[name] for name in catalog.REGISTRY[self.model].option_names if name in self.params}

    def checked(self, shares: int, seed1: int, seed2: int) -> "ModelCall":
        """This call with its inputs converted and checked as the sampler does, node arrays cut to n.

        The sampler runs with an empty share range: it converts and checks
        every input and samples nothing, so bad input fails here, before any
        run of shares starts.
        """
        edges = self.sample(shares, seed1, seed2, workers=1, share_range=(0, 0))
        return replace(
            self,
            params={name: edges.params[name] for name in self.params},
            nodes={name: edges.params[name][: edges.n] for name in self.nodes},
            variant=None if self.variant is None else {name: edges.params[name] for name in self.variant},
        )

    def with_values(self, values: Mapping[str, Any]) -> "ModelCall":
        """This call with the parameters and node arrays named in `values` replaced."""
        return replace(
            self,
            params={name: values.get(name, value) for name, value in self.params.items()},
            nodes={name: values.get(name, value) for name, value in self.nodes.items()},
        )
