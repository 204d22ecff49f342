// The echo-commune cadence and its detached summariser: not built yet. Until they are,
// nothing is ever due and no summariser is started.
#include <fmt/format.h>

#include "live/wrapper/wrapper.hpp"

namespace live::wrapper {

void WrapperState::fire_echo_commune_if_due() {}

void WrapperState::fire_echo_commune_force(const std::string& prior_uuid, bool forward_to_self,
                                           const std::string& source) const {
    log(
        fmt::format("[FIRE-EC] summariser not available; request dropped prior_session={} "
                    "forward_to_self={} source={}",
                    prior_uuid, forward_to_self, source));
}

void WrapperState::fire_echo_commune_inner(const std::string&, bool, bool) const {}

}  // namespace live::wrapper
