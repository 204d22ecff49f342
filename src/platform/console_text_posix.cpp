/*
 * On POSIX, console text already is what the program keeps, so it is returned untouched.
 */
#include "platform/console_text.hpp"

namespace platform::console_text {

std::string from_console(std::string bytes) { return bytes; }

}  // namespace platform::console_text
