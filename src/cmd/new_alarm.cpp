/*
 * Implements the new-alarm command. It checks the Self id, parses the time spec, then takes the
 * body from the words, else a message file, else standard input. It then appends one entry to the
 * Self's alarm file while holding a lock taken beside that file, and prints a confirmation. Only a
 * body that came from the words is checked for shell path conversion and UTF-8. Each failure
 * prints one line on standard error and returns 1.
 */
#include "cmd/new_alarm.hpp"

#include <fmt/format.h>

#include <cstdio>

#include "base/ascii.hpp"
#include "base/id_validate.hpp"
#include "base/time.hpp"
#include "base/utf8.hpp"
#include "platform/console_text.hpp"
#include "platform/file_io.hpp"
#include "platform/file_lock.hpp"
#include "platform/local_time.hpp"
#include "platform/this_process.hpp"
#include "state/zibery.hpp"

namespace cmd::new_alarm {

namespace {

// The file case and the standard input case share this text, so both report bad encoding in the
// same words.
constexpr std::string_view kNotUtf8 = "stream did not contain valid UTF-8";

// The six ASCII white-space characters, tested directly so the result never depends on the locale.
bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::string_view trim_start(std::string_view s) {
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    return s;
}

bool blank(std::string_view s) {
    for (char c : s)
        if (!is_space(c)) return false;
    return true;
}

// The positional words joined by one space, when they hold more than white space.
std::optional<std::string> words_text(const std::vector<std::string>& message) {
    std::string joined;
    for (std::size_t i = 0; i < message.size(); ++i) {
        if (i) joined += ' ';
        joined += message[i];
    }
    if (blank(joined)) return std::nullopt;
    return joined;
}

void strip_trailing_newlines(std::string& s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
}

// How far ahead an alarm is, for the confirmation: "45s", "30m", "1h30m", "2d3h".
std::string ahead_text(std::int64_t secs) {
    if (secs < 60) return fmt::format("{}s", secs);
    // Whole minutes, rounded: the second that ticks between parsing and printing is noise.
    std::int64_t mins = secs / 60 + (secs % 60 >= 30 ? 1 : 0);
    const std::int64_t days = mins / 1440;
    mins %= 1440;
    const std::int64_t hours = mins / 60;
    mins %= 60;
    std::string out;
    if (days) out += fmt::format("{}d", days);
    if (hours) out += fmt::format("{}h", hours);
    // Minutes are printed when nonzero or when nothing came before them. So 86400 s prints "1d",
    // and 60 s prints "1m".
    if (mins || out.empty()) out += fmt::format("{}m", mins);
    return out;
}

}  // namespace

std::expected<std::string, std::string> resolve_body(const std::vector<std::string>& message,
                                                     const std::optional<fs::path>& message_file,
                                                     int stdin_fd) {
    // Words win even when a message file is also given; words that are empty or all white space
    // fall through to the file.
    if (auto words = words_text(message)) return std::move(*words);

    if (message_file) {
        const std::string shown = message_file->string();
        auto text = platform::file_io::read_file(*message_file);
        if (!text)
            return std::unexpected(fmt::format("NEW-ALARM-INVALID: cannot read message file {}: {}",
                                               shown, text.error()));
        if (!base::utf8::valid(*text))
            return std::unexpected(
                fmt::format("NEW-ALARM-INVALID: cannot read message file {}: {}", shown, kNotUtf8));
        // Only CR and LF are stripped, and only from the end. A file holding nothing but line ends
        // becomes empty and is refused.
        strip_trailing_newlines(*text);
        if (text->empty())
            return std::unexpected(
                fmt::format("NEW-ALARM-INVALID: message file {} is empty", shown));
        return std::move(*text);
    }

    // Reached only when the words are blank and no message file was named. Console text is
    // converted before the UTF-8 check so that the check sees the converted bytes.
    auto text = platform::file_io::read_fd(stdin_fd);
    if (!text)
        return std::unexpected(
            fmt::format("NEW-ALARM-INVALID: stdin read failed: {}", text.error()));
    text = platform::console_text::from_console(std::move(*text));
    if (!base::utf8::valid(*text))
        return std::unexpected(fmt::format("NEW-ALARM-INVALID: stdin read failed: {}", kNotUtf8));
    strip_trailing_newlines(*text);
    if (text->empty())
        return std::unexpected(std::string(
            "NEW-ALARM-INVALID: no message body. Provide positional args, --message-file <path>, "
            "or pipe on stdin."));
    return std::move(*text);
}

std::expected<std::string, std::string> resolve_body(const std::vector<std::string>& message,
                                                     const std::optional<fs::path>& message_file) {
    return resolve_body(message, message_file, platform::this_process::kStdinFd);
}

// Leading white space is ignored. A drive letter, colon and slash count as mangled when followed
// by the Git install folder, or by text holding one of the fragments in any letter case. Texts
// starting with one of the Unix-style prefixes count too. Example: "/usr/bin/x" and "c:/x/CLAUDE"
// are both true.
bool is_msys_mangled(std::string_view text) {
    const std::string_view s = trim_start(text);
    const auto ascii_letter = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    };
    if (s.size() >= 3 && ascii_letter(s[0]) && s[1] == ':' && s[2] == '/') {
        const std::string_view rest = s.substr(3);
        if (rest.starts_with("Program Files/Git/")) return true;
        const std::string lower = base::ascii::lower(rest);
        for (const std::string_view fragment : {"qrt-", "/kvr:", "/claude"})
            if (lower.find(fragment) != std::string::npos) return true;
    }
    for (const std::string_view prefix : {"/usr/", "/mingw64/", "/mingw32/", "/c/", "/d/"})
        if (s.starts_with(prefix)) return true;
    return false;
}

int run(const std::string& self_id, const std::string& time_spec,
        const std::optional<fs::path>& message_file, const std::vector<std::string>& message,
        int stdin_fd) {
    const auto fail = [](const std::string& text) {
        fmt::print(stderr, "{}\n", text);
        return 1;
    };
    if (auto valid = base::id_validate::validate_agent_id(self_id); !valid)
        return fail("NEW-ALARM-INVALID: " + valid.error().message());

    // Read before parsing the time spec, so the "in ..." distance is measured from when the
    // command was asked.
    const std::int64_t asked_at = base::time::now_epoch_secs_or_stop();
    const auto epoch = parse_time_spec(time_spec);
    if (!epoch) return fail("NEW-ALARM-INVALID: " + epoch.error());

    const auto body = resolve_body(message, message_file, stdin_fd);
    if (!body) return fail(body.error());
    // Only the words pass through the shell's path conversion; a file or stdin arrives as
    // written.
    if (words_text(message)) {
        if (is_msys_mangled(*body))
            return fail(fmt::format(
                "NEW-ALARM-INVALID: the message '{}' looks like a path that the shell made out of "
                "your words; pass the message with --message-file <path> or on stdin instead",
                *body));
        if (!base::utf8::valid(*body))
            return fail("NEW-ALARM-INVALID: the message is not valid UTF-8");
    }

    const fs::path path = state::zibery::alarm_file(self_id);
    const auto lock = platform::file_lock::FileLock::beside(path);
    if (!lock)
        return fail(fmt::format("NEW-ALARM-ERROR: cannot lock alarm file {}: {}", path.string(),
                                lock.error()));
    // A file that cannot be read as alarms may still hold them: replacing it would lose them.
    auto entries = load_for_update(path);
    if (!entries)
        return fail(
            fmt::format("NEW-ALARM-ERROR: cannot read alarm file {}: {}; it was left as "
                        "it is",
                        path.string(), entries.error()));
    // The new entry goes after the loaded ones. Entries already in the file are written back as
    // they were loaded.
    entries->push_back(AlarmEntry{*epoch, *body});
    if (const auto written = try_write_back(path, *entries); !written)
        return fail(fmt::format("NEW-ALARM-ERROR: cannot write alarm file {}: {}", path.string(),
                                written.error()));

    // A due time equal to or before asked_at is reported as already due rather than with a zero or
    // negative distance.
    const std::string ahead = *epoch > asked_at
                                  ? fmt::format("in {}", ahead_text(*epoch - asked_at))
                                  : std::string("already due; fires at the next poll");
    // When local formatting fails, the raw epoch seconds are shown instead.
    fmt::print(
        "NEW-ALARM-SET: {} due {} ({})\n", self_id,
        platform::local_time::format_local_iso_offset(*epoch).value_or(std::to_string(*epoch)),
        ahead);
    // The status comes from finish_stdout rather than a fixed 0, so the confirmation's output step
    // decides what is returned.
    return platform::file_io::finish_stdout(0);
}

int run(const std::string& self_id, const std::string& time_spec,
        const std::optional<fs::path>& message_file, const std::vector<std::string>& message) {
    return run(self_id, time_spec, message_file, message, platform::this_process::kStdinFd);
}

}  // namespace cmd::new_alarm
