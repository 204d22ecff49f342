/*
 * Writes the hand-off state as indented JSON and reads it back strictly. Reading rejects a missing
 * or mistyped key, a repeated top-level key, or an epoch outside the signed 64-bit range.
 * write_atomic passes to_text's text to the platform's atomic writer. load_and_delete reads at
 * most 64 KiB from a regular file without following links, requires valid UTF-8, parses it, and
 * then removes the file whether or not parsing succeeded.
 */
#include "state/wrapper_state.hpp"

#include <limits>

#include "base/json.hpp"
#include "base/utf8.hpp"
#include "platform/file_io.hpp"

namespace state::wrapper_state {

namespace fs = std::filesystem;

std::string to_text(const WrapperHandoffState& state) {
    base::json::Value j;
    j["session_uuid"] = state.session_uuid;
    j["gen"] = state.gen;
    j["last_fresh_launch_epoch"] = state.last_fresh_launch_epoch;
    return base::json::dump_indented(j);
}

std::optional<WrapperHandoffState> from_text(std::string_view text) {
    // A key given twice makes the file malformed: a reader must not silently pick one.
    const auto j = base::json::parse_strict(text, base::json::UniqueKeys::Top);
    if (!j || !j->is_object()) return std::nullopt;
    const auto* uuid = base::json::member(*j, "session_uuid");
    const auto* gen = base::json::member(*j, "gen");
    const auto* epoch = base::json::member(*j, "last_fresh_launch_epoch");
    if (!uuid || !gen || !epoch || !uuid->is_string()) return std::nullopt;
    const auto gen_value = base::json::as_u32(*gen);
    if (!gen_value || !epoch->is_number_integer()) return std::nullopt;
    WrapperHandoffState state;
    state.session_uuid = uuid->get<std::string>();
    state.gen = *gen_value;
    // A JSON integer may be held as unsigned. One above the largest int64_t, such as
    // 9223372036854775808, is rejected rather than narrowed into the signed field.
    if (epoch->is_number_unsigned()) {
        const auto e = epoch->get<std::uint64_t>();
        if (e > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return std::nullopt;
        state.last_fresh_launch_epoch = static_cast<std::int64_t>(e);
    } else {
        state.last_fresh_launch_epoch = epoch->get<std::int64_t>();
    }
    return state;
}

std::expected<void, std::string> write_atomic(const fs::path& path,
                                              const WrapperHandoffState& state) {
    return platform::file_io::atomic_write_string(path, to_text(state));
}

std::optional<WrapperHandoffState> load_and_delete(const fs::path& path) {
    // A hand-off record is a few dozen bytes; a link or a FIFO in its place is no record.
    constexpr std::size_t kMaxBytes = 64 * 1024;
    const auto text =
        platform::file_io::read_regular_file(path, kMaxBytes, platform::file_io::Links::Refuse);
    if (!text || !base::utf8::valid(*text)) return std::nullopt;
    auto state = from_text(*text);
    // Removal happens after parsing, whatever its result, so a malformed record is not met again.
    // Its error is ignored. A failed read or invalid UTF-8 returns earlier and leaves the file in
    // place.
    std::error_code ec;
    fs::remove(path, ec);
    return state;
}

}  // namespace state::wrapper_state
