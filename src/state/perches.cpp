/*
 * Lists the zibery folder once and turns each sub-folder into a Perch, recording whether it is a
 * link, whether its ready marker exists, and its record text, parsed record and write time. walk
 * binds walk_in to the zibery folder. enumerate_perches keeps only perches whose record parsed and
 * whose name is UTF-8. Perch's two questions take their inputs from the fields the walk filled.
 */
#include "state/perches.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>

#include "base/id_validate.hpp"
#include "base/utf8.hpp"
#include "platform/file_io.hpp"
#include "platform/folder.hpp"
#include "state/perch.hpp"
#include "state/perch_record.hpp"
#include "state/zibery.hpp"

namespace state::perches {
namespace fs = std::filesystem;

// A link is never addressable, even with a valid name; otherwise the name must pass both the UTF-8
// check and the agent id check.
bool Perch::addressable() const {
    return !link && base::utf8::valid(name) &&
           base::id_validate::validate_agent_id(name).has_value();
}

bool Perch::online() const {
    // The record goes in as a pointer, null when it failed to read or parse, so is_online still
    // gets the ready marker and the write time.
    return state::perch::is_online(ready, record ? &*record : nullptr, written);
}

std::expected<std::vector<Perch>, std::string> walk_in(const fs::path& zibery) {
    auto entries = platform::folder::list(zibery);
    if (!entries) return std::unexpected(std::move(entries.error()));
    std::vector<Perch> out;
    for (const auto& entry : *entries) {
        if (!entry.folder) continue;
        // Each perch starts with empty text, a default RecordError and no write time; a link keeps
        // these, since nothing is read through it.
        Perch perch{.name = entry.name.string(),
                    .folder = zibery / entry.name,
                    .text = {},
                    .record = std::unexpected(state::perch_record::RecordError{}),
                    .ready = false,
                    .written = std::nullopt,
                    .link = entry.link};
        if (perch.link) {
            out.push_back(std::move(perch));
            continue;
        }
        const state::zibery::PerchFiles files{perch.folder};
        perch.ready = platform::file_io::entry_exists(files.ready());
        // The modification time is taken only when the record text was read, so written stays
        // empty for a missing record; a failed read stores its error as the record.
        if (auto text = state::perch_record::read_info_text(files.info())) {
            perch.written = platform::file_io::mtime_epoch(files.info());
            perch.record = state::perch_record::info_from_text(*text);
            perch.text = std::move(*text);
        } else {
            perch.record = std::unexpected(std::move(text.error()));
        }
        out.push_back(std::move(perch));
    }
    // Sorting by byte-wise name makes the order independent of the order the folder listing
    // returned.
    std::sort(out.begin(), out.end(),
              [](const Perch& a, const Perch& b) { return a.name < b.name; });
    return out;
}

std::expected<std::vector<Perch>, std::string> walk() {
    return walk_in(state::zibery::zibery_dir());
}

std::expected<Listed, std::string> enumerate_perches() {
    Listed out;
    auto perches = walk();
    if (!perches) return std::unexpected(std::move(perches.error()));
    for (auto& perch : *perches)
        if (perch.record && base::utf8::valid(perch.name))
            out.emplace_back(std::move(perch.name), std::move(*perch.record));
    return out;
}

}  // namespace state::perches
