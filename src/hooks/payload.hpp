#pragma once
// Claude Code's hook payload: the JSON object a hook command gets on standard input. Every hook
// reads it through here, so all of them agree on what a payload says.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"

namespace hooks::payload {

class Payload {
  public:
    // Any text. One that is empty, not UTF-8, not JSON or not an object carries no key.
    static Payload parse(std::string_view text);

    // The text values of one step's `keys`, in the order asked; a missing key and null read as
    // absent. When one of the keys appears twice at the top level, or holds something other
    // than text or null, the step gets none of them: which value Claude Code meant cannot be
    // told. Keys the step does not ask for never matter, repeated or not.
    std::vector<std::optional<std::string>> texts(const std::vector<std::string_view>& keys) const;

    // True when `key` is present at the top level with a value other than null (repeated too).
    bool has(std::string_view key) const;

  private:
    std::optional<base::json::Value> object_;
    std::vector<std::string> repeated_;
};

// The values of `keys` in the payload text (Payload::parse, then texts).
std::vector<std::optional<std::string>> read_keys(std::string_view text,
                                                  const std::vector<std::string_view>& keys);

// The payload's session_id, when it is there and not empty.
struct SessionRef {
    std::optional<std::string> id;
    // Present but unusable (repeated, not text, a control character in it, or, where a Claude
    // session id is asked for, not of its 8-4-4-4-12 hexadecimal shape): why, for a report line.
    std::optional<std::string> refused;
};
// `claude_shape`: the id names a perch or a file, so only a Claude session id will do.
SessionRef session_ref(const Payload& payload, bool claude_shape = true);

// The perch of the session a hook runs in. The payload's session id decides; when no perch names
// it yet, the perch of the Claude Code process above takes it (Claude Code rotated its id).
// Without a usable id, the perch of the Claude Code process above. ZIB_SESSION_ID is never
// asked: Claude Code does not hand the session's environment lines to hooks, so a hook that sees
// the variable inherited it from another session (a `claude` run from that session's shell).
// Only a self perch with a valid id is returned.
std::optional<std::string> session_perch(const SessionRef& session);

}  // namespace hooks::payload
