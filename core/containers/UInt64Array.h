#pragma once
// UInt64Array: a growable array of 64-bit values (the router and capability
// elements of the WCCP sections); UIntArray is its 32-bit sibling.

#include "core/containers/GrowArray.h"

using UInt64Array = GrowArray<u64>;
