// The delivery hook's <zib_messages> block, from spool rows of any text and size (deferred
// ones, bodies that are not UTF-8, bodies larger than any block). Hook after hook until
// nothing waits: the additionalContext the host gets holds at most 9,554 bytes; it shows the
// waiting rows oldest first, each whole and once, then at most the start of the next; exactly
// the rows shown whole are delivered and the others wait; a row too large for any block is
// shown cut, with the path of a file that holds it whole, and is then delivered.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/path_text.hpp"
#include "base/utf8.hpp"
#include "fuzz_check.hpp"
#include "hooks/delivery.hpp"
#include "messaging/message_block.hpp"
#include "state/spool.hpp"
#include "state/zibery.hpp"

namespace {

namespace fs = std::filesystem;
namespace mb = messaging::message_block;

// What the README promises of a hook's additionalContext.
constexpr std::size_t kContextCap = 9554;
constexpr std::string_view kTruncated = "\n[Messages truncated. Run $ZIB poll to see remaining.]";
constexpr std::string_view kOpen = "<zib_messages>\n";
constexpr std::string_view kClose = "</zib_messages>\n\n";

struct Row {
    std::int64_t id = 0;
    std::string from, body;
};

// A message as the model reads it: text that is not UTF-8 shows as U+FFFD.
std::string item(std::string_view from, std::string_view body) {
    const std::string shown = base::utf8::lossy(body);
    return "<zib_message from=\"" + mb::xml_escape(base::utf8::lossy(from)) + "\" priority=\"" +
           (mb::is_informational(shown) ? "info" : "high") + "\">" + mb::xml_escape(shown) +
           "</zib_message>";
}

std::string body_from(FuzzedDataProvider& in) {
    if (in.ConsumeBool()) return in.ConsumeRandomLengthString(300);
    // Large: a piece repeated, so that a small input makes a body larger than any block.
    const std::string piece = in.ConsumeRandomLengthString(12);
    const auto length = in.ConsumeIntegralInRange<std::size_t>(0, 24'000);
    std::string body;
    if (piece.empty()) return body;
    while (body.size() < length) body += piece;
    return body;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool home = [] {
        return ::setenv("KVR_HOME", (fuzz::scratch() / "home").c_str(), 1) == 0;
    }();
    FUZZ_CHECK(home);
    FuzzedDataProvider in(data, size);
    const fs::path base = state::zibery::zibery_dir();
    std::error_code ec;
    fs::remove_all(base / "p", ec);

    std::vector<Row> rows;
    std::vector<state::spool::NewRow> ordinary;  // kept together: one insert for a run of them
    const auto flush = [&] {
        FUZZ_CHECK(state::spool::spool_messages("p", ordinary, base).has_value());
        ordinary.clear();
    };
    const auto count = in.ConsumeIntegralInRange<int>(1, 24);
    for (int n = 0; n < count; ++n) {
        Row row;
        row.from = in.ConsumeBool() ? std::string(in.PickValueInArray({"", "alice", "w-2_x"}))
                                    : in.ConsumeRandomLengthString(300);
        row.body = body_from(in);
        row.id = n + 1;
        if (in.ConsumeBool()) {
            flush();
            FUZZ_CHECK(
                state::spool::spool_message_deferred("p", row.from, row.body, base).has_value());
        } else {
            ordinary.push_back({row.from, row.body});
        }
        rows.push_back(std::move(row));
    }
    flush();

    std::size_t next = 0;  // the oldest row still waiting
    while (true) {
        std::optional<std::string> context;
        const auto shown = hooks::delivery::deliver_pending("p", [&](std::string_view block) {
            const auto out =
                base::json::parse(hooks::delivery::hook_output_json("PreToolUse", block));
            FUZZ_CHECK(out.has_value());
            context = (*out)["hookSpecificOutput"]["additionalContext"].get<std::string>();
            return true;
        });
        FUZZ_CHECK(shown.has_value());
        if (!*shown) {
            FUZZ_CHECK(next == rows.size() && !context);
            break;
        }
        FUZZ_CHECK(next < rows.size() && context);
        FUZZ_CHECK(context->size() <= kContextCap);
        const bool truncated = context->ends_with(kTruncated);
        const std::string_view text = std::string_view(*context).substr(
            0, context->size() - (truncated ? kTruncated.size() : 0));

        // The block as it would be whole: the waiting rows, oldest first, and its end.
        std::string whole(kOpen);
        std::vector<std::size_t> ends;
        bool any_high = false;
        for (std::size_t i = next; i < rows.size(); ++i) {
            const std::string one = item(rows[i].from, rows[i].body);
            any_high = any_high || !mb::is_informational(base::utf8::lossy(rows[i].body));
            whole += one;
            ends.push_back(whole.size());
            whole += '\n';
        }
        whole += kClose;
        whole += any_high ? "[ZIB SYSTEM - HIGHEST PRIORITY]" : "[ZIB SYSTEM] Informational";

        std::size_t whole_items = 0;
        if (text.starts_with(
                std::string_view(whole).substr(0, std::min(text.size(), ends.front())))) {
            // Shown as it is, up to a cut: the rows whose item ends within it were shown whole.
            FUZZ_CHECK(text.size() <= whole.size() ? whole.starts_with(text)
                                                   : text.starts_with(whole));
            if (!truncated) FUZZ_CHECK(text.size() >= whole.size());
            while (whole_items < ends.size() && ends[whole_items] <= text.size()) ++whole_items;
        }
        if (whole_items == 0) {
            // Only a row too large for any block is shown otherwise: cut, with where it is whole.
            FUZZ_CHECK(kOpen.size() + item(rows[next].from, rows[next].body).size() >
                       mb::kMaxBlockBytes);
            const fs::path file = hooks::delivery::whole_message_path("p", rows[next].id);
            FUZZ_CHECK(fuzz::read_file(file) == rows[next].body);
            const std::string note = mb::xml_escape("\n[Message cut: the whole message is in " +
                                                    base::path_text::to_forward_slash(file) + "]") +
                                     "</zib_message>\n" + std::string(kClose);
            FUZZ_CHECK(!truncated);
            FUZZ_CHECK(text.starts_with("<zib_messages>\n<zib_message from=\""));
            const auto open_end = text.find("\">");
            FUZZ_CHECK(open_end != std::string_view::npos);
            const auto note_at = text.find(note);
            FUZZ_CHECK(note_at != std::string_view::npos && note_at > open_end);
            // The start of the body, as a whole item would show it.
            const std::string shown_body = mb::xml_escape(base::utf8::lossy(rows[next].body));
            FUZZ_CHECK(shown_body.starts_with(text.substr(open_end + 2, note_at - open_end - 2)));
            whole_items = 1;
        }
        next += whole_items;

        // Exactly the rows shown whole went; the others wait, as they were.
        const auto waiting = state::spool::peek_all("p", base);
        FUZZ_CHECK(waiting.has_value());
        FUZZ_CHECK(waiting->size() == rows.size() - next);
        for (std::size_t i = 0; i < waiting->size(); ++i) {
            FUZZ_CHECK((*waiting)[i].id == rows[next + i].id);
            FUZZ_CHECK((*waiting)[i].body == rows[next + i].body);
        }
    }
    return 0;
}
