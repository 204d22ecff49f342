#include "cmd/perch_commands.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "base/exit_status.hpp"
#include "base/id_validate.hpp"
#include "base/path_text.hpp"
#include "base/table.hpp"
#include "base/time.hpp"
#include "base/utf8.hpp"
#include "messaging/delivery.hpp"
#include "platform/env.hpp"
#include "platform/env_names.hpp"
#include "platform/file_io.hpp"
#include "platform/local_time.hpp"
#include "platform/process.hpp"
#include "state/db.hpp"
#include "state/drop_files.hpp"
#include "state/perch.hpp"
#include "state/perch_record.hpp"
#include "state/perches.hpp"
#include "state/registry.hpp"
#include "state/repo_history.hpp"
#include "state/session_lookup.hpp"
#include "state/spool.hpp"
#include "state/zibery.hpp"

namespace cmd::perch {
namespace fs = std::filesystem;
using state::perch_record::InfoJson;

namespace {

using state::perches::Perch;

// Perches with a usable record whose folder name is a valid id (anything else cannot be
// addressed), sorted by id; the reason when the zibery folder cannot be listed.
std::expected<std::vector<Perch>, std::string> addressable_perches() {
    auto perches = state::perches::walk();
    if (!perches) return perches;
    std::erase_if(*perches, [](const Perch& p) { return !p.record || !p.addressable(); });
    return perches;
}

struct Row {
    std::string id, state, online, age, cwd;
};

// The messages waiting in the spool of a perch folder that has no record: mail for an id no
// perch has (a misspelt one, or one not set up yet), which no listing of perches shows. Nothing
// when none wait or the spool cannot be read.
std::optional<std::int64_t> waiting_without_record(const Perch& perch) {
    if (perch.record || perch.record.error().kind != state::perch_record::RecordError::Missing ||
        !perch.addressable())
        return std::nullopt;
    const auto waiting = state::spool::pending_count_in(state::perch::Files{perch.folder}.spool());
    if (!waiting || *waiting <= 0) return std::nullopt;
    return *waiting;
}

// Record texts come from files anyone can write: the table escapes them (base::table).
Row make_row(const Perch& perch, bool online, std::int64_t now) {
    const InfoJson& record = *perch.record;
    const auto started = platform::local_time::parse_timestamp(record.started);
    return Row{perch.name, std::string(state::perch_record::json_name(record.state)),
               online ? "online" : "offline",
               started ? base::time::relative_time(*started, now) : "-", record.cwd.value_or("-")};
}

void print_rows(const std::vector<Row>& rows) {
    std::vector<std::vector<std::string>> cells;
    for (const auto& r : rows) cells.push_back({r.id, r.state, r.online, r.age, r.cwd});
    fmt::print("{}", base::table::render(cells));
}

void print_error(const std::string& message) {
    std::fflush(stdout);
    fmt::print(stderr, "{}\n", message);
}

// Takes one perch offline; ends its process only while the recorded pid still names the poll
// that wrote the record, so that a pid now held by someone else's process is left alone. The
// error says why the perch may still read as online.
std::expected<void, std::string> stop_one(const std::string& id) {
    const fs::path folder = state::perch::files(id).folder;
    auto offline = state::perch::take_offline(folder);
    (void)state::perch::stop_poll(folder, id);
    return offline;
}

// "Stopped <id>", or what kept it from stopping on standard error; false for the latter.
bool report_stop(const std::string& id) {
    if (const auto stopped = stop_one(id); !stopped) {
        print_error(fmt::format("Could not stop {}: {}", id, stopped.error()));
        return false;
    }
    fmt::print("Stopped {}\n", id);
    return true;
}

// The Self of a working perch: the id before its last "-w".
std::optional<std::string_view> self_of(std::string_view id) {
    const auto pos = id.rfind("-w");
    if (pos == std::string_view::npos || pos == 0) return std::nullopt;
    return id.substr(0, pos);
}

}  // namespace

// True when the record names one of the repository names.
bool in_history(const InfoJson& record, const std::vector<std::string>& names) {
    return std::ranges::any_of(record.project_history, [&](const std::string& known) {
        return std::ranges::find(names, known) != names.end();
    });
}

int run_list(bool all, bool offline, bool here) {
    const auto mode = state::perch_record::ListMode::from_flags(all, offline);
    std::vector<std::string> repo_names;
    if (here) repo_names = state::repo_history::derive_current_repo_names();

    const std::int64_t now = base::time::now_epoch_secs();
    std::vector<Row> rows;
    // With --all, mail that waits for an id no perch has: a misspelt target stays in sight.
    std::vector<std::pair<std::string, std::int64_t>> unclaimed;
    const auto walked = state::perches::walk();
    if (!walked) {
        print_error(walked.error());
        return 1;
    }
    for (const auto& perch : *walked) {
        if (!perch.record) {
            if (mode.value != state::perch_record::ListMode::All || here) continue;
            if (const auto waiting = waiting_without_record(perch))
                unclaimed.emplace_back(perch.name, *waiting);
            continue;
        }
        if (!perch.addressable()) continue;
        const bool online = perch.online();
        if (online ? !mode.shows_online() : !mode.shows_offline()) continue;
        if (here && !in_history(*perch.record, repo_names)) continue;
        rows.push_back(make_row(perch, online, now));
    }
    if (rows.empty()) {
        const char* what = mode.value == state::perch_record::ListMode::All ? "No perches"
                           : mode.value == state::perch_record::ListMode::Offline
                               ? "No offline perches"
                               : "No online perches";
        fmt::print("{}{}.\n", what, here ? " for this repository" : "");
    } else {
        print_rows(rows);
    }
    for (const auto& [id, waiting] : unclaimed)
        fmt::print("{}: {} message(s) waiting, but {}\n", id, waiting,
                   messaging::delivery::kNoPerchHasId);
    return platform::file_io::finish_stdout(0);
}

int run_whoami() {
    std::optional<std::string> id;
    // A perch whose processes are all gone belongs to a session that ended.
    const auto online = [](std::optional<std::string> found) {
        return found && state::perch::is_online(*found) ? found : std::nullopt;
    };
    if (const auto session = platform::env::get(platform::env_name::ZIB_SESSION_ID))
        id = online(state::session_lookup::find_perch_by_session(*session));
    if (!id) id = online(state::session_lookup::find_perch_by_parent_pid());
    if (!id) {
        print_error("No perch belongs to this session.");
        return 1;
    }
    fmt::print("{}\n", *id);
    return platform::file_io::finish_stdout(0);
}

int run_stop(const std::optional<std::string>& id, bool all) {
    if (!id && !all) {
        print_error("Usage: zib stop <ID> | zib stop --all");
        return base::exit_status::kUsageError;
    }
    if (id && all) {
        // Both parse; which one was meant cannot be told, so neither is acted on.
        print_error("zib stop: give an <ID> or --all, not both");
        return 1;
    }
    if (id) {
        if (!base::id_validate::ids_valid_or_report({id})) return 1;
        std::error_code ec;
        const fs::path folder = state::perch::files(*id).folder;
        if (state::zibery::is_linked_folder(folder)) {
            print_error(fmt::format(
                "The perch folder '{}' is a symbolic link; zib does not follow it.", *id));
            return 1;
        }
        if (!fs::is_directory(folder, ec)) {
            print_error(fmt::format("No perch named '{}'.", *id));
            return 1;
        }
        return platform::file_io::finish_stdout(report_stop(*id) ? 0 : 1);
    }
    const auto perches = addressable_perches();
    if (!perches) {
        print_error(perches.error());
        return 1;
    }
    if (perches->empty()) {
        fmt::print("No perches.\n");
        return platform::file_io::finish_stdout(0);
    }
    bool all_stopped = true;
    for (const auto& perch : *perches) all_stopped = report_stop(perch.name) && all_stopped;
    return platform::file_io::finish_stdout(all_stopped ? 0 : 1);
}

int run_list_working(const std::optional<std::string>& self_id) {
    if (!base::id_validate::ids_valid_or_report({self_id})) return 1;
    const std::int64_t now = base::time::now_epoch_secs();
    const auto perches = addressable_perches();
    if (!perches) {
        print_error(perches.error());
        return 1;
    }
    std::vector<Row> rows;
    for (const auto& perch : *perches) {
        const std::string& id = perch.name;
        if (perch.record->state != state::perch_record::PerchState::Working &&
            !state::zibery::is_worker_perch(id))
            continue;
        if (self_id && self_of(id) != std::string_view(*self_id)) continue;
        if (!perch.online()) continue;
        rows.push_back(make_row(perch, true, now));
    }
    if (rows.empty()) {
        if (self_id)
            fmt::print("No online working perches of {}.\n", *self_id);
        else
            fmt::print("No online working perches.\n");
        return platform::file_io::finish_stdout(0);
    }
    print_rows(rows);
    return platform::file_io::finish_stdout(0);
}

namespace {

// What became of a recorded process that is no longer the one recorded: none has its pid, or
// another one has it now.
std::string ended_text(std::uint32_t pid, std::string_view none = "is dead") {
    return platform::process::is_process_alive(pid)
               ? std::string("has ended (the pid now names another process)")
               : std::string(none);
}

struct Findings {
    bool fix = false;
    int problems = 0;
    int fixed = 0;
    int fixable = 0;

    // Each line goes out as it is decided: a repair stopped half-way has said what it did.
    static void say(const std::string& line) {
        fmt::print("{}\n", line);
        std::fflush(stdout);
    }
    void problem(const std::string& text) {
        ++problems;
        say("PROBLEM: " + text);
    }
    // A problem that --fix repairs with `repair` (true when it worked).
    template <typename Repair>
    void repairable(const std::string& text, const std::string& done, Repair repair) {
        problem(text);
        ++fixable;
        if (!fix) return;
        if (repair()) {
            ++fixed;
            say("FIXED: " + done);
        } else {
            say("NOT FIXED: " + text);
        }
    }
};

// Rows another program wrote with values of the wrong type wait forever: readers pass them
// over without a word, so doctor is where they are seen. A spool that cannot be read now (held
// by a writer) is passed over, as the damage check passes it over.
void report_mistyped_rows(Findings& found, const fs::path& spool, const std::string& name) {
    if (const auto mistyped = state::spool::mistyped_rows(spool); mistyped && *mistyped > 0)
        found.problem(fmt::format(
            "perch {}: its spool {} holds {} undelivered message(s) with values of the wrong "
            "type, written by another program; no reader can deliver them",
            name, spool.string(), *mistyped));
}

std::string rebuilt_text(const std::string& name) {
    return fmt::format(
        "perch {}: damaged spool rebuilt with every message it still yields (the damaged file "
        "is kept as spool.db.damaged-<seconds>)",
        name);
}

// Rows out of id order in a damaged b-tree: readers read them but no claim reaches them, and
// SQLite's own check may not see it.
bool report_unreachable_rows(Findings& found, const Perch& perch, const fs::path& spool,
                             const std::string& name, const fs::path& zibery) {
    const auto lost = state::spool::unreachable_rows(spool);
    if (!lost || *lost == 0) return true;
    bool rebuilt = false;
    found.repairable(
        fmt::format("perch {}: its spool {} is damaged: {} message(s) lie out of id order, where "
                    "readers see them but cannot take them",
                    name, spool.string(), *lost),
        rebuilt_text(name),
        [&] { return rebuilt = state::spool::rebuild_spool(perch.name, zibery).has_value(); });
    return rebuilt;
}

// Copies of a damaged spool kept aside that hold waiting messages the spool does not: --fix
// carries them back, each once.
void report_kept_copies(Findings& found, const Perch& perch, const std::string& name,
                        const fs::path& zibery) {
    const auto copies = state::spool::kept_copies(perch.name, zibery);
    if (!copies) return;
    for (const auto& copy : *copies)
        found.repairable(
            fmt::format("perch {}: the copy of its spool kept aside as {} holds {} waiting "
                        "message(s) that the spool does not",
                        name, copy.file.string(), copy.waiting),
            fmt::format("perch {}: the waiting messages of {} carried back into its spool", name,
                        copy.file.string()),
            [&] { return state::spool::carry_back(perch.name, zibery, copy.file).has_value(); });
}

// The perch's spool: a link (never followed, so no message can be kept there), damage, rows
// no reader can deliver, or copies kept aside that still hold messages.
void check_spool(Findings& found, const Perch& perch, const fs::path& zibery) {
    const std::string name = base::utf8::printable(perch.name);
    const fs::path spool = state::perch::Files{perch.folder}.spool();
    std::error_code ec;
    if (fs::is_symlink(fs::symlink_status(spool, ec))) {
        found.problem(fmt::format(
            "perch {}: its spool {} is a symbolic link; no command follows it, so no message "
            "can wait for the perch until it is removed",
            name, spool.string()));
        return;
    }
    const auto look = state::db::check_file(spool, "messages");
    if (look.kind == state::db::FileCheck::Unusable) {
        // A full disk, an I/O error, a lock, permissions, a link: the file may be sound, and
        // moving it aside would hide its messages. Nothing is repaired while that lasts.
        found.problem(
            fmt::format("perch {}: its spool {} cannot be read now: {}; it is left as it is", name,
                        spool.string(), base::utf8::printable(look.what)));
    } else if (look.kind == state::db::FileCheck::Sound) {
        report_mistyped_rows(found, spool, name);
        if (report_unreachable_rows(found, perch, spool, name, zibery) || !found.fix)
            report_kept_copies(found, perch, name, zibery);
    } else {
        bool rebuilt = false;
        found.repairable(
            fmt::format("perch {}: its spool {} is damaged: {}", name, spool.string(),
                        base::utf8::printable(look.what)),
            rebuilt_text(name),
            [&] { return rebuilt = state::spool::rebuild_spool(perch.name, zibery).has_value(); });
        if (rebuilt) report_kept_copies(found, perch, name, zibery);
    }
}

}  // namespace

int run_doctor(bool fix) {
    Findings found;
    found.fix = fix;
    const fs::path zibery = state::zibery::zibery_dir();

    const auto perches = state::perches::walk_in(zibery);
    if (!perches) found.problem(perches.error());
    const std::vector<Perch> none;
    for (const auto& perch : perches ? *perches : none) {
        const fs::path& folder = perch.folder;
        const std::string name = base::utf8::printable(perch.name);
        if (perch.link) {
            found.problem(fmt::format("folder '{}' in {} is a symbolic link; no command follows it",
                                      name, zibery.string()));
            continue;
        }
        if (!perch.addressable()) {
            found.problem(fmt::format(
                "folder '{}' in {} is not named by a valid perch id; no command can reach it", name,
                zibery.string()));
            continue;
        }
        check_spool(found, perch, zibery);
        if (!perch.record) {
            const auto& why = perch.record.error();
            // A folder with a spool and no record holds mail waiting for a perch: sent to a
            // misspelt id, or to one not set up yet. Only the sender can tell which.
            if (why.kind == state::perch_record::RecordError::Missing) {
                if (const auto waiting = waiting_without_record(perch))
                    found.problem(fmt::format(
                        "perch {}: {} message(s) wait in its spool {}, but {}; they are shown "
                        "once one polls",
                        name, *waiting, state::perch::Files{folder}.spool().string(),
                        messaging::delivery::kNoPerchHasId));
                continue;
            }
            found.problem(fmt::format("perch {}: its record {} is {}: {}", name,
                                      state::perch::Files{folder}.info().string(),
                                      why.kind == state::perch_record::RecordError::Malformed
                                          ? "malformed"
                                          : "unreadable",
                                      base::utf8::printable(why.message)));
            continue;
        }
        const InfoJson& record = *perch.record;
        if (record.zib_id != perch.name)
            found.problem(fmt::format("perch {}: its record names another perch ('{}')", name,
                                      base::utf8::printable(record.zib_id)));
        // What a live Self left for its psyche in its project and no reader can take in.
        if (record.state == state::perch_record::PerchState::Live && record.cwd)
            for (const auto& refused :
                 state::drop_files::refused(base::path_text::from_utf8(*record.cwd), perch.name))
                found.problem(fmt::format("perch {}: its drop file {}", name,
                                          state::drop_files::refusal_text(refused)));
        const auto gone =
            perch.ready ? state::perch::gone_keeper(record, perch.written) : std::nullopt;
        if (gone) {
            const std::string ended = ended_text(gone->pid, gone->session ? "is gone" : "is dead");
            std::string text;
            if (!gone->session)
                text = fmt::format("perch {}: marked online but its process {} {}", name, gone->pid,
                                   ended);
            else if (record.state == state::perch_record::PerchState::Psyche)
                text = fmt::format("perch {}: marked online but its wrapper, process {}, {}", name,
                                   gone->pid, ended);
            else
                text = fmt::format(
                    "perch {}: marked online but its Claude Code process {} {} (its session "
                    "ended)",
                    name, gone->pid, ended);
            // A session that ended without a word may still be resumed: it gets its perch back.
            found.repairable(text, fmt::format("perch {} soft-stopped", name), [&] {
                return (gone->session ? state::perch::end_with_session(folder)
                                      : state::perch::take_offline(folder))
                    .has_value();
            });
        }
    }

    const fs::path registry = state::zibery::registry_file(zibery);
    bool registry_readable = true;
    if (const auto look = state::db::check_file(registry, "agents");
        look.kind == state::db::FileCheck::Unusable) {
        registry_readable = false;
        found.problem(fmt::format("the registry {} cannot be read now: {}; it is left as it is",
                                  registry.string(), base::utf8::printable(look.what)));
    } else if (look.kind == state::db::FileCheck::Damaged) {
        // Running polls register again at their next round; meanwhile senders keep messages in
        // the spools.
        registry_readable = false;
        found.repairable(
            fmt::format("the registry {} is damaged: {}", registry.string(),
                        base::utf8::printable(look.what)),
            "damaged registry moved aside; a fresh one is made on next use", [&] {
                return state::db::move_aside(registry, base::time::now_epoch_secs()).has_value();
            });
    }
    if (registry_readable) {
        const auto rows = state::registry::list_rows(zibery);
        if (!rows) {
            found.problem(fmt::format("the registry {} cannot be read", registry.string()));
        } else {
            for (const auto& row : *rows) {
                const std::string id = base::utf8::printable(row.id);
                if (row.pid && !state::registry::registrant_lives(row)) {
                    found.repairable(fmt::format("registry row {}: its process {} {}", id, *row.pid,
                                                 ended_text(*row.pid)),
                                     fmt::format("registry row {} removed", id), [&] {
                                         return state::registry::unregister_if_pid(row.id, *row.pid,
                                                                                   zibery)
                                             .has_value();
                                     });
                }
            }
        }
    }

    const int remaining = found.problems - found.fixed;
    if (found.problems == 0)
        fmt::print("No problems found.\n");
    else if (fix)
        fmt::print("Fixed {} of {} problem(s); {} remain.\n", found.fixed, found.problems,
                   remaining);
    else
        fmt::print("{} problem(s) found; {} can be repaired with --fix.\n", found.problems,
                   found.fixable);
    return platform::file_io::finish_stdout(remaining == 0 ? 0 : 1);
}

}  // namespace cmd::perch
