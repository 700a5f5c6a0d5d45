#pragma once

#include "engine/index_buffer.hpp"

namespace linkgen {

// A run of node indices, as the samplers write them.
using NodeIndices = IndexBuffer;

// One share's edges: position j of rows and cols is the edge rows[j] -> cols[j].
struct EdgeBuffer {
    NodeIndices rows;
    NodeIndices cols;
};

}  // namespace linkgen
