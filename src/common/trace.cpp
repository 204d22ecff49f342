/*
 * Tracing is on when KVR_TRACE holds anything but "0".
 */
#include "common/trace.hpp"

#include "common/env.hpp"

namespace common::trace {

bool enabled() {
    const auto value = env::get("KVR_TRACE");
    return value && *value != "0";
}

}  // namespace common::trace
