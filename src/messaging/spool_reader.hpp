#pragma once
// Showing spooled rows without losing them: the one road by which every reader of a spool (the
// poll, the hooks, ring, the spine, the psyche wrapper) hands its rows on. Each row is claimed
// first, so that no other reader shows it too; shown by the caller; then marked delivered. A
// row shown whose mark cannot be written is noted beside the spool (state::spool::note_shown),
// so that it is marked later and never shown again; a row claimed but not shown is given back
// to wait where it was. What the spool would not let the reader do is handed back to be said,
// never passed over.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "state/db.hpp"
#include "state/spool.hpp"

namespace messaging::spool_reader {

using state::db::Connection;
using state::db::DbError;
using state::spool::SpoolRow;

// What a reader made of one row handed to it.
enum class Verdict {
    Shown,   // shown: it is marked delivered
    Passed,  // not this reader's: given back, and the next row is handed on
    Stop,    // not shown: given back with every row after it, and the reading ends
};
// Shows one row.
using ShowRow = std::function<Verdict(const SpoolRow& row)>;
// Shows the first rows of `rows` (oldest first) at once; returns how many it showed whole.
using ShowRows = std::function<std::size_t(std::span<const SpoolRow> rows)>;

// Which rows a reading takes.
struct Ask {
    state::spool::Rows which = state::spool::Rows::NonDeferred;
    // None: every waiting row, claimed again after a claim that showed rows, until one shows
    // none (rows that came meanwhile are shown, rows that cannot be claimed are said).
    std::optional<std::size_t> limit{};
    // After rows were shown, one batch of the delivered history is removed
    // (state::spool::remove_delivered).
    bool trim = false;
};

// A step of the road that the spool would not let the reader take.
struct Trouble {
    enum class Step {
        Open,      // the spool could not be opened (the caller's)
        Claim,     // waiting rows could not be claimed: none was shown
        Mark,      // rows shown could not be marked delivered yet (they are noted)
        GiveBack,  // rows not shown stay claimed until this process ends
        Note,      // rows shown but not marked could not be noted either
    };
    Step step = Step::Claim;
    DbError error;
    std::vector<std::int64_t> rows;  // the rows it concerns, where there are any
};

// True when `trouble` passes by itself: another process held the spool for a moment.
bool is_passing(const Trouble& trouble);
// The line that says `trouble` on the spool of `perch_id` (no line end): what happened to the
// messages, and for damage to the file, that `zib doctor --fix` repairs it.
std::string describe(std::string_view perch_id, const Trouble& trouble);

// What one reading came to.
struct Reading {
    std::size_t shown = 0;  // rows shown (each marked delivered, or noted to be)
    bool stopped = false;   // the show said Stop
    std::vector<Trouble> troubles;
};

// A reader of the spool of one perch. It remembers, for its life, the rows it showed whose mark
// could not be written yet: handed out again (they stay claimed by this process), they are
// marked, never shown twice.
class Reader {
  public:
    Reader(std::string perch_id, std::filesystem::path base)
        : id_(std::move(perch_id)), base_(std::move(base)) {}

    // Claims the rows `ask` names on `conn` (the spool of this reader's perch), hands them to
    // `show` one at a time, oldest first, marks each one shown, and gives back the others.
    Reading show_each(const Connection& conn, const Ask& ask, const ShowRow& show);
    // The same for a reader that shows several rows at once (`show` is called once per claim,
    // not at all when nothing waits).
    Reading show_all(const Connection& conn, const Ask& ask, const ShowRows& show);

    // Marks the rows shown earlier whose mark failed. Nothing when none is left, else what
    // still failed.
    std::optional<Trouble> mark_noted(const Connection& conn);
    // True while rows shown wait to be marked.
    bool has_unmarked() const { return !unmarked_.empty(); }

  private:
    // Claims as `ask` says and hands each claimed row to `verdict` in turn.
    Reading read(const Connection& conn, const Ask& ask,
                 const std::function<ShowRow(const std::vector<SpoolRow>&)>& verdicts);
    void mark(const Connection& conn, std::int64_t row_id, Reading& reading);
    void give_back(const Connection& conn, const std::vector<std::int64_t>& row_ids,
                   Reading& reading);
    void note(Reading* reading);

    std::string id_;
    std::filesystem::path base_;
    std::set<std::int64_t> unmarked_;
};

}  // namespace messaging::spool_reader
