// Stands in for the Claude Code host: runs its arguments as children sharing its standard
// streams and waits for each, so a process started under it finds an ancestor whose name
// starts with "claude", and several commands can run under one such ancestor, as a session's
// tool calls do:
//   claude_host PROGRAM [ARGS...] [";" PROGRAM [ARGS...]]...
// Each command runs after the one before has ended, whatever its status; the status is the
// last command's (128 + the signal for one ended by a signal), 127 when one could not start.
#include <cstdio>
#include <string>
#include <vector>

#include "platform/handoff.hpp"
#include "platform/startup.hpp"

int main(int argc, char** argv) {
    platform::startup::prepare_standard_streams();
    const std::vector<std::string> words = platform::startup::arguments(argc, argv);
    if (words.size() < 2) {
        std::fprintf(stderr, "usage: claude_host PROGRAM [ARGS...] [\";\" PROGRAM [ARGS...]]...\n");
        return 2;
    }
    int status = 0;
    auto begin = words.begin() + 1;
    while (begin != words.end()) {
        auto end = begin;
        while (end != words.end() && *end != ";") ++end;
        if (end != begin) {
            const auto code = platform::handoff::spawn_and_wait_inherit_stdio(
                *begin, std::vector<std::string>(begin + 1, end), {});
            if (!code) {
                std::fprintf(stderr, "claude_host: %s: %s\n", begin->c_str(), code.error().c_str());
                return 127;
            }
            status = *code;
        }
        begin = end == words.end() ? end : end + 1;
    }
    return status;
}
