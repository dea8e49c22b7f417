// The simulator holds its key material in the one wiping byte type.
#pragma once

#include "common/Secret.h"

namespace QuorSim {

using Quor::Secret;
using Quor::WipingAllocator;

}  // namespace QuorSim
