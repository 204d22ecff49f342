#pragma once
// Text a user pipes into a command (a message body, a note, an alarm's words) as this program
// keeps it: UTF-8 with LF line ends. Hook payloads and files are not console text: they are
// read as they are.
#include <string>

namespace platform::console_text {

// POSIX: the bytes as they are. Windows, where a console's text ends its lines with CR LF and
// cmd writes a pipe in the console's output code page: CR LF becomes LF, and bytes that are not
// UTF-8 are read in that code page (the OEM code page when there is no console), so what the
// user typed arrives whatever the console's settings.
std::string from_console(std::string bytes);

}  // namespace platform::console_text
