#pragma once
// The one walk over perch folders. Every question of the kind "which perches…" (the listing,
// clean-up, doctor, the hook lookups, delivery) is a filter over what walk_in gives.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "state/perch_record.hpp"

namespace state::perches {

// One folder of the zibery folder, as found at the walk.
struct Perch {
    std::string name;              // the folder name, bytes as listed
    std::filesystem::path folder;  // <zibery>/<name>
    std::string text;              // the record's bytes when they could be read, else empty
    std::expected<state::perch_record::InfoJson, state::perch_record::RecordError> record;
    bool ready = false;  // the online marker "ready" exists
    // When the record was last written (Unix seconds), when that can be told.
    std::optional<std::int64_t> written;
    // The folder is a symbolic link: nothing is read through it, and no command acts on it.
    bool link = false;

    // Not a link, and the name is UTF-8 and a valid agent id: commands and paths can address
    // it.
    bool addressable() const;
    // The online rule (state::perch::is_online) on what the walk found.
    bool online() const;
};

// Every folder directly under `zibery`, sorted by name; other entries are left out. A link to a
// folder is listed as a link, with nothing read through it. Each record is read once
// (read_info_text: regular files of sane size only). The error names the
// folder when it cannot be listed, or read to its end. Never stops the program.
std::expected<std::vector<Perch>, std::string> walk_in(const std::filesystem::path& zibery);

// walk_in of the zibery folder. May stop the program: the folder is created when missing.
std::expected<std::vector<Perch>, std::string> walk();

// Every perch with a usable record and a UTF-8 folder name: (folder name, record), sorted by
// name; the reason when the zibery folder cannot be listed. May stop the program as walk does.
using Listed = std::vector<std::pair<std::string, state::perch_record::InfoJson>>;
std::expected<Listed, std::string> enumerate_perches();

}  // namespace state::perches
