#pragma once

// Bounds stored as floats, rounded outwards. Internal linkage and compiler
// built-ins only: the vector units use them too, each with its own copy.

namespace linkgen {
namespace {

// The least float not below `value` (infinity above float's range).
inline float round_up_to_float(double value) {
    if (!(value <= __FLT_MAX__)) {
        return __builtin_inff();
    }
    float rounded = static_cast<float>(value);
    if (static_cast<double>(rounded) < value) {
        rounded = __builtin_nextafterf(rounded, __builtin_inff());
    }
    return rounded;
}

// The greatest float not above `value` (the largest float above float's range).
inline float round_down_to_float(double value) {
    if (value >= __FLT_MAX__) {
        return __FLT_MAX__;
    }
    float rounded = static_cast<float>(value);
    if (static_cast<double>(rounded) > value) {
        rounded = __builtin_nextafterf(rounded, -__builtin_inff());
    }
    return rounded;
}

}  // namespace
}  // namespace linkgen
