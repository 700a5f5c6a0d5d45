/*
 * Matches a Python call's positional and keyword arguments to a parameter list, and raises the
 * TypeError for a call that does not match. Binding reports failure by returning false and sets no
 * error of its own.
 */
#include "module/call_arguments.hpp"

#include <cstddef>

namespace py = pybind11;

namespace linkgen {

// Fills bound in parameter order with handles that own no reference, so args, kwargs and the
// defaults must outlive it. On false, bound may be partly filled.
bool bind_arguments(const py::args& args, const py::kwargs& kwargs,
                    const ParameterList& parameters, std::vector<py::handle>& bound) {
    const std::size_t count = parameters.names.size();
    const std::size_t given = args.size();
    if (given > count) {
        return false;
    }
    bound.clear();
    bound.reserve(count);
    for (std::size_t i = 0; i < given; ++i) {
        // A parameter given both by position and by keyword is refused.
        if (kwargs.contains(parameters.names[i])) {
            return false;
        }
        bound.push_back(args[i]);
    }
    std::size_t keywords_used = 0;
    for (std::size_t i = given; i < count; ++i) {
        const char* name = parameters.names[i];
        if (kwargs.contains(name)) {
            bound.push_back(kwargs[name]);
            ++keywords_used;
        } else if (parameters.defaults[i]) {
            bound.push_back(parameters.defaults[i]);
        } else {
            return false;
        }
    }
    // Unknown keywords show up as a surplus: with parameters a and b, f(1, b=2, c=3) uses one
    // keyword of two and fails.
    return keywords_used == kwargs.size();
}

namespace {

void append_repr(std::string& text, py::handle value) {
    try {
        text += py::repr(value);
    } catch (const py::error_already_set&) {
        // An argument whose repr raises must not replace the error being reported.
        text += "<repr raised Error>";
    }
}

}  // namespace

void throw_incompatible_arguments(const char* name, const std::string& signature,
                                  const py::args& args, const py::kwargs& kwargs) {
    std::string message = std::string(name) +
                          "(): incompatible function arguments. The following argument types "
                          "are supported:\n    1. " +
                          signature + "\n\nInvoked with: ";
    bool first = true;
    for (const py::handle value : args) {
        if (!first) {
            message += ", ";
        }
        first = false;
        append_repr(message, value);
    }
    if (!kwargs.empty()) {
        // The separator needs a positional argument before it: "1; kwargs: x=2", but "kwargs: x=2"
        // alone.
        if (!first) {
            message += "; ";
        }
        message += "kwargs: ";
        bool first_keyword = true;
        for (const auto& item : kwargs) {
            if (!first_keyword) {
                message += ", ";
            }
            first_keyword = false;
            message += py::str(item.first);
            message += '=';
            append_repr(message, item.second);
        }
    }
    // A Python error already pending becomes the cause of the TypeError instead of being lost.
    if (PyErr_Occurred() != nullptr) {
        py::raise_from(PyExc_TypeError, message.c_str());
        throw py::error_already_set();
    }
    throw py::type_error(message);
}

}  // namespace linkgen
