#pragma once

// The linkgen functions take their arguments as pybind11 functions of one
// overload would, with one difference: every argument is converted before
// any failure is reported, so that an iterator passed after a rejected
// argument is still drained, as callers are told. A call whose arguments do
// not fit raises the TypeError pybind11 raises, word for word.

#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>
#include <vector>

namespace linkgen {

// A number argument converted as pybind11 converts it, the same objects
// accepted and the same rejected, except that an exception the object raises
// itself (from __index__, __int__ or __float__) propagates, where pybind11
// would take it for a mismatch. TypeError, ValueError and OverflowError are
// how numbers say they are no such number or out of range: those still mean
// a mismatch. False on a mismatch.
bool load_number(pybind11::handle source, std::int32_t& value);
bool load_number(pybind11::handle source, std::uint64_t& value);
bool load_number(pybind11::handle source, double& value);

// The parameters of one call: names in call order, and the default of each
// (a null object where there is none).
struct ParameterList {
    std::vector<const char*> names;
    std::vector<pybind11::object> defaults;
};

// The object for each parameter, taken from the positional arguments, then
// the keywords, then the defaults. False when the arguments do not fit: too
// many, one given twice, one missing or a keyword that names no parameter.
bool bind_arguments(const pybind11::args& args, const pybind11::kwargs& kwargs,
                    const ParameterList& parameters, std::vector<pybind11::handle>& bound);

// The TypeError of a call whose arguments do not fit the function `name`
// with signature text `signature` ("(n: ...) -> dict").
[[noreturn]] void throw_incompatible_arguments(const char* name, const std::string& signature,
                                               const pybind11::args& args,
                                               const pybind11::kwargs& kwargs);

}  // namespace linkgen
