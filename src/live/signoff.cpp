#include "live/signoff.hpp"

#include <fmt/format.h>

#include <cstdio>

#include "base/ascii.hpp"
#include "base/error.hpp"
#include "live/commands.hpp"
#include "messaging/delivery.hpp"
#include "messaging/event.hpp"
#include "platform/local_time.hpp"
#include "state/perch.hpp"
#include "state/zibery.hpp"

namespace live::signoff {

namespace fs = std::filesystem;

std::expected<SignoffOutcome, std::string> signoff_result(
    std::string_view self_id, bool has_psyche, const std::optional<std::string>& message) {
    if (has_psyche) {
        const std::string psyche_id = state::zibery::psyche_id(self_id);
        if (state::perch::is_served(psyche_id)) {
            const auto payload = messaging::event::compose_init_signoff_payload(
                platform::local_time::format_timestamp(), message);
            // An envelope that reached neither the psyche's listener nor its spool leaves the
            // psyche running: nothing is stopped, so that the sign-off can be given again.
            const auto sent = base::contain_stop(
                [&] { return messaging::delivery::deliver_core(psyche_id, "", payload); });
            if (!sent)
                return std::unexpected(
                    fmt::format("cannot deliver the sign-off to {}: {}; nothing was stopped",
                                psyche_id, sent.error()));
            state::zibery::write_last_commune_epoch_now(self_id);
        }
    }
    // Only the listener that wrote the record is ended: a reused pid may belong to anything.
    (void)state::perch::stop_poll(state::perch::files(self_id).folder, self_id);
    if (auto offline = state::perch::take_offline(state::perch::files(self_id).folder); !offline)
        return std::unexpected(
            fmt::format("{} may still read as online: {}", self_id, offline.error()));
    return SignoffOutcome{.signed_off = true, .has_psyche = has_psyche};
}

std::optional<bool> parse_has_psyche(const std::optional<std::string>& text) {
    if (!text) return true;
    const std::string word = base::ascii::lower(*text);
    if (word == "true" || word == "yes" || word == "1" || word == "on") return true;
    if (word == "false" || word == "no" || word == "0" || word == "off") return false;
    return std::nullopt;
}

int run(const std::string& id, const std::optional<std::string>& has_psyche,
        const std::optional<std::string>& message) {
    // Only a live agent is signed off: a ghost would be reported signed off with nothing done.
    if (!live::commands::live_agent_named_or_report(id)) return 1;
    const auto psyche = parse_has_psyche(has_psyche);
    if (!psyche) {
        fmt::print(stderr, "invalid has_psyche '{}': expected true or false\n", *has_psyche);
        return 1;
    }
    const auto outcome = signoff_result(id, *psyche, message);
    if (!outcome) {
        fmt::print(stderr, "signoff of {} failed: {}\n", id, outcome.error());
        return 1;
    }
    fmt::print("SIGNOFF:{} has_psyche={}\n", id, outcome->has_psyche);
    return 0;
}

}  // namespace live::signoff
