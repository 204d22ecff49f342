#pragma once
// The per-perch message spool: <base>/<perch id>/spool.db. Every call opens its own
// connection, so any number of processes share one spool through SQLite's locking.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/db.hpp"

namespace common::spool {

namespace fs = std::filesystem;

// The database layer is shared with the registry (common/db.hpp).
using db::Connection;
using db::DbError;

struct SpoolRow {
    std::int64_t id = 0;
    std::string from_id;
    std::string body;
    std::int64_t created_at = 0;
    bool operator==(const SpoolRow&) const = default;
};

// Inserts an ordinary row (deferred = 0), then writes the .has-messages marker.
std::expected<void, DbError> spool_message(std::string_view id, std::string_view from,
                                           std::string_view body, const fs::path& base);
// The same with deferred = 1: only the hooks' drain hands it out.
std::expected<void, DbError> spool_message_deferred(std::string_view id, std::string_view from,
                                                    std::string_view body, const fs::path& base);

// The drains select and mark in one immediate transaction and hand out only the rows whose
// mark they made, so overlapping drains of one spool never hand out a row twice; a failed
// mark or commit rolls back and hands out nothing.

// Hands out every waiting row with deferred = 0, oldest first, as rendered texts.
std::expected<std::vector<std::string>, DbError> drain_non_deferred(std::string_view id,
                                                                    const fs::path& base);
// Hands out every waiting row, deferred ones included.
std::expected<std::vector<std::string>, DbError> drain_all(std::string_view id,
                                                           const fs::path& base);
// Hands out the oldest waiting row, deferred or not.
std::expected<std::optional<std::string>, DbError> drain_one(std::string_view id,
                                                             const fs::path& base);
// Hands out the oldest waiting row with deferred = 0.
std::expected<std::optional<std::string>, DbError> drain_one_non_deferred(std::string_view id,
                                                                          const fs::path& base);
// Every waiting row, deferred included, oldest first; marks nothing.
std::expected<std::vector<SpoolRow>, DbError> peek_all(std::string_view id, const fs::path& base);
// Marks the listed rows delivered in one immediate transaction (all or none). An empty list
// succeeds without opening the spool.
std::expected<void, DbError> mark_delivered(std::string_view id,
                                            const std::vector<std::int64_t>& row_ids,
                                            const fs::path& base);
// Waiting, unexpired rows, deferred included / non-deferred only. Deletes nothing.
std::expected<std::int64_t, DbError> pending_count(std::string_view id, const fs::path& base);
std::expected<std::int64_t, DbError> pending_count_non_deferred(std::string_view id,
                                                                const fs::path& base);

// Refuses an id that is not a single folder name. Creates the perch folder when missing,
// opens spool.db, applies WAL, the busy time-out and the schema with its migrations.
std::expected<Connection, DbError> open_spool(std::string_view id, const fs::path& base);
// Deletes every expired row.
std::expected<void, DbError> purge_expired(const Connection& conn);
// Whole Unix seconds now; throws Stop "System clock before UNIX epoch" before 1970.
std::int64_t now_epoch();
// Writes the empty .has-messages marker in the perch folder; failures ignored.
void touch_has_messages(std::string_view id);

// The text a drain hands out for a row: the body, or "__REPLY_TO__:<from>\n<body>".
std::string render_row(std::string_view from_id, std::string_view body);

}  // namespace common::spool
