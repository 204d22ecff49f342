#include "messaging/delivery.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <filesystem>

#include "base/error.hpp"
#include "base/utf8.hpp"
#include "messaging/frame.hpp"
#include "platform/loopback.hpp"
#include "platform/test_timing.hpp"
#include "state/perch.hpp"
#include "state/registry.hpp"
#include "state/spool.hpp"
#include "state/zibery.hpp"

namespace messaging::delivery {
namespace {

namespace fs = std::filesystem;
namespace loopback = platform::loopback;
using Clock = std::chrono::steady_clock;

// Hands the message to the target's listener. True only when it was taken (see deliver_core).
bool deliver_live(std::string_view target, std::string_view from, std::string_view body,
                  const fs::path& zibery) {
    const auto row = state::registry::lookup(target, zibery);
    if (!row) return false;
    const auto addr = loopback::parse_address(row->address);
    if (!addr) return false;  // no proof of a dead listener: the row stays
    // Whoever holds the port of a dead poll now must not receive the perch's mail, nor anyone
    // who got the poll's pid since.
    if (row->pid && !state::registry::registrant_lives(*row)) {
        (void)state::registry::unregister_if_pid(target, *row->pid, zibery);
        return false;
    }
    auto conn = loopback::connect(*addr, kConnectLimit);
    if (!conn) return false;  // a busy or half-started poll: its row stays
    // A text that no reader takes is refused before anything is written.
    using platform::test_timing::Knob;
    const auto write_limit = platform::test_timing::value(Knob::WriteLimit, kWriteLimit);
    if (!messaging::frame::write_message(*conn, from, body, Clock::now() + write_limit)) {
        loopback::abort(*conn);
        return false;
    }
    // A written frame is not yet a delivered one: only the listener's answer says that it is
    // kept. An end without it (a listener killed before keeping it, or one of an older build)
    // leaves the message to us.
    const auto answer_wait = platform::test_timing::value(Knob::AnswerWait, kAnswerWait);
    const auto answer = loopback::wait_first_byte(*conn, Clock::now() + answer_wait);
    if (answer == messaging::frame::kKept) return true;
    loopback::abort(*conn);
    return false;
}

}  // namespace

std::expected<Route, std::string> deliver_core(std::string_view target, std::string_view from,
                                               std::string_view body) {
    const fs::path zibery = state::zibery::zibery_dir();
    // The listener drops frames that are not UTF-8: such a message goes straight to the spool
    // instead of being lost on the wire.
    if (base::utf8::valid(body) && base::utf8::valid(from) &&
        deliver_live(target, from, body, zibery))
        return Route::Live;
    if (auto spooled = state::spool::spool_message(target, from, body, zibery); !spooled)
        return std::unexpected(spooled.error().message);
    return Route::Spooled;
}

std::expected<Route, std::string> deliver_body(std::string_view target, std::string_view from,
                                               std::string_view body) {
    const auto route = base::contain_stop([&] { return deliver_core(target, from, body); });
    if (!route)
        return std::unexpected(
            fmt::format("delivery to {} failed: {}", base::utf8::printable(target), route.error()));
    return route;
}

std::expected<Route, std::string> deliver_body_anonymous(std::string_view target,
                                                         std::string_view body) {
    return deliver_body(target, "", body);
}

bool target_perch_exists(std::string_view id) {
    std::error_code ec;
    return fs::exists(state::perch::files(id).info(), ec);
}

}  // namespace messaging::delivery
