"""Every layer that serves models by name serves each model of the registry, with its parameters."""

import inspect
import re

import pytest

import linkgen
import linkgen_tools
import oracle
from linkgen_tools import _native, catalog, fit
from model_cases import MODELS


def native_parameters(function):
    """The parameter names in the signature line that pybind11 puts first in a docstring."""
    return re.findall(r"(?:^\w+\(|, )(\w+):", function.__doc__.splitlines()[0])


@pytest.mark.parametrize("model", MODELS)
def test_each_model_has_its_samplers_oracle_and_fit_with_the_registry_parameters(model):
    names = list(catalog.REGISTRY[model].names)
    assert native_parameters(getattr(linkgen, model))[: len(names) + 2] == ["n", *names, "threads"]
    assert native_parameters(getattr(_native, model))[: len(names) + 2] == ["n", *names, "shares"]
    wrapper = list(inspect.signature(getattr(linkgen_tools, model)).parameters)
    assert wrapper[: len(names) + 4] == ["n", *names, "shares", "seed1", "seed2"]
    assert list(inspect.signature(oracle.RULES[model]).parameters) == names
    assert callable(getattr(fit, model.lower()))


def test_the_package_exports_exactly_the_registry_models():
    assert linkgen_tools.__all__ == [*MODELS, "Edges"]
    assert all(getattr(linkgen_tools, model).__name__ == model for model in MODELS)
