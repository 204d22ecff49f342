#pragma once
// The agent registry, <zibery>/.registry: the loopback address and owning process of every
// perch that listens now. A hint only: a missing or unreadable row makes senders spool.
// Every call opens its own connection; none creates the zibery folder.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "state/db.hpp"

namespace state::registry {

namespace fs = std::filesystem;

using state::db::Connection;
using state::db::DbError;

// Opens (creating when missing) <zibery_dir>/.registry with WAL, the busy time-out and the
// agents table.
std::expected<Connection, DbError> open_registry(const fs::path& zibery_dir);

// Records `address` ("127.0.0.1:<port>") for `id` with this process's pid, its start token and
// the time now,
// replacing the id's row. Rows of other ids that name the same address are removed in the same
// transaction: a reused port must not receive a dead perch's mail.
std::expected<void, DbError> register_address(std::string_view id, std::string_view address,
                                              const fs::path& zibery_dir);

// The registered address of `id`; nothing when there is no row or on any failure.
std::optional<std::string> lookup_address(std::string_view id, const fs::path& zibery_dir);

// The registered pid of `id`; nothing when there is no row, the value is not in
// 0..4294967295, or on any failure.
std::optional<std::uint32_t> lookup_pid(std::string_view id, const fs::path& zibery_dir);

// Removes the row of `id`; removing a missing row succeeds.
std::expected<void, DbError> unregister(std::string_view id, const fs::path& zibery_dir);

// Removes the row of `id` only while it still names `pid`, so a newer listener's row survives
// the teardown (or the dead-process cleanup) of an older one.
std::expected<void, DbError> unregister_if_pid(std::string_view id, std::uint32_t pid,
                                               const fs::path& zibery_dir);

// One row of the registry; `pid` is nothing when the stored value is not a process id, and
// `pid_start` nothing when the row has none (written by an older build).
struct Row {
    std::string id;
    std::string address;
    std::optional<std::uint32_t> pid;
    std::optional<std::uint64_t> pid_start;
};

// The whole row of `id` (one lookup); nothing when there is none or on any failure.
std::optional<Row> lookup(std::string_view id, const fs::path& zibery_dir);

// Whether the process that registered `row` still runs: the very process its pid_start names,
// or, for a row of an older build, a running zib process with its pid.
bool registrant_lives(const Row& row);

// Every row, ordered by id. An absent registry file has no rows (and is not created).
std::expected<std::vector<Row>, DbError> list_rows(const fs::path& zibery_dir);

}  // namespace state::registry
