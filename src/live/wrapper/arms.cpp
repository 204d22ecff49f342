// The FIRE_ECHO_COMMUNE_NOW and file-drop arms: not built yet. Until they are, both miss, so
// such a message reaches the psyche as an ordinary one and nothing is acted on.
#include "live/wrapper/arms.hpp"

#include "live/wrapper/wrapper.hpp"

namespace live::wrapper {

bool handle_fire_echo_commune_arm(const FireDispatcher&, std::string_view) { return false; }

}  // namespace live::wrapper
