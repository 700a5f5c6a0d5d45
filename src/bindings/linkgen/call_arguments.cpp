/*
 * Fits the Python arguments of a call to a fixed parameter list, converts single numbers and words
 * the TypeError for a call that does not fit. bind_arguments comes first and hands out borrowed
 * handles, so args, kwargs and the defaults must outlive `bound`. The load_number overloads then
 * share read_number and differ in the reader they pass; each writes `value` only on success. A
 * false result from either step carries no pending Python error, which leaves the caller free to
 * go on converting and to call throw_incompatible_arguments later.
 */
#include "bindings/linkgen/call_arguments.hpp"

#include <cstddef>

namespace py = pybind11;

namespace linkgen {

bool bind_arguments(const py::args& args, const py::kwargs& kwargs, const ParameterList& parameters,
                    std::vector<py::handle>& bound) {
    // names and defaults are read with the same index, so both must have the same length.
    const std::size_t count = parameters.names.size();
    const std::size_t given = args.size();
    if (given > count) {
        return false;
    }
    // Most calls pass no keyword: they need no look-up by name.
    const bool keywords = !kwargs.empty();
    bound.clear();
    bound.reserve(count);
    for (std::size_t i = 0; i < given; ++i) {
        // Parameter i already has its positional value, so f(3, n=3) fails even though the values
        // agree.
        if (keywords && kwargs.contains(parameters.names[i])) {
            return false;
        }
        bound.push_back(PyTuple_GET_ITEM(args.ptr(), static_cast<Py_ssize_t>(i)));
    }
    std::size_t keywords_used = 0;
    for (std::size_t i = given; i < count; ++i) {
        const char* name = parameters.names[i];
        PyObject* value = nullptr;
        if (keywords) {
            // A borrowed reference, or null with no exception set when the name is absent. An
            // explicit None is not null, so it wins over the default.
            value = PyDict_GetItemString(kwargs.ptr(), name);
        }
        if (value != nullptr) {
            bound.push_back(value);
            ++keywords_used;
        } else if (parameters.defaults[i]) {
            bound.push_back(parameters.defaults[i]);
        } else {
            return false;
        }
    }
    // Each keyword that filled a parameter was counted once. With parameters n and threads, the
    // keywords n, threads and x give 2 against 3, so the call is refused.
    return keywords_used == kwargs.size();
}

namespace {

// Clears an error that means the value does not convert; any other error
// is the object's own and propagates.
void clear_mismatch() {
    if (PyErr_ExceptionMatches(PyExc_TypeError) == 0 &&
        PyErr_ExceptionMatches(PyExc_ValueError) == 0 &&
        PyErr_ExceptionMatches(PyExc_OverflowError) == 0) {
        throw py::error_already_set();
    }
    PyErr_Clear();
}

// The steps of pybind11's conversion: the value as read, and, when reading
// it failed, the value of the number the object converts to (read strictly).
template <class Read>
bool read_number(py::handle source, Read read, PyObject* (*as_number)(PyObject*)) {
    if (read(source.ptr(), true)) {
        return true;
    }
    // No error here means the object was read but its value is out of range, so converting it
    // again could not help: 2**40 for an int32 ends here.
    if (PyErr_Occurred() == nullptr) {
        return false;
    }
    clear_mismatch();
    // PyNumber_Long and PyNumber_Float also parse text; without this check the string "7" would
    // load as 7.
    if (PyNumber_Check(source.ptr()) == 0) {
        return false;
    }
    const auto number = py::reinterpret_steal<py::object>(as_number(source.ptr()));
    if (!number) {
        clear_mismatch();
        return false;
    }
    if (read(number.ptr(), false)) {
        return true;
    }
    if (PyErr_Occurred() != nullptr) {
        clear_mismatch();
    }
    return false;
}

}  // namespace

bool load_number(py::handle source, std::int32_t& value) {
    // Refused before the first read, because the PyNumber_Long fallback would truncate: 2.5 would
    // load as 2.
    if (PyFloat_Check(source.ptr()) != 0) {
        return false;
    }
    return read_number(
        source,
        [&value](PyObject* object, bool) {
            const long read = PyLong_AsLong(object);
            // -1 is both a legal value and the error return; the pending exception tells them
            // apart.
            if (read == -1 && PyErr_Occurred() != nullptr) {
                return false;
            }
            // With a 64-bit long, 2147483648 narrows to -2147483648 and the comparison fails.
            if (read != static_cast<long>(static_cast<std::int32_t>(read))) {
                return false;
            }
            value = static_cast<std::int32_t>(read);
            return true;
        },
        PyNumber_Long);
}

bool load_number(py::handle source, std::uint64_t& value) {
    static_assert(sizeof(std::uint64_t) == sizeof(unsigned long), "read as unsigned long");
    if (PyFloat_Check(source.ptr()) != 0) {
        return false;
    }
    return read_number(
        source,
        [&value](PyObject* object, bool) {
            // A negative int raises OverflowError here. For -1, read_number clears it, gets -1
            // again from PyNumber_Long, fails the second read the same way and returns false.
            const unsigned long read = PyLong_AsUnsignedLong(object);
            if (read == static_cast<unsigned long>(-1) && PyErr_Occurred() != nullptr) {
                return false;
            }
            value = read;
            return true;
        },
        PyNumber_Long);
}

bool load_number(py::handle source, double& value) {
    return read_number(
        source,
        [&value](PyObject* object, bool first) {
            if (!first && PyFloat_Check(object) == 0 && PyLong_Check(object) == 0) {
                return false;
            }
            const double read = PyFloat_AsDouble(object);
            if (read == -1.0 && PyErr_Occurred() != nullptr) {
                return false;
            }
            value = read;
            return true;
        },
        PyNumber_Float);
}

namespace {

void append_repr(std::string& text, py::handle value) {
    // A __repr__ that raises must not replace the TypeError being built.
    try {
        text += py::repr(value);
    } catch (const py::error_already_set&) {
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
        // f(1, 'a', n=2) reads "1, 'a'; kwargs: n=2"; with keywords alone the text starts at
        // "kwargs: ".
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
    if (PyErr_Occurred() != nullptr) {
        // Sets the TypeError with the pending error as its cause; the throw below then carries it
        // through the C++ frames.
        py::raise_from(PyExc_TypeError, message.c_str());
        throw py::error_already_set();
    }
    throw py::type_error(message);
}

}  // namespace linkgen
