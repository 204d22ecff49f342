#pragma once
// One-shot timed reminders of a Self: the `new-alarm` command and its body grammar. The time
// grammar lives in new_alarm_time.hpp, the alarm file and the poll's firing in
// new_alarm_store.hpp.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/new_alarm_store.hpp"
#include "cmd/new_alarm_time.hpp"

namespace cmd::new_alarm {

namespace fs = std::filesystem;

// The reminder body: the positional words joined by one space when they hold more than white
// space, else the message file (trailing CR/LF stripped), else standard input read from
// `stdin_fd` to its end (the same stripping). Errors are the "NEW-ALARM-INVALID: " texts.
std::expected<std::string, std::string> resolve_body(const std::vector<std::string>& message,
                                                     const std::optional<fs::path>& message_file,
                                                     int stdin_fd);
std::expected<std::string, std::string> resolve_body(const std::vector<std::string>& message,
                                                     const std::optional<fs::path>& message_file);

// True when the text looks like a path that an MSYS-style shell made out of a message
// ("/usr/...", "C:/Program Files/Git/...", ...).
bool is_msys_mangled(std::string_view text);

// The `new-alarm` command: adds one entry to the Self's alarm file, refusing (and keeping) a
// file it cannot read as alarms. Prints one confirmation line on standard output and returns
// 0, or prints the error on standard error and returns 1.
int run(const std::string& self_id, const std::string& time_spec,
        const std::optional<fs::path>& message_file, const std::vector<std::string>& message);
// The same with standard input read from `stdin_fd`.
int run(const std::string& self_id, const std::string& time_spec,
        const std::optional<fs::path>& message_file, const std::vector<std::string>& message,
        int stdin_fd);

}  // namespace cmd::new_alarm
