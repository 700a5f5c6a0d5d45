#pragma once

// Every model, one line each: the list both modules bind, in this order.

#include "models/dd2.hpp"
#include "models/dd2_block.hpp"
#include "models/dd2_block_pre.hpp"
#include "models/dd3.hpp"
#include "models/er.hpp"
#include "models/model_declaration.hpp"
#include "models/sbm.hpp"

namespace linkgen {

using Models = ModelList<Er, Sbm, Dd2, Dd3, Dd2BlockPre, Dd2Block>;

}  // namespace linkgen
