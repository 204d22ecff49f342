// Orphan detection: not built yet. Until it is, the Self always counts as present, and a Self
// that goes away is noticed by its sign-off or by the psyche's ready file instead.
#include "live/wrapper/wrapper.hpp"

namespace live::wrapper {

bool WrapperState::check_orphan() { return false; }

}  // namespace live::wrapper
