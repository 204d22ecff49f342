#include "live/context.hpp"

#include <fmt/format.h>

#include <cstdio>

#include "base/eprint.hpp"
#include "base/id_validate.hpp"
#include "base/path_text.hpp"
#include "base/time.hpp"
#include "base/utf8.hpp"
#include "live/history.hpp"
#include "live/session.hpp"
#include "platform/file_io.hpp"
#include "platform/local_time.hpp"
#include "state/drop_files.hpp"
#include "state/zibery.hpp"

namespace live::context {

namespace {

constexpr std::string_view kPulseLogHeading = "## Pulse Log (gen";

// Context files are this program's own: never read through a link, never without a limit.
constexpr std::size_t kMaxContextBytes = 16 << 20;

std::expected<std::string, std::string> read_context(const fs::path& path) {
    return platform::file_io::read_regular_file(path, kMaxContextBytes,
                                                platform::file_io::Links::Refuse);
}

// The file as UTF-8 text; nothing when it is missing, unreadable or not UTF-8.
std::optional<std::string> read_text(const fs::path& path) {
    auto bytes = read_context(path);
    if (!bytes || !base::utf8::valid(*bytes)) return std::nullopt;
    return std::move(*bytes);
}

// True when the line would open a section: "##" alone or followed by a blank, as a Markdown
// heading of the second level is written.
bool reads_as_section_heading(std::string_view line) {
    if (!line.starts_with("##")) return false;
    return line.size() == 2 || line[2] == ' ' || line[2] == '\t' || line[2] == '\r' ||
           line[2] == '\n';
}

// The text with a backslash before every line that would read as a section heading. Text the
// file takes in (a summary, a drop file, an amendment) is the body of its own section and never
// opens one: a "## Status" or "## Pulse Log (gen 7)" in it must not pass for the file's own.
std::string escape_headings(std::string_view text) {
    std::string out;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const auto nl = text.find('\n', pos);
        const std::size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
        const std::string_view line = text.substr(pos, end - pos);
        if (reads_as_section_heading(line)) out += '\\';
        out += line;
        pos = end;
    }
    return out;
}

std::string local_iso_now() {
    return platform::local_time::format_local_iso_offset(base::time::now_epoch_secs()).value_or("");
}

// `section` (which starts with its own "\n") placed before the pulse log: the text before it
// loses its trailing white space, and one empty line stands on each side of the section.
// Without a pulse log the section goes at the very end, as it is.
std::string insert_before_pulse_log(std::string_view text, std::string_view section) {
    const auto at = find_pulse_log(text);
    if (!at) return std::string(text) + std::string(section);
    const std::string_view before = base::utf8::trim_end(text.substr(0, *at));
    std::string out(before);
    if (!out.empty()) out += "\n";
    out += section;
    out += "\n";
    out += text.substr(*at);
    return out;
}

struct DropKind {
    std::string_view kind;
    std::string_view heading;
};
constexpr DropKind kDropKinds[] = {{"commune", "Pending Commune"}, {"signoff", "Pending Signoff"}};
constexpr std::string_view kAmendmentHeading = "## Post-Signoff Amendment (";

// True for the heading of a pending section or an amendment: what stands under it came from
// outside the file.
bool opens_taken_in_section(std::string_view line) {
    if (line.starts_with(kAmendmentHeading)) return true;
    for (const auto& drop : kDropKinds)
        if (line.starts_with(fmt::format("## {} (written ", drop.heading))) return true;
    return false;
}

std::string no_context_token(std::string_view id, std::string_view reason) {
    return fmt::format("{}{} ({})", NO_CONTEXT_PREFIX, id, reason);
}

void print_error(const std::string& message) {
    std::fflush(stdout);
    fmt::print(stderr, "{}\n", message);
}

// The file was written; a history that could not record it is said, and fails the command.
int report_history(std::string_view self_id, const history::Recording& recording) {
    if (recording) return 0;
    print_error(history::failure_line(self_id, recording));
    return 1;
}

std::string join_words(const std::vector<std::string>& words) {
    std::string out;
    for (const auto& w : words) {
        if (!out.empty()) out += ' ';
        out += w;
    }
    return out;
}

}  // namespace

// ---- files and payload ------------------------------------------------------------------

fs::path context_file(std::string_view self_id) {
    return state::zibery::psyche_dir() / base::path_text::from_utf8(fmt::format("{}.md", self_id));
}
fs::path memformat_file(std::string_view self_id) {
    return state::zibery::psyche_dir() /
           base::path_text::from_utf8(fmt::format("{}-memformat.xml", self_id));
}
std::optional<std::size_t> find_pulse_log(std::string_view text) {
    std::size_t line = 0;
    while (line < text.size()) {
        if (text.substr(line).starts_with(kPulseLogHeading)) return line;
        const auto nl = text.find('\n', line);
        if (nl == std::string_view::npos) break;
        line = nl + 1;
    }
    return std::nullopt;
}

std::string strip_pulse_log(std::string_view text) {
    const auto at = find_pulse_log(text);
    if (!at) return std::string(text);
    return std::string(base::utf8::trim_end(text.substr(0, *at))) + "\n";
}

bool append_pending_sections(std::string& payload, const fs::path& project,
                             std::string_view self_id) {
    const fs::path context = context_file(self_id);
    bool appended = false;
    for (const auto& [kind, heading] : kDropKinds) {
        const fs::path drop = state::drop_files::path(project, self_id, kind);
        const auto body = state::drop_files::read(project, self_id, kind);
        if (!body) continue;

        std::optional<std::string> written;
        if (const auto mtime = platform::file_io::mtime_epoch(drop))
            written = platform::local_time::format_local_iso_offset(*mtime);
        std::string section =
            fmt::format("\n## {} (written {})\n{}", heading, written ? *written : local_iso_now(),
                        escape_headings(*body));
        if (!body->ends_with('\n')) section += '\n';

        std::error_code ec;
        fs::create_directories(context.parent_path(), ec);
        // The whole file is replaced, so a failed write never leaves it cut short.
        std::expected<void, std::string> done;
        if (platform::file_io::entry_exists(context)) {
            auto old = read_context(context);
            if (old)
                done = platform::file_io::atomic_write_string(
                    context, insert_before_pulse_log(*old, section),
                    platform::file_io::Durable::Name);
            else
                done = std::unexpected(old.error());
        } else {
            done = platform::file_io::atomic_write_string(context, section,
                                                          platform::file_io::Durable::Name);
        }
        if (!done) {
            base::eprint_warning(fmt::format(
                "psyche-download: failed to append pending {} for {} to {}: {} (drop file "
                "retained for retry)",
                kind, self_id, context.string(), done.error()));
            continue;
        }
        fs::remove(drop, ec);
        if (find_pulse_log(payload)) {
            payload = insert_before_pulse_log(payload, section);
        } else {
            if (!payload.empty() && !payload.ends_with('\n')) payload += '\n';
            payload += section;
        }
        appended = true;
    }
    return appended;
}

std::optional<std::string> download_payload(std::string_view self_id) {
    std::string payload;
    bool found = false;
    if (const auto memformat = read_text(memformat_file(self_id))) {
        payload += "<memformat>\n" + *memformat + "</memformat>\n\n";
        found = true;
    }
    if (const auto context = read_text(context_file(self_id))) {
        payload += *context;
        found = true;
    }
    std::error_code ec;
    const fs::path here = fs::current_path(ec);
    if (!ec && append_pending_sections(payload, here, self_id)) found = true;
    if (!found) return std::nullopt;
    return payload;
}

std::optional<std::string> download_payload_for_injection(std::string_view self_id) {
    auto payload = download_payload(self_id);
    if (!payload) return std::nullopt;
    return strip_pulse_log(*payload);
}

// ---- amendment and saving ---------------------------------------------------------------

std::expected<AmendSignoffOutcome, std::string> amend_signoff_result(std::string_view self_id,
                                                                     std::string_view message) {
    const std::string_view body = base::utf8::trim(message);
    if (body.empty()) return std::unexpected(std::string("empty amendment body"));
    const fs::path context = context_file(self_id);
    if (!platform::file_io::entry_exists(context))
        return std::unexpected(no_context_token(self_id, "nothing to amend — no stored context"));
    auto old = read_context(context);
    if (!old) return std::unexpected(fmt::format("failed to read context file: {}", old.error()));
    if (!base::utf8::valid(*old))
        return std::unexpected(
            std::string("failed to read context file: stream did not contain valid UTF-8"));

    const std::string amendment =
        fmt::format("\n\n{}{})\n{}\n", kAmendmentHeading, local_iso_now(), escape_headings(body));
    std::string updated;
    if (const auto at = find_pulse_log(*old)) {
        updated = std::string(base::utf8::trim_end(std::string_view(*old).substr(0, *at))) +
                  amendment + "\n" + old->substr(*at);
    } else {
        updated = std::string(base::utf8::trim_end(*old)) + amendment;
    }
    if (auto w = platform::file_io::atomic_write_string(context, updated,
                                                        platform::file_io::Durable::Name);
        !w)
        return std::unexpected(fmt::format("failed to write amended context: {}", w.error()));
    state::zibery::write_last_commune_epoch_now(self_id);
    return AmendSignoffOutcome{.history =
                                   history::git_audit_commit(state::zibery::psyche_dir(), self_id)};
}

namespace {

// The context file cut into a preamble (before the first "## " line), its sections other
// than its own "## Status", what it took in (pending sections and amendments) and the pulse
// log (from its heading to the end).
struct Layout {
    std::string preamble;
    std::vector<std::string> sections;
    // From the first pending section or amendment to the pulse log, as it stands: its text came
    // from outside, and a file of an older build may hold heading lines in it that are no
    // headings of the file's own.
    std::string taken_in;
    std::string pulse_log;
};

Layout split_layout(std::string_view text) {
    Layout layout;
    if (const auto at = find_pulse_log(text)) {
        layout.pulse_log = std::string(text.substr(*at));
        text = text.substr(0, *at);
    }
    std::string* current = &layout.preamble;
    bool in_status = false;
    std::size_t pos = 0;
    while (pos < text.size()) {
        auto nl = text.find('\n', pos);
        const std::size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
        const std::string_view line = text.substr(pos, end - pos);
        if (opens_taken_in_section(line)) {
            layout.taken_in = std::string(text.substr(pos));
            break;
        }
        if (line.starts_with("## ")) {
            in_status = base::utf8::trim_end(line) == "## Status";
            if (!in_status) {
                layout.sections.emplace_back();
                current = &layout.sections.back();
            }
        }
        if (!in_status) *current += line;
        pos = end;
    }
    return layout;
}

}  // namespace

std::string saved_text(std::string_view old, std::string_view summary) {
    const Layout layout = split_layout(old);
    std::vector<std::string> parts;
    // Leading blank lines go, but not the first line's indent: " ## x" is no heading, "## x" is.
    std::string_view pre = layout.preamble;
    const auto first = pre.find_first_not_of(" \t\r\n");
    if (first != std::string_view::npos) {
        const auto line_break = pre.find_last_of('\n', first);
        pre.remove_prefix(line_break == std::string_view::npos ? 0 : line_break + 1);
    }
    if (pre = base::utf8::trim_end(pre); !base::utf8::trim(pre).empty()) parts.emplace_back(pre);
    parts.push_back(fmt::format("## Status\n{}", escape_headings(base::utf8::trim(summary))));
    // A bare heading stays a heading: "## " trimmed to "##" would join the section above.
    for (const auto& section : layout.sections) {
        std::string_view s = base::utf8::trim_end(section);
        parts.emplace_back(s.size() < 3 ? std::string_view(section).substr(0, 3) : s);
    }
    if (!layout.taken_in.empty()) parts.emplace_back(base::utf8::trim_end(layout.taken_in));
    if (!layout.pulse_log.empty()) parts.emplace_back(base::utf8::trim_end(layout.pulse_log));
    std::string updated;
    for (const auto& part : parts) {
        if (!updated.empty()) updated += "\n";
        updated += part;
        updated += "\n";
    }
    return updated;
}

std::expected<history::Recording, std::string> save_context(std::string_view self_id,
                                                            std::string_view summary) {
    const fs::path context = context_file(self_id);
    if (base::utf8::trim(summary).empty()) {
        if (!platform::file_io::entry_exists(context))
            return std::unexpected(no_context_token(self_id, "no stored context"));
        return history::git_audit_commit(state::zibery::psyche_dir(), self_id);
    }
    std::string old;
    if (platform::file_io::entry_exists(context)) {
        auto read = read_context(context);
        if (!read)
            return std::unexpected(fmt::format("failed to read context file: {}", read.error()));
        old = std::move(*read);
    }
    if (auto w = platform::file_io::atomic_write_string(context, saved_text(old, summary),
                                                        platform::file_io::Durable::Name);
        !w)
        return std::unexpected(fmt::format("failed to write context file: {}", w.error()));
    return history::git_audit_commit(state::zibery::psyche_dir(), self_id);
}

// ---- handlers ---------------------------------------------------------------------------

int run_download(const std::optional<std::string>& self_id) {
    const auto id = session::resolve_self_id(self_id, "live psyche-download");
    if (!id) return 1;
    const auto payload = download_payload(*id);
    int status = 0;
    if (!payload) {
        std::fflush(stdout);
        fmt::print(stderr, "{}\n", no_context_token(*id, "no stored context"));
    } else {
        std::fwrite(payload->data(), 1, payload->size(), stdout);
        // Judged now, before the look below can leave errno saying something else.
        status = platform::file_io::finish_stdout(0);
    }
    // What could not be folded in stays in the project, and would never reach the psyche
    // unseen.
    std::error_code ec;
    if (const fs::path here = fs::current_path(ec); !ec)
        for (const auto& refused : state::drop_files::refused(here, *id))
            base::eprint_warning(
                fmt::format("psyche-download: {}", state::drop_files::refusal_text(refused)));
    return status;
}

int run_amend_signoff(const std::string& self_id, const std::vector<std::string>& words) {
    if (!base::id_validate::live_id_valid_or_report(self_id)) return 1;
    auto outcome = amend_signoff_result(self_id, join_words(words));
    if (!outcome) {
        print_error(outcome.error());
        return 1;
    }
    fmt::print("AMENDED:{}\n", self_id);
    std::fflush(stdout);
    return report_history(self_id, outcome->history);
}

int run_context_save(const std::string& self_id, const std::vector<std::string>& words) {
    if (!base::id_validate::live_id_valid_or_report(self_id)) return 1;
    const auto saved = save_context(self_id, join_words(words));
    if (!saved) {
        print_error(saved.error());
        return 1;
    }
    fmt::print("SAVED:{} ({})\n", self_id, context_file(self_id).string());
    std::fflush(stdout);
    return report_history(self_id, *saved);
}

}  // namespace live::context
