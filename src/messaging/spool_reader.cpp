/*
 * Claims a perch's spooled rows, hands them on, then marks each shown row delivered and gives the
 * rest back. A row whose mark fails is remembered in unmarked_ and written beside the spool
 * through note_shown, so a later claim marks it instead of showing it. Both show_each and show_all
 * go through read, which builds a ShowRow per claim. Every refused step becomes a Trouble in the
 * Reading, and describe turns it into one line.
 */
#include "messaging/spool_reader.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <utility>

namespace messaging::spool_reader {

namespace spool = state::spool;

// Only a busy spool counts as passing; any other error, damage included, does not.
bool is_passing(const Trouble& trouble) { return state::db::is_busy(trouble.error); }

std::string describe(std::string_view perch_id, const Trouble& trouble) {
    const std::string& why = trouble.error.message;
    std::string text;
    switch (trouble.step) {
        case Trouble::Step::Open:
            text = fmt::format("spool of {} cannot be opened: {}; its messages wait there",
                               perch_id, why);
            break;
        case Trouble::Step::Claim:
            text = fmt::format(
                "spool of {}: waiting messages cannot be claimed: {}; they wait "
                "there, none is shown",
                perch_id, why);
            break;
        case Trouble::Step::Mark:
            // One row gets singular wording with its id; several are joined with commas, as in
            // "rows 4, 7 were shown".
            text = trouble.rows.size() == 1
                       ? fmt::format(
                             "spool of {}: row {} was shown but not marked delivered "
                             "yet: {}; it is marked later, never shown again",
                             perch_id, trouble.rows.front(), why)
                       : fmt::format(
                             "spool of {}: rows {} were shown but not marked delivered "
                             "yet: {}; they are marked later, never shown again",
                             perch_id, fmt::join(trouble.rows, ", "), why);
            break;
        case Trouble::Step::GiveBack:
            text = fmt::format(
                "spool of {}: {} row(s) stay claimed until this process ends: {}; "
                "the next reader then takes them",
                perch_id, trouble.rows.size(), why);
            break;
        case Trouble::Step::Note:
            text = fmt::format("spool of {}: cannot note the rows shown but not marked: {}",
                               perch_id, why);
            break;
    }
    // The repair hint is added whatever step failed, so any line can end with it.
    if (state::db::is_damage(trouble.error)) text += "; `zib doctor --fix` repairs the spool";
    return text;
}

Reading Reader::show_each(const Connection& conn, const Ask& ask, const ShowRow& show) {
    return read(conn, ask, [&](const std::vector<SpoolRow>&) { return show; });
}

Reading Reader::show_all(const Connection& conn, const Ask& ask, const ShowRows& show) {
    return read(conn, ask, [&](const std::vector<SpoolRow>& fresh) -> ShowRow {
        // Shown at the first row, all at once; the rest of the claim is judged by the count.
        std::optional<std::size_t> whole;
        std::size_t at = 0;
        // show runs on the first row handed on, with the whole claim; later rows are judged by
        // count. With 5 fresh rows and show returning 3, rows one to three are Shown and the
        // fourth is Stop, so the last two are given back and the reading stops. A return of 0
        // stops at the first row.
        return [&fresh, &show, whole, at](const SpoolRow&) mutable {
            if (!whole) whole = show(std::span<const SpoolRow>(fresh));
            return at++ < *whole ? Verdict::Shown : Verdict::Stop;
        };
    });
}

Reading Reader::read(const Connection& conn, const Ask& ask,
                     const std::function<ShowRow(const std::vector<SpoolRow>&)>& verdicts) {
    Reading reading;
    for (;;) {
        auto claimed = spool::claim_rows(conn, ask.which, ask.limit);
        if (!claimed) {
            reading.troubles.push_back({Trouble::Step::Claim, claimed.error(), {}});
            break;
        }
        // Shown before and only not marked: marked now, not shown twice.
        std::vector<SpoolRow> fresh;
        for (auto& row : *claimed) {
            if (unmarked_.contains(row.id))
                mark(conn, row.id, reading);
            else
                fresh.push_back(std::move(row));
        }
        // Nothing fresh (nothing waiting, or only noted rows) ends the reading before verdicts
        // runs, so show_all's show is never called for it.
        if (fresh.empty()) break;
        const std::size_t before = reading.shown;
        // Built once per claim, so show_all's per-claim state starts again on each pass.
        const ShowRow verdict = verdicts(fresh);
        std::vector<std::int64_t> back;
        for (std::size_t i = 0; i < fresh.size(); ++i) {
            const Verdict v = verdict(fresh[i]);
            if (v == Verdict::Shown) {
                ++reading.shown;
                mark(conn, fresh[i].id, reading);
                continue;
            }
            back.push_back(fresh[i].id);
            if (v == Verdict::Stop) {
                reading.stopped = true;
                // Stop gives back the stopping row and every row after it without handing them to
                // the verdict.
                for (std::size_t k = i + 1; k < fresh.size(); ++k) back.push_back(fresh[k].id);
                break;
            }
        }
        give_back(conn, back, reading);
        // A limit means a single claim. Otherwise the loop claims again only while the last pass
        // showed something and no trouble has been recorded in this reading.
        if (ask.limit || reading.stopped || reading.shown == before || !reading.troubles.empty())
            break;
    }
    // Trimming runs once per reading, and its result is ignored, so a failed trim adds no trouble.
    if (ask.trim && reading.shown > 0) (void)spool::remove_delivered(conn);
    return reading;
}

void Reader::mark(const Connection& conn, std::int64_t row_id, Reading& reading) {
    const auto marked = spool::confirm_delivered(conn, row_id);
    if (marked) {
        // A noted row that is now marked leaves the note, which is written again with the rows
        // left.
        if (unmarked_.erase(row_id) > 0) note(&reading);
        return;
    }
    // A row noted before was said then.
    if (unmarked_.contains(row_id)) return;
    unmarked_.insert(row_id);
    note(&reading);
    // One line for the rows of a reading that failed alike.
    auto& troubles = reading.troubles;
    // Only the trouble just before is joined, so a failure of another step in between starts a new
    // line.
    if (!troubles.empty() && troubles.back().step == Trouble::Step::Mark &&
        troubles.back().error.message == marked.error().message)
        troubles.back().rows.push_back(row_id);
    else
        troubles.push_back({Trouble::Step::Mark, marked.error(), {row_id}});
}

void Reader::give_back(const Connection& conn, const std::vector<std::int64_t>& row_ids,
                       Reading& reading) {
    if (row_ids.empty()) return;
    if (auto r = spool::release_claims(conn, row_ids); !r) {
        // The rows stay claimed, so no perch is touched.
        reading.troubles.push_back({Trouble::Step::GiveBack, r.error(), row_ids});
        return;
    }
    // They wait again: a waiting poll of the perch is told, as of a new row.
    spool::touch_has_messages(id_);
}

void Reader::note(Reading* reading) {
    // Each call hands note_shown the whole current set in ascending id order, not just the row
    // that changed; after the last mark it is an empty list.
    const std::vector<std::int64_t> rows(unmarked_.begin(), unmarked_.end());
    // Without a Reading (from mark_noted) a failed note is dropped.
    if (auto r = spool::note_shown(id_, base_, rows); !r && reading != nullptr)
        reading->troubles.push_back({Trouble::Step::Note, DbError{0, r.error()}, rows});
}

std::optional<Trouble> Reader::mark_noted(const Connection& conn) {
    std::optional<Trouble> trouble;
    const std::size_t before = unmarked_.size();
    // Each noted row is tried once; those that still fail stay in unmarked_ and are gathered into
    // one Mark trouble carrying the first failure's error.
    std::erase_if(unmarked_, [&](std::int64_t row_id) {
        auto done = spool::confirm_delivered(conn, row_id);
        if (!done && !trouble) trouble = Trouble{Trouble::Step::Mark, done.error(), {}};
        if (!done) trouble->rows.push_back(row_id);
        return done.has_value();
    });
    // The note is written again only when some row was marked.
    if (unmarked_.size() != before) note(nullptr);
    return trouble;
}

}  // namespace messaging::spool_reader
