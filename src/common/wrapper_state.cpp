/*
 * Stores the wrapper's handoff state (session uuid, generation and last fresh-launch epoch) as a
 * small JSON file. to_text and from_text convert between the state and text. write_atomic writes
 * through a temporary file that is renamed over the target. load_and_delete reads the state back
 * and then removes the file.
 */
#include "common/wrapper_state.hpp"

#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <set>
#include <vector>

#include "common/file_io.hpp"
#include "common/utf8.hpp"

namespace common::wrapper_state {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

std::string to_text(const WrapperHandoffState& state) {
    Json j;
    j["session_uuid"] = state.session_uuid;
    j["gen"] = state.gen;
    j["last_fresh_launch_epoch"] = state.last_fresh_launch_epoch;
    // Invalid UTF-8 in the uuid is replaced, so dump does not throw.
    return j.dump(2, ' ', false, Json::error_handler_t::replace);
}

std::optional<WrapperHandoffState> from_text(std::string_view text) {
    // A key given twice makes the file malformed: a reader must not silently pick one.
    bool duplicate = false;
    // There is one key set for each object still open, so a key counts as repeated only within the
    // same object, not across nested or sibling objects.
    std::vector<std::set<std::string>> open_objects;
    auto callback = [&](int, Json::parse_event_t event, Json& parsed) {
        if (event == Json::parse_event_t::object_start) {
            open_objects.emplace_back();
        } else if (event == Json::parse_event_t::object_end) {
            if (!open_objects.empty()) open_objects.pop_back();
        } else if (event == Json::parse_event_t::key && !open_objects.empty()) {
            if (!open_objects.back().insert(parsed.get<std::string>()).second) duplicate = true;
        }
        return true;
    };
    // With exceptions turned off, malformed text yields a discarded value instead of throwing.
    const Json j = Json::parse(text, callback, false);
    if (duplicate || j.is_discarded() || !j.is_object()) return std::nullopt;
    const auto uuid = j.find("session_uuid");
    const auto gen = j.find("gen");
    const auto epoch = j.find("last_fresh_launch_epoch");
    if (uuid == j.end() || gen == j.end() || epoch == j.end()) return std::nullopt;
    if (!uuid->is_string() || !gen->is_number_integer() || !epoch->is_number_integer())
        return std::nullopt;
    WrapperHandoffState state;
    state.session_uuid = uuid->get<std::string>();
    // gen must be a non-negative integer that fits in 32 bits, so 4294967296 is rejected.
    if (gen->is_number_unsigned()) {
        const auto g = gen->get<std::uint64_t>();
        if (g > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
        state.gen = static_cast<std::uint32_t>(g);
    } else {
        return std::nullopt;  // a negative generation
    }
    // A negative epoch is accepted, but an unsigned one above the int64 range is rejected.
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
    fs::path tmp = path;
    // For state.json this gives state.json.tmp in the same folder, so the rename stays within one
    // filesystem.
    tmp.replace_extension("json.tmp");
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        if (!out) return std::unexpected("cannot create " + tmp.string());
        out << to_text(state);
        out.close();
        if (!out) return std::unexpected("cannot write " + tmp.string());
    }
    std::error_code ec;
    fs::rename(tmp, path, ec);
    if (ec) return std::unexpected(ec.message());
    return {};
}

std::optional<WrapperHandoffState> load_and_delete(const fs::path& path) {
    const auto text = file_io::read_file(path);
    // An unreadable or non-UTF-8 file is left in place; once it has been read as UTF-8, the file
    // is removed whether it parses or not.
    if (!text || !utf8::valid(*text)) return std::nullopt;
    auto state = from_text(*text);
    std::error_code ec;
    fs::remove(path, ec);
    return state;
}

}  // namespace common::wrapper_state
