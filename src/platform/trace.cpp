#include "platform/trace.hpp"

#include "platform/env.hpp"

namespace platform::trace {

bool enabled() {
    const auto value = platform::env::get("KVR_TRACE");
    return value && *value != "0";
}

}  // namespace platform::trace
