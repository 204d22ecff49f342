#pragma once
// Sign-off: the psyche is told to take its leave (one init_signoff envelope) and the Self's
// perch goes offline.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace live::signoff {

struct SignoffOutcome {
    bool signed_off = false;  // true on every return: the perch was soft-stopped
    bool has_psyche = false;  // the argument: whether a psyche was to be told
};

// Sends the envelope to the online psyche (when `has_psyche`) and writes the Self's commune
// cursor, then takes the Self's perch offline. Errors: the envelope reached neither the
// psyche's listener nor its spool (then nothing else is done), or the Self's perch could not
// be taken offline. Builds paths from `self_id`: validate it first.
std::expected<SignoffOutcome, std::string> signoff_result(
    std::string_view self_id, bool has_psyche, const std::optional<std::string>& message);

// The truth value of a has_psyche word: true/yes/1/on or false/no/0/off, any letter case;
// absent counts as true (a live agent has a psyche). Nothing for any other word.
std::optional<bool> parse_has_psyche(const std::optional<std::string>& text);

// The `live signoff` command, and the older `signoff` and `stash` (no message). Returns the
// exit status.
int run(const std::string& id, const std::optional<std::string>& has_psyche,
        const std::optional<std::string>& message);

}  // namespace live::signoff
