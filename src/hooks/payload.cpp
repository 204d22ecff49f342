/*
 * Parses a hook's JSON payload and reads string members from it, then turns its session_id into a
 * checked SessionRef and that into a perch id. A Payload keeps the top-level object and the list
 * of its repeated keys, and texts, has and session_ref all read from that one object.
 */
#include "hooks/payload.hpp"

#include <algorithm>

#include "base/id_validate.hpp"
#include "base/session_id.hpp"
#include "base/utf8.hpp"
#include "state/session_lookup.hpp"

namespace hooks::payload {
namespace {

bool has_control_char(std::string_view text) {
    for (const unsigned char c : text)
        if (c < 0x20 || c == 0x7f) return true;
    return false;
}

}  // namespace

Payload Payload::parse(std::string_view text) {
    Payload payload;
    // Empty, non-UTF-8, malformed or non-object input gives a Payload with no object: texts then
    // returns all empty slots and has returns false.
    if (text.empty() || !base::utf8::valid(text)) return payload;
    auto doc = base::json::parse_noting_repeats(text);
    if (!doc || !doc->value.is_object()) return payload;
    payload.object_ = std::move(doc->value);
    payload.repeated_ = std::move(doc->repeated_top_keys);
    return payload;
}

// This is all or nothing: a requested key that is repeated or holds a non-string blanks every
// slot, while a missing or null key leaves only its own slot empty.
std::vector<std::optional<std::string>> Payload::texts(
    const std::vector<std::string_view>& keys) const {
    std::vector<std::optional<std::string>> none(keys.size());
    if (!object_) return none;
    std::vector<std::optional<std::string>> values(keys.size());
    for (std::size_t i = 0; i < keys.size(); ++i) {
        if (std::find(repeated_.begin(), repeated_.end(), keys[i]) != repeated_.end()) return none;
        const auto* value = base::json::member(*object_, keys[i]);
        if (!value || value->is_null()) continue;
        if (!value->is_string()) return none;
        values[i] = value->get<std::string>();
    }
    return values;
}

// Reports a repeated or non-string member as present, which lets session_ref tell an unreadable
// session_id from an absent one.
bool Payload::has(std::string_view key) const {
    if (!object_) return false;
    const auto* value = base::json::member(*object_, key);
    return value && !value->is_null();
}

std::vector<std::optional<std::string>> read_keys(std::string_view text,
                                                  const std::vector<std::string_view>& keys) {
    return Payload::parse(text).texts(keys);
}

SessionRef session_ref(const Payload& payload, bool claude_shape) {
    const auto refuse = [](std::string why) {
        return SessionRef{.id = std::nullopt, .refused = std::move(why)};
    };
    auto sid = std::move(payload.texts({"session_id"})[0]);
    if (!sid) {
        // A session_id that is there but unreadable is worth a word.
        if (payload.has("session_id")) return refuse("session_id is repeated or not a string");
        return {};
    }
    // An empty session_id counts as no id at all, not as a refusal.
    if (sid->empty()) return {};
    if (has_control_char(*sid)) return refuse("session_id holds a control character");
    if (claude_shape && !base::session_id::is_session_id(*sid))
        return refuse("session_id is not a Claude session id");
    return {.id = std::move(sid), .refused = std::nullopt};
}

std::optional<std::string> session_perch(const SessionRef& session) {
    // Without an id, the perch is looked up through the parent process instead; either way, a
    // found id that fails agent-id validation gives nothing.
    auto perch = session.id ? state::session_lookup::find_perch_by_session(*session.id)
                            : state::session_lookup::find_perch_by_parent_pid();
    if (perch && !base::id_validate::validate_agent_id(*perch)) return std::nullopt;
    return perch;
}

}  // namespace hooks::payload
