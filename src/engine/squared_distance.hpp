#pragma once

// The distance rules' squared distance, written once for the rules, the
// scan's plain code and every instruction set's vectors: the x and y squares
// added first and the z square last. The coordinate differences may be
// doubles, floats or vectors of either; internal linkage, so that each unit
// keeps the copy compiled for its own instruction set.

namespace linkgen {
namespace {

template <class Value>
inline Value squared_distance(Value dx, Value dy, Value dz) {
    return (dx * dx + dy * dy) + dz * dz;
}

}  // namespace
}  // namespace linkgen
