/*
 * Gives under_wine a constant false, since no Wine runs here.
 */
#include "support/wine.hpp"

namespace testsupport {

bool under_wine() { return false; }

}  // namespace testsupport
