// The FIRE_ECHO_COMMUNE_NOW and file-drop arms: not built yet. Until they are, both miss, so
// such a message reaches the psyche as an ordinary one and nothing is acted on.
#include "live/wrapper/arms.hpp"

#include "live/wrapper/wrapper.hpp"

namespace live::wrapper {

bool handle_fire_echo_commune_arm(const FireDispatcher&, std::string_view) { return false; }

FileDropOutcome handle_file_drop_arm(const FileDropDispatcher&, std::string_view) {
    return FileDropOutcome::Miss;
}

FileDropOutcome WrapperState::process_file_drop(const std::string&, const std::string&) const {
    return FileDropOutcome::Continue;
}

}  // namespace live::wrapper
