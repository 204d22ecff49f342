#pragma once
// What main does before anything else: standard streams fit for this program, and the
// command line as UTF-8 words.
#include <string>
#include <vector>

namespace platform::startup {

// A write to a closed socket or pipe comes back as an error instead of ending the process
// (POSIX: SIGPIPE ignored). Standard input, output and error carry bytes unchanged (Windows:
// binary mode, no CR/LF translation and no end at Ctrl-Z). Standard error is unbuffered, as
// POSIX keeps it, wherever it leads.
void prepare_standard_streams();

// The program's arguments, the program name first, as UTF-8. POSIX: `argv` as given. Windows:
// the wide command line split by the system's rules, so every character survives whatever the
// console's code page; an unpaired surrogate becomes U+FFFD.
std::vector<std::string> arguments(int argc, char** argv);

}  // namespace platform::startup
