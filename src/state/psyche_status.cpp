/*
 * Reads and writes one agent's psyche status as a small JSON file in the status folder, named
 * after the agent id. parse checks the document strictly and fills the three fields, and to_json
 * writes them back. read_psyche_status turns every failure into nothing, while write_psyche_status
 * replaces the file through an atomic write.
 */
#include "state/psyche_status.hpp"

#include <fmt/format.h>

#include "base/json.hpp"
#include "base/path_text.hpp"
#include "base/utf8.hpp"
#include "platform/file_io.hpp"
#include "state/zibery.hpp"

namespace state::psyche_status {

std::expected<PsycheStatus, std::string> PsycheStatus::parse(std::string_view json) {
    // UniqueKeys::Top makes a repeated top-level key an error instead of letting one of the values
    // win.
    auto doc = base::json::parse_strict(json, base::json::UniqueKeys::Top);
    if (!doc) return std::unexpected(doc.error());
    if (!doc->is_object()) return std::unexpected(std::string("expected a JSON object"));
    PsycheStatus status;
    const auto* gen = base::json::member(*doc, "generation");
    if (!gen) return std::unexpected(base::json::missing_field("generation"));
    // as_u32 gives nothing for a value outside the uint32 range, e.g. -1 or 4294967296, and that
    // becomes a wrong-type error.
    const auto value = base::json::as_u32(*gen);
    if (!value)
        return std::unexpected(
            base::json::wrong_type("generation", "an integer from 0 to 4294967295"));
    status.generation = *value;
    auto name = base::json::required_text(*doc, "session_name");
    if (!name) return std::unexpected(name.error());
    auto last = base::json::required_text(*doc, "last_started");
    if (!last) return std::unexpected(last.error());
    status.session_name = std::move(*name);
    status.last_started = std::move(*last);
    return status;
}

std::string PsycheStatus::to_json() const {
    base::json::Value doc;
    doc["generation"] = generation;
    doc["session_name"] = session_name;
    doc["last_started"] = last_started;
    return base::json::dump_indented(doc);
}

namespace {

// A status record is a few hundred bytes.
constexpr std::size_t kMaxStatusBytes = 64 * 1024;

}  // namespace

fs::path psyche_status_path(std::string_view self_id) {
    // The id is formatted into "<id>.json" and converted from UTF-8, e.g. id a1 gives
    // status/a1.json; the id is not validated here.
    return state::zibery::status_dir() /
           base::path_text::from_utf8(fmt::format("{}.json", self_id));
}

std::optional<PsycheStatus> read_psyche_status(std::string_view self_id) {
    const auto text = platform::file_io::read_regular_file(
        psyche_status_path(self_id), kMaxStatusBytes, platform::file_io::Links::Refuse);
    // Links are refused and reads are capped at 64 KiB; text that is not UTF-8 is dropped before
    // parsing.
    if (!text || !base::utf8::valid(*text)) return std::nullopt;
    auto status = PsycheStatus::parse(*text);
    if (!status) return std::nullopt;
    return *status;
}

std::expected<void, std::string> write_psyche_status(std::string_view self_id,
                                                     const PsycheStatus& status) {
    return platform::file_io::atomic_write_string(psyche_status_path(self_id), status.to_json());
}
}  // namespace state::psyche_status
