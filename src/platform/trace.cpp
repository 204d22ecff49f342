/*
 * Tracing is on when KVR_TRACE is present and differs from exactly "0".
 */
#include "platform/trace.hpp"

#include "platform/env.hpp"
#include "platform/env_names.hpp"

namespace platform::trace {

bool enabled() {
    const auto value = platform::env::get(platform::env_name::KVR_TRACE);
    return value && *value != "0";
}

}  // namespace platform::trace
