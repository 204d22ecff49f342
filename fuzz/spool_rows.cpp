// A spool another program wrote: rows whose columns hold any SQLite type (the table made by zib,
// or by that program with no column types at all), then the readers' operations on it in any
// order: take, claim, confirm, release, release all, peek and mark, rebuild, count.
// A model of the rows says what each must do: every row whose columns a reader can read and
// that waits is handed out exactly once, as it was written, oldest first; a row a reader cannot
// read is never handed out and holds back no other; a rebuild carries every waiting row that
// can be read as it was, under its id and with its claim, keeps every copy it sets aside, and a
// connection open on the spool goes on with the rebuilt one; the count the hooks ask first never
// says nothing waits while a row does.
#include <fuzzer/FuzzedDataProvider.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "base/time.hpp"
#include "fuzz_check.hpp"
#include "platform/this_process.hpp"
#include "raw_db.hpp"
#include "state/spool.hpp"

namespace {

namespace fs = std::filesystem;
namespace spool = state::spool;

constexpr std::int64_t kNow = 1'800'000'000;
constexpr char kId[] = "p";
// A claim of a reader that cannot be running: no process has such a pid.
constexpr std::int64_t kDeadClaim = -(std::int64_t{1} << 40);

std::int64_t own_claim() { return -static_cast<std::int64_t>(platform::this_process::pid()); }

class Stmt {
  public:
    Stmt(const Raw& db, const char* sql) {
        FUZZ_CHECK(sqlite3_prepare_v2(db.get(), sql, -1, &stmt_, nullptr) == SQLITE_OK);
    }
    ~Stmt() { sqlite3_finalize(stmt_); }
    Stmt(const Stmt&) = delete;
    Stmt& operator=(const Stmt&) = delete;
    sqlite3_stmt* get() const { return stmt_; }
    bool row() {
        const int rc = sqlite3_step(stmt_);
        FUZZ_CHECK(rc == SQLITE_ROW || rc == SQLITE_DONE);
        return rc == SQLITE_ROW;
    }
    std::int64_t integer(int col) const { return sqlite3_column_int64(stmt_, col); }
    std::string text(int col) const {
        const auto* p = static_cast<const char*>(sqlite3_column_blob(stmt_, col));
        return p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col)))
                 : std::string();
    }

  private:
    sqlite3_stmt* stmt_ = nullptr;
};

// One value as the other program binds it.
void bind_value(FuzzedDataProvider& in, sqlite3_stmt* stmt, int index, int column) {
    // Mostly the column's own type, so that most rows can be read.
    switch (in.ConsumeIntegralInRange<int>(0, 9)) {
        case 6:
            sqlite3_bind_double(stmt, index, in.PickValueInArray({0.0, -0.5, 0.5, 1.0, 1e10}));
            return;
        case 7: {
            const std::string text =
                in.ConsumeBool() ? std::string(in.PickValueInArray({"0", "1", "-1", "abc", " 5"}))
                                 : in.ConsumeRandomLengthString(4);
            sqlite3_bind_text(stmt, index, text.data(), static_cast<int>(text.size()),
                              SQLITE_TRANSIENT);
            return;
        }
        case 8: {
            const std::string bytes = in.ConsumeRandomLengthString(6);
            sqlite3_bind_blob(stmt, index, bytes.data(), static_cast<int>(bytes.size()),
                              SQLITE_TRANSIENT);
            return;
        }
        case 9:
            sqlite3_bind_null(stmt, index);
            return;
        default:
            break;
    }
    std::int64_t number = 0;
    switch (column) {
        case 0:
        case 1: {
            const std::string text = in.ConsumeRandomLengthString(column == 0 ? 12 : 40);
            sqlite3_bind_text(stmt, index, text.data(), static_cast<int>(text.size()),
                              SQLITE_TRANSIENT);
            return;
        }
        case 2:
            number = kNow - in.ConsumeIntegralInRange<std::int64_t>(-100, 100'000);
            break;
        case 3:
            number = in.PickValueInArray<std::int64_t>({0, 0, 0, 10, 1'000'000, -5});
            break;
        case 4:
            number = in.PickValueInArray<std::int64_t>({0, 0, 0, 1, 7, own_claim(), kDeadClaim});
            break;
        default:
            number = in.PickValueInArray<std::int64_t>({0, 0, 1, 2});
            break;
    }
    sqlite3_bind_int64(stmt, index, number);
}

enum class St { Waiting, Claimed, DeadClaimed, Delivered, Inert };

struct Row {
    std::int64_t id = 0;
    bool readable = false;  // from_id and body texts, created_at an integer, deferred whole
    std::string from, body;
    std::int64_t created = 0;
    bool deferred = false;
    bool not_deferred = false;  // "deferred = 0" holds
    bool expired = false;       // the purge deletes it
    bool carried = false;       // "delivered <= 0" holds: a rebuild carries it
    St st = St::Inert;
    bool present = true;
};

bool same_content(const Row& a, const spool::SpoolRow& b) {
    return a.id == b.id && a.from == b.from_id && a.body == b.body && a.created == b.created_at &&
           a.deferred == b.deferred;
}

// The rows as the file holds them now.
std::vector<Row> look(const fs::path& file) {
    Raw db(file);
    Stmt q(db,
           // A whole number stored as a real counts as that number in `deferred`.
           "SELECT id, typeof(from_id) = 'text' AND typeof(body) = 'text' AND "
           "typeof(created_at) = 'integer' AND (typeof(deferred) = 'integer' OR "
           "(typeof(deferred) = 'real' AND deferred = CAST(deferred AS INTEGER))), "
           "from_id, body, created_at, deferred, deferred = 0, "
           // Expired: a whole-number lifetime from a whole-number creation time has run out.
           "typeof(ttl_seconds) = 'integer' AND typeof(created_at) = 'integer' AND "
           "ttl_seconds > 0 AND created_at + ttl_seconds < ?1, "
           "delivered = 0, delivered = ?2, "
           "typeof(delivered) = 'integer' AND delivered < 0 AND delivered <> ?2, "
           "delivered <= 0 FROM messages ORDER BY id");
    sqlite3_bind_int64(q.get(), 1, kNow);
    sqlite3_bind_int64(q.get(), 2, own_claim());
    std::vector<Row> rows;
    while (q.row()) {
        Row r;
        r.id = q.integer(0);
        r.readable = q.integer(1) == 1;
        r.from = q.text(2);
        r.body = q.text(3);
        r.created = q.integer(4);
        r.deferred = q.integer(5) != 0;
        r.not_deferred = q.integer(6) == 1;
        r.expired = q.integer(7) == 1;
        r.st = q.integer(8) == 1    ? St::Waiting
               : q.integer(9) == 1  ? St::Claimed
               : q.integer(10) == 1 ? St::DeadClaimed
                                    : St::Inert;
        r.carried = q.integer(11) == 1;
        rows.push_back(std::move(r));
    }
    return rows;
}

class Model {
  public:
    explicit Model(fs::path file) : file_(std::move(file)), rows_(look(file_)) {}

    // What every claim, take, peek and drain does first: expired rows go, then (in the
    // operation's own transaction) the claims of readers that ended wait again.
    void purge() {
        for (auto& r : rows_)
            if (r.expired) r.present = false;
    }
    // The claims of the ended reader go back to waiting, but for the rows its note (when it is
    // its note) says it showed: those are delivered. The note goes once its rows are settled.
    void release_dead() {
        bool any = false;
        for (auto& r : rows_)
            if (r.present && r.st == St::DeadClaimed) {
                r.st = noted(r.id) ? St::Delivered : St::Waiting;
                any = true;
            }
        if (any) noted_.clear();
    }
    bool noted(std::int64_t id) const {
        return std::find(noted_.begin(), noted_.end(), id) != noted_.end();
    }
    // The rows the ended reader's note names, as recovery will read it back.
    void note(std::vector<std::int64_t> ids) { noted_ = std::move(ids); }
    void purge_and_release() {
        purge();
        release_dead();
    }

    // The rows a claim (to Claimed) or take (to Delivered) of `which`, `limit` at most, marks.
    std::vector<Row> mark_waiting(spool::Rows which, std::optional<std::size_t> limit, St to) {
        purge_and_release();
        std::vector<Row> out;
        for (auto& r : rows_) {
            if (limit && out.size() >= *limit) break;
            if (!r.present || (r.st != St::Waiting && r.st != St::Claimed)) continue;
            if (which == spool::Rows::NonDeferred && !r.not_deferred) continue;
            if (!r.readable) continue;
            r.st = to;
            out.push_back(r);
        }
        return out;
    }

    std::vector<Row> peek() {
        purge_and_release();
        std::vector<Row> out;
        for (const auto& r : rows_)
            if (r.present && r.st == St::Waiting && r.readable) out.push_back(r);
        return out;
    }

    // mark_delivered: each listed row that waits, in list order.
    std::vector<std::int64_t> mark_ids(const std::vector<std::int64_t>& ids, St to) {
        std::vector<std::int64_t> out;
        for (const auto id : ids)
            if (Row* r = find(id); r && r->present && r->st == St::Waiting) {
                r->st = to;
                out.push_back(id);
            }
        return out;
    }

    void confirm(std::int64_t id) {
        if (Row* r = find(id); r && r->present && r->st == St::Claimed) r->st = St::Delivered;
    }
    void release(const std::vector<std::int64_t>& ids) {
        for (const auto id : ids)
            if (Row* r = find(id); r && r->present && r->st == St::Claimed) r->st = St::Waiting;
    }
    void release_all() {
        for (auto& r : rows_)
            if (r.present && r.st == St::Claimed) r.st = St::Waiting;
    }

    // A rebuild: every readable row that waits (claimed ones included) is in the new file under
    // its own id, as it was and with its claim; any other row there is one the old file kept
    // undelivered under that id, with its claim. Rows are matched by id alone: two rows alike
    // are two rows.
    void rebuilt(std::int64_t carried_count) {
        const std::vector<Row> now = look(file_);
        FUZZ_CHECK(static_cast<std::int64_t>(now.size()) == carried_count);
        const auto in_now = [&](std::int64_t id) -> const Row* {
            for (const auto& r : now)
                if (r.id == id) return &r;
            return nullptr;
        };
        for (const auto& old : rows_) {
            if (!old.present) continue;
            const bool waits =
                old.st == St::Waiting || old.st == St::Claimed || old.st == St::DeadClaimed;
            if (!(waits && old.readable)) continue;
            const Row* carried = in_now(old.id);
            FUZZ_CHECK(carried != nullptr);  // the waiting row was carried, under its id
            FUZZ_CHECK(carried->from == old.from && carried->body == old.body &&
                       carried->created == old.created && carried->deferred == old.deferred &&
                       carried->st == old.st);
        }
        for (const auto& r : now) {
            const auto old = std::find_if(rows_.begin(), rows_.end(),
                                          [&](const Row& m) { return m.id == r.id; });
            FUZZ_CHECK(old != rows_.end() && old->present);
            FUZZ_CHECK(old->st != St::Delivered && (old->carried || old->readable));
            FUZZ_CHECK(r.st == old->st);
        }
        rows_ = now;
    }

    // The file agrees with the model: no row came from nowhere, and each is where the model
    // says (a delivered row may also be gone).
    void check_file() const {
        const std::vector<Row> now = look(file_);
        for (const auto& r : now) {
            const auto it = std::find_if(rows_.begin(), rows_.end(),
                                         [&](const Row& m) { return m.id == r.id; });
            FUZZ_CHECK(it != rows_.end());
            FUZZ_CHECK(it->present);
            if (it->st == St::Delivered)
                FUZZ_CHECK(r.st == St::Inert && !r.carried);
            else
                FUZZ_CHECK(r.st == it->st);
        }
        for (const auto& m : rows_) {
            if (!m.present || m.st == St::Delivered) continue;
            FUZZ_CHECK(
                std::any_of(now.begin(), now.end(), [&](const Row& r) { return r.id == m.id; }));
        }
    }

    // Whether a claim would hand out a row now: the hooks ask pending_count first, and look no
    // further when it says nothing waits.
    bool any_to_hand_out() const {
        return std::any_of(rows_.begin(), rows_.end(), [](const Row& r) {
            return r.present && r.readable && !r.expired &&
                   (r.st == St::Waiting || r.st == St::Claimed || r.st == St::DeadClaimed);
        });
    }

    // Every readable row still waiting, which the end of the run must leave none of.
    std::size_t readable_waiting() const {
        return static_cast<std::size_t>(std::count_if(rows_.begin(), rows_.end(), [](const Row& r) {
            return r.present && r.readable &&
                   (r.st == St::Waiting || r.st == St::Claimed || r.st == St::DeadClaimed);
        }));
    }

    std::vector<std::int64_t> ids() const {
        std::vector<std::int64_t> out;
        for (const auto& r : rows_) out.push_back(r.id);
        return out;
    }

  private:
    Row* find(std::int64_t id) {
        for (auto& r : rows_)
            if (r.id == id) return &r;
        return nullptr;
    }

    fs::path file_;
    std::vector<Row> rows_;
    std::vector<std::int64_t> noted_;
};

void check_handed(const std::vector<spool::SpoolRow>& got, const std::vector<Row>& want) {
    FUZZ_CHECK(got.size() == want.size());
    for (std::size_t i = 0; i < got.size(); ++i) FUZZ_CHECK(same_content(want[i], got[i]));
}

// Some row ids: the model's, and now and then one no row has.
std::vector<std::int64_t> pick_ids(FuzzedDataProvider& in, const std::vector<std::int64_t>& known) {
    std::vector<std::int64_t> out;
    const auto n = in.ConsumeIntegralInRange<std::size_t>(0, 4);
    for (std::size_t i = 0; i < n; ++i) {
        if (known.empty() || in.ConsumeIntegralInRange<int>(0, 7) == 0)
            out.push_back(in.ConsumeIntegralInRange<std::int64_t>(-2, 40));
        else
            out.push_back(known[in.ConsumeIntegralInRange<std::size_t>(0, known.size() - 1)]);
    }
    return out;
}

// The spool files set aside in `folder` (not their journals).
std::size_t copies_aside(const fs::path& folder) {
    std::size_t n = 0;
    for (const auto& entry : fs::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        n += name.starts_with("spool.db.damaged-") && !name.ends_with("-wal") &&
             !name.ends_with("-shm");
    }
    return n;
}

std::optional<std::size_t> pick_limit(FuzzedDataProvider& in) {
    if (in.ConsumeBool()) return std::nullopt;
    return in.ConsumeIntegralInRange<std::size_t>(0, 4);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const base::time::PinnedClock clock(kNow);
    FuzzedDataProvider in(data, size);
    const fs::path base = fuzz::scratch() / "zibery";
    std::error_code ec;
    fs::remove_all(base, ec);
    fs::create_directories(base / kId);
    const fs::path file = base / kId / "spool.db";

    // The other program's rows, into a table zib made or one of its own making.
    const bool own_table = in.ConsumeBool();
    if (own_table) FUZZ_CHECK(spool::open_spool(kId, base).has_value());
    {
        Raw db(file);
        if (!own_table)
            db.exec(
                "CREATE TABLE messages (id INTEGER PRIMARY KEY AUTOINCREMENT, from_id, body, "
                "created_at, ttl_seconds, delivered, deferred)");
        Stmt insert(db,
                    "INSERT INTO messages (from_id, body, created_at, ttl_seconds, delivered, "
                    "deferred) VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
        const auto count = in.ConsumeIntegralInRange<int>(0, 10);
        for (int n = 0; n < count; ++n) {
            sqlite3_reset(insert.get());
            for (int column = 0; column < 6; ++column)
                bind_value(in, insert.get(), column + 1, column);
            // A NULL where zib's table refuses one is no row.
            const int rc = sqlite3_step(insert.get());
            FUZZ_CHECK(rc == SQLITE_DONE || rc == SQLITE_CONSTRAINT);
        }
    }

    // What recovery reads back beside the rows, of the input's choosing: the claimers table
    // (the ended reader's start token, this process's, any other) and the ended reader's note
    // of rows it showed, well formed with its token or another, or not JSON at all.
    const std::int64_t dead_pid = -kDeadClaim;
    std::optional<std::int64_t> dead_start;
    FUZZ_CHECK(spool::open_spool(kId, base).has_value());
    {
        Raw db(file);
        Stmt claimer(db, "INSERT OR REPLACE INTO claimers (pid, start) VALUES (?1, ?2)");
        const auto claimers = in.ConsumeIntegralInRange<int>(0, 3);
        for (int n = 0; n < claimers; ++n) {
            const std::int64_t pid =
                in.PickValueInArray<std::int64_t>({dead_pid, -own_claim(), 1, 0});
            const std::int64_t start = in.ConsumeIntegralInRange<std::int64_t>(-1, 1000);
            sqlite3_reset(claimer.get());
            sqlite3_bind_int64(claimer.get(), 1, pid);
            sqlite3_bind_int64(claimer.get(), 2, start);
            FUZZ_CHECK(sqlite3_step(claimer.get()) == SQLITE_DONE);
            if (pid == dead_pid) dead_start = start;
        }
    }
    std::vector<std::int64_t> noted;
    if (in.ConsumeBool()) {
        std::string text;
        if (in.ConsumeBool()) {
            text = "x" + in.ConsumeRandomLengthString(40);  // never JSON
        } else {
            const std::int64_t start = in.ConsumeBool() && dead_start
                                           ? *dead_start
                                           : in.ConsumeIntegralInRange<std::int64_t>(-1, 1000);
            std::vector<std::int64_t> ids;
            const auto n = in.ConsumeIntegralInRange<int>(0, 4);
            for (int k = 0; k < n; ++k)
                ids.push_back(in.ConsumeIntegralInRange<std::int64_t>(0, 12));
            text = "{\"start\":" + std::to_string(start) + ",\"rows\":[";
            for (std::size_t k = 0; k < ids.size(); ++k)
                text += (k ? "," : "") + std::to_string(ids[k]);
            text += "]}";
            if (dead_start && start == *dead_start) noted = ids;
        }
        std::ofstream(base / kId / (".shown-" + std::to_string(dead_pid)), std::ios::binary)
            << text;
    }

    Model model(file);
    model.note(noted);
    std::optional<spool::Connection> held;
    const auto conn = [&]() -> const spool::Connection& {
        if (!held) {
            auto opened = spool::open_spool(kId, base);
            FUZZ_CHECK(opened.has_value());
            held.emplace(std::move(*opened));
        }
        return *held;
    };

    std::size_t rebuilds = 0;
    const auto steps = in.ConsumeIntegralInRange<int>(0, 12);
    for (int step = 0; step < steps && in.remaining_bytes() > 0; ++step) {
        const auto which = in.ConsumeBool() ? spool::Rows::All : spool::Rows::NonDeferred;
        const bool on_conn = in.ConsumeBool();
        switch (in.ConsumeIntegralInRange<int>(0, 7)) {
            case 0: {
                const auto limit = pick_limit(in);
                const auto want = model.mark_waiting(which, limit, St::Delivered);
                const auto got = on_conn ? spool::take_rows(conn(), which, limit)
                                         : spool::take_rows(kId, base, which, limit);
                FUZZ_CHECK(got.has_value());
                check_handed(*got, want);
                break;
            }
            case 1: {
                const auto limit = pick_limit(in);
                const auto want = model.mark_waiting(which, limit, St::Claimed);
                const auto got = on_conn ? spool::claim_rows(conn(), which, limit)
                                         : spool::claim_rows(kId, base, which, limit);
                FUZZ_CHECK(got.has_value());
                check_handed(*got, want);
                break;
            }
            case 2: {
                const auto ids = pick_ids(in, model.ids());
                if (ids.empty()) break;
                model.confirm(ids.front());
                FUZZ_CHECK((on_conn ? spool::confirm_delivered(conn(), ids.front())
                                    : spool::confirm_delivered(kId, ids.front(), base))
                               .has_value());
                break;
            }
            case 3: {
                const auto ids = pick_ids(in, model.ids());
                model.release(ids);
                FUZZ_CHECK((on_conn ? spool::release_claims(conn(), ids)
                                    : spool::release_claims(kId, ids, base))
                               .has_value());
                break;
            }
            case 4:
                model.release_all();
                FUZZ_CHECK(spool::release_all_claims(conn()).has_value());
                break;
            case 5: {
                // The wrapper's way: look, then mark what was looked at.
                const auto want = model.peek();
                const auto got = spool::peek_all(kId, base);
                FUZZ_CHECK(got.has_value());
                check_handed(*got, want);
                std::vector<std::int64_t> ids;
                for (const auto& row : *got)
                    if (in.ConsumeBool()) ids.push_back(row.id);
                const auto also = pick_ids(in, model.ids());
                ids.insert(ids.end(), also.begin(), also.end());
                const auto marked = spool::mark_delivered(kId, ids, base);
                FUZZ_CHECK(marked.has_value() && *marked == model.mark_ids(ids, St::Delivered));
                break;
            }
            case 6: {
                // Rebuilt in place: a held connection goes on with the rebuilt spool.
                const auto carried = spool::rebuild_spool(kId, base);
                FUZZ_CHECK(carried.has_value());
                model.rebuilt(*carried);
                // Every copy set aside is kept, however many in one second (the clock is
                // pinned).
                ++rebuilds;
                FUZZ_CHECK(copies_aside(base / kId) == rebuilds);
                break;
            }
            default: {
                model.check_file();
                const auto pending = spool::pending_count(kId, base);
                FUZZ_CHECK(pending.has_value());
                if (model.any_to_hand_out()) FUZZ_CHECK(*pending > 0);
                break;
            }
        }
    }

    // The end: whatever was claimed goes back, and one take hands out every row still waiting.
    model.release_all();
    FUZZ_CHECK(spool::release_all_claims(conn()).has_value());
    const auto want = model.mark_waiting(spool::Rows::All, std::nullopt, St::Delivered);
    const auto got = spool::take_rows(kId, base, spool::Rows::All, std::nullopt);
    FUZZ_CHECK(got.has_value());
    check_handed(*got, want);
    FUZZ_CHECK(model.readable_waiting() == 0);
    model.check_file();
    return 0;
}
