/*
 * Creates a new agent from another agent's stored context and then starts it. `run` checks things
 * in a fixed order: the period, then the ids and files (`refusal`), then the host program. Only
 * after all three pass does it copy the context files, so a refusal leaves nothing behind. Next it
 * claims the new id's perch. If another command took that perch after the first look, the copies
 * just made are deleted. `fork_files_only` does the same checks and copies without claiming a
 * perch or starting anything.
 */
#include "live/fork.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <filesystem>
#include <system_error>
#include <vector>

#include "base/id_validate.hpp"
#include "live/context.hpp"
#include "live/start.hpp"
#include "platform/file_io.hpp"
#include "state/perch.hpp"
#include "state/perch_record.hpp"
#include "state/zibery.hpp"

namespace live::fork {
namespace {

namespace fs = std::filesystem;

// Never replaces an existing file: the destination was checked free, and a file that appeared
// since belongs to someone else.
std::expected<void, std::string> copy_new(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    // With `copy_options::none`, an existing destination is an error. A false result that carries
    // no error code is also treated as "file exists", so a copy that did not happen never reads as
    // success.
    if (!fs::copy_file(from, to, fs::copy_options::none, ec) && !ec)
        ec = std::make_error_code(std::errc::file_exists);
    if (ec) return std::unexpected(ec.message());
    return {};
}

// The fork's refusals, the first problem found; nothing is written.
std::expected<void, std::string> refusal(std::string_view src, std::string_view new_id) {
    // The checks run from cheapest to costliest. The id checks touch no files, and the filesystem
    // looks come after them.
    if (auto v = base::id_validate::validate_agent_id(src); !v)
        return std::unexpected(fmt::format("INVALID_SRC:{} ({})", src, v.error().message()));
    // The new agent is started: its id must leave room for its psyche's.
    if (auto v = base::id_validate::validate_live_agent_id(new_id); !v)
        return std::unexpected(fmt::format("INVALID_NEW_ID:{} ({})", new_id, v.error().message()));
    if (src == new_id)
        return std::unexpected(fmt::format("INVALID_FORK:{} src and new_id must differ", src));
    if (platform::file_io::entry_exists(state::perch::files(new_id).info()))
        return std::unexpected(
            fmt::format("COLLISION:{} already has a perch (use a different new_id)", new_id));
    if (platform::file_io::entry_exists(live::context::context_file(new_id)) ||
        platform::file_io::entry_exists(live::context::memformat_file(new_id)))
        return std::unexpected(fmt::format(
            "COLLISION:{} already has context files in psyches/tracked/ (use a different new_id)",
            new_id));
    // Only the source's .md is required; its memformat companion is optional.
    if (!platform::file_io::entry_exists(live::context::context_file(src)))
        return std::unexpected(fmt::format(
            "NO_CONTEXT:{} (no {}.md in psyches/tracked/ — nothing to fork)", src, src));
    return {};
}

// The copies, returning the files made.
std::expected<std::vector<fs::path>, std::string> copy_context(std::string_view src,
                                                               std::string_view new_id) {
    const fs::path src_md = live::context::context_file(src);
    const fs::path new_md = live::context::context_file(new_id);
    const fs::path src_mem = live::context::memformat_file(src);
    const fs::path new_mem = live::context::memformat_file(new_id);
    // If this copy fails, nothing has been created yet, so there is nothing to undo.
    if (auto copied = copy_new(src_md, new_md); !copied)
        return std::unexpected(fmt::format("COPY_FAILED:{} -> {} ({})", src_md.string(),
                                           new_md.string(), copied.error()));
    std::vector<fs::path> made{new_md};
    // `made` lists only the files this fork actually created. A failed memformat copy is left out
    // of it, so the rollback in `run` never deletes a file it did not write.
    if (platform::file_io::entry_exists(src_mem)) {
        if (auto copied = copy_new(src_mem, new_mem); !copied)
            fmt::print(stderr, "[fork] memformat copy failed (non-fatal): {}\n", copied.error());
        else
            made.push_back(new_mem);
    }
    return made;
}

}  // namespace

std::expected<void, std::string> fork_files_only(std::string_view src, std::string_view new_id) {
    // The same refusals as `run`, but no period or host check and no perch claim.
    if (auto refused = refusal(src, new_id); !refused) return refused;
    if (auto copied = copy_context(src, new_id); !copied) return std::unexpected(copied.error());
    return {};
}

int run(std::string_view src, std::string_view new_id, std::optional<std::uint64_t> period) {
    // Refused before anything is copied.
    if (auto checked = live::start::checked_period(period); !checked) {
        fmt::print(stderr, "{}\n", checked.error());
        return 1;
    }
    if (auto refused = refusal(src, new_id); !refused) {
        fmt::print(stderr, "{}\n", refused.error());
        return 1;
    }
    if (auto host = live::start::host_program_found(); !host) {
        fmt::print(stderr, "{}\n", host.error());
        return 1;
    }
    const auto copied = copy_context(src, new_id);
    if (!copied) {
        fmt::print(stderr, "{}\n", copied.error());
        return 1;
    }
    // The perch is taken for the new agent only now, so that a refusal leaves nothing; taken
    // by another command since the first look (a spine's boot of the same id), the copies go.
    const std::string id(new_id);
    // The callback gets a perch record that already exists and returns the collision line. That
    // line becomes the claim's error.
    if (auto claimed = state::perch::claim(
            id, state::perch_record::PerchState::Live,
            [&](const state::perch_record::InfoJson&) -> std::optional<std::string> {
                return fmt::format("COLLISION:{} already has a perch (use a different new_id)",
                                   new_id);
            });
        !claimed) {
        // Removal errors are ignored here; the collision itself is what gets reported.
        for (const auto& file : *copied) {
            std::error_code ec;
            fs::remove(file, ec);
        }
        fmt::print(stderr, "{}\n", claimed.error());
        return 1;
    }
    fmt::print("Forked {} -> {}: context files copied\n", src, new_id);
    // The new agent starts with the same period, already checked above. Its exit status becomes
    // the fork's.
    return live::start::run_start(std::string(new_id), period);
}

}  // namespace live::fork
