/*
 * Checks agent ids against a byte-set and length rule through one checker, validate_up_to, which
 * takes the limit as a parameter: validate_agent_id passes 64 and validate_live_agent_id passes
 * 57. A refusal carries the id and that limit, from which message picks its wording, and in the
 * Windows build a device-name flag. The report helpers print the first refusal to standard error
 * and answer false.
 */
#include "base/id_validate.hpp"

#include <fmt/format.h>

#include <cstdio>

namespace base::id_validate {

std::string InvalidAgentId::message() const {
    if (device)
        return fmt::format("invalid agent_id '{}': {} is a reserved device name on Windows", id,
                           id);
    // The limit tells which rule refused: 64 gives the plain text, 57 adds the note naming the
    // suffix; the doubled braces are fmt escapes, printing e.g. {1,57}.
    if (max_bytes == MAX_AGENT_ID_BYTES)
        return fmt::format("invalid agent_id '{}': must match [A-Za-z0-9_-]{{1,{}}}", id,
                           max_bytes);
    return fmt::format(
        "invalid agent_id '{}': must match [A-Za-z0-9_-]{{1,{}}} (a live agent's id leaves room "
        "for its psyche's \"{}\")",
        id, max_bytes, PSYCHE_SUFFIX);
}

namespace {

std::expected<void, InvalidAgentId> validate_up_to(std::string_view id, std::size_t max_bytes) {
    const auto refuse = [&] { return std::unexpected(InvalidAgentId{std::string(id), max_bytes}); };
    // Length is judged in bytes before any character, so an empty id, or one of 65 allowed bytes,
    // is refused without looking further.
    if (id.empty() || id.size() > max_bytes) return refuse();
    for (const char c : id) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                        (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!ok) return refuse();
    }
#ifdef _WIN32
    // Such a folder opens the device instead: refused before any path is made of it.
    if (is_windows_device_name(id))
        return std::unexpected(InvalidAgentId{std::string(id), max_bytes, true});
#endif
    return {};
}

char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

bool report(const std::expected<void, InvalidAgentId>& valid, const char* tag = nullptr) {
    if (valid) return true;
    if (tag)
        std::fprintf(stderr, "%s-INVALID: %s\n", tag, valid.error().message().c_str());
    else
        std::fprintf(stderr, "%s\n", valid.error().message().c_str());
    return false;
}

}  // namespace

bool is_windows_device_name(std::string_view name) {
    // Only the part before the first dot counts, and Windows ignores spaces before it.
    std::string_view stem = name.substr(0, name.find('.'));
    while (stem.ends_with(' ')) stem.remove_suffix(1);
    // For "aux .log" the stem "aux " is trimmed to "aux" and upper-cased to "AUX", a device name.
    std::string upper;
    for (const char c : stem) upper += ascii_upper(c);
    if (upper == "CON" || upper == "PRN" || upper == "AUX" || upper == "NUL") return true;
    if (!upper.starts_with("COM") && !upper.starts_with("LPT")) return false;
    const std::string_view digit = std::string_view(upper).substr(3);
    // "COM7" leaves the single digit "7"; "COM" leaves nothing and "COM10" leaves two ASCII bytes,
    // neither of them a superscript, so both are no device.
    if (digit.size() == 1) return digit[0] >= '0' && digit[0] <= '9';
    // Superscript one, two and three, in UTF-8.
    return digit == "\xC2\xB9" || digit == "\xC2\xB2" || digit == "\xC2\xB3";
}

std::expected<void, InvalidAgentId> validate_agent_id(std::string_view id) {
    return validate_up_to(id, MAX_AGENT_ID_BYTES);
}

std::expected<void, InvalidAgentId> validate_live_agent_id(std::string_view id) {
    return validate_up_to(id, MAX_LIVE_AGENT_ID_BYTES);
}

bool ids_valid_or_report(std::initializer_list<std::optional<std::string_view>> ids,
                         const char* tag) {
    // Absent ids are skipped, and the loop stops at the first invalid one, so at most one refusal
    // is printed.
    for (const auto& id : ids)
        if (id && !report(validate_agent_id(*id), tag)) return false;
    return true;
}

bool live_id_valid_or_report(std::string_view id) { return report(validate_live_agent_id(id)); }

}  // namespace base::id_validate
