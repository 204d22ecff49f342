#include "live/commune.hpp"

#include <fmt/format.h>

#include <cstdio>

#include "base/error.hpp"
#include "base/utf8.hpp"
#include "live/session.hpp"
#include "messaging/delivery.hpp"
#include "platform/console_text.hpp"
#include "platform/file_io.hpp"
#include "platform/local_time.hpp"
#include "state/agent_ids.hpp"
#include "state/perch.hpp"
#include "state/spool.hpp"
#include "state/zibery.hpp"

namespace live::commune {

std::expected<CommuneOutcome, std::string> commune_result(std::string_view self_id,
                                                          std::string_view note) {
    // A note the psyche's listener could not read would wait in the spool as raw bytes.
    if (!base::utf8::valid(note))
        return std::unexpected(std::string("the commune note is not valid UTF-8"));
    const std::string_view body = base::utf8::trim(note);
    if (body.empty()) return std::unexpected(std::string("empty commune body"));
    const std::string psyche = state::zibery::psyche_id(self_id);
    const std::string text =
        fmt::format("COMMUNE ({}): {}", platform::local_time::format_timestamp(), body);

    CommuneOutcome outcome{.psyche_id = psyche};
    // An online psyche is offered the note live; an offline one (its poll ended, or its wrapper
    // is between two polls after a crash) finds it in its spool at its next poll.
    if (state::perch::is_online(psyche)) {
        outcome.psyche_online = true;
        // The live path falls back to the spool by itself; only a message that reached
        // neither is a failure.
        const auto sent =
            base::contain_stop([&] { return messaging::delivery::deliver_core(psyche, "", text); });
        if (!sent)
            return std::unexpected(
                fmt::format("cannot deliver the commune to {}: {}", psyche, sent.error()));
        outcome.delivered = *sent == messaging::delivery::Route::Live;
    } else if (messaging::delivery::target_perch_exists(psyche)) {
        // A note that did not reach the spool is reported, not counted as sent.
        if (auto spooled =
                state::spool::spool_message(psyche, "", text, state::zibery::zibery_dir());
            !spooled)
            return std::unexpected(fmt::format("cannot queue the commune for {}: {}", psyche,
                                               spooled.error().message));
    } else {
        return std::unexpected(
            fmt::format("NO_PERCH:{} has no perch (start a live session first)", psyche));
    }
    state::zibery::write_last_commune_epoch_now(self_id);
    state::agent_ids::bump(self_id, state::agent_ids::BumpKind::Commune);
    return outcome;
}

int run_commune(const std::optional<std::string>& self_id) {
    const auto id = session::resolve_self_id(self_id, "live commune");
    if (!id) return 1;
    const auto note = platform::file_io::read_stdin();
    if (!note) {
        fmt::print(stderr, "live commune: cannot read standard input: {}\n", note.error());
        return 1;
    }
    auto result = commune_result(*id, platform::console_text::from_console(*note));
    if (!result) {
        std::fflush(stdout);
        fmt::print(stderr, "{}\n", result.error());
        return 1;
    }
    fmt::print("COMMUNE:{} ({})\n", result->psyche_id,
               result->delivered       ? "delivered"
               : result->psyche_online ? "queued; the psyche reads it at its next poll"
                                       : "queued; the psyche is offline");
    std::fflush(stdout);
    return 0;
}

}  // namespace live::commune
