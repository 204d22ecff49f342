#include "cmd/send.hpp"

#include <cstdio>
#include <filesystem>

#include "base/error.hpp"
#include "platform/file_io.hpp"
#include "base/id_validate.hpp"
#include "platform/loopback.hpp"
#include "platform/process_identity.hpp"
#include "messaging/frame.hpp"
#include "state/registry.hpp"
#include "state/spool.hpp"
#include "platform/this_process.hpp"
#include "state/perch_record.hpp"
#include "base/utf8.hpp"
#include "state/zibery.hpp"

namespace cmd::send {
namespace {

namespace fs = std::filesystem;
namespace loopback = platform::loopback;
using Clock = std::chrono::steady_clock;

// Hands the message to the target's listener. True only when it was taken (see deliver_core).
bool deliver_live(std::string_view target, std::string_view from, std::string_view body,
                  const fs::path& zibery) {
    const auto text = state::registry::lookup_address(target, zibery);
    if (!text) return false;
    const auto addr = loopback::parse_address(*text);
    if (!addr) return false;  // no proof of a dead listener: the row stays
    // Whoever holds the port of a dead poll now must not receive the perch's mail.
    const auto pid = state::registry::lookup_pid(target, zibery);
    if (pid && !platform::process_identity::is_zib_process(*pid, std::nullopt)) {
        (void)state::registry::unregister_if_pid(target, *pid, zibery);
        return false;
    }
    auto conn = loopback::connect(*addr, kConnectLimit);
    if (!conn) return false;  // a busy or half-started poll: its row stays
    // A text that no reader takes is refused before anything is written.
    if (!messaging::frame::write_message(*conn, from, body, Clock::now() + kWriteLimit))
        return false;
    // A written frame is not yet a delivered one: a listener that ends before reading it
    // resets the connection, and then the message is ours to keep.
    return loopback::wait_peer_end(*conn, Clock::now() + kCloseWait) != loopback::PeerEnd::Reset;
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

void deliver_body(std::string_view target, std::string_view from, std::string_view body) {
    try {
        (void)deliver_core(target, from, body);
    } catch (const base::Stop& stop) {
        std::fprintf(stderr, "delivery to %.*s failed: %s\n", static_cast<int>(target.size()),
                     target.data(), stop.what());
    }
}

void deliver_body_anonymous(std::string_view target, std::string_view body) {
    deliver_body(target, "", body);
}

bool target_perch_exists(std::string_view id) {
    std::error_code ec;
    return fs::exists(state::zibery::info_file(id), ec);
}

bool is_target_online(std::string_view id) {
    std::error_code ec;
    if (!fs::exists(state::zibery::ready_file(id), ec)) return false;
    const fs::path folder = state::zibery::perch_dir(id);
    const auto pid = state::perch_record::get_pid_from_info(folder);
    if (!pid) return true;
    if (state::perch_record::is_process_alive(*pid)) return true;
    const auto parent = state::perch_record::get_parent_pid_from_info(folder);
    return parent && state::perch_record::is_process_alive(*parent);
}

bool ids_valid_or_report(const char* tag,
                         std::initializer_list<std::optional<std::string_view>> ids) {
    for (const auto& id : ids) {
        if (!id) continue;
        if (auto valid = base::id_validate::validate_agent_id(*id); !valid) {
            std::fprintf(stderr, "%s-INVALID: %s\n", tag, valid.error().message().c_str());
            return false;
        }
    }
    return true;
}

std::optional<std::string> read_body(const char* tag) {
    auto body = platform::this_process::read_stdin();
    if (!body) {
        std::fprintf(stderr, "%s-INVALID: cannot read the message from standard input: %s\n", tag,
                     body.error().c_str());
        return std::nullopt;
    }
    if (body->empty()) {
        std::fprintf(stderr,
                     "%s-INVALID: empty message (pipe the message body on standard input)\n", tag);
        return std::nullopt;
    }
    if (!base::utf8::valid(*body)) {
        std::fprintf(stderr, "%s-INVALID: the message is not valid UTF-8\n", tag);
        return std::nullopt;
    }
    return std::move(*body);
}

int run_send(const std::string& target, const std::optional<std::string>& from,
             const std::optional<std::string>& reply_to, bool deferred) {
    if (!ids_valid_or_report("SEND", {target, from, reply_to})) return 1;
    auto body = read_body("SEND");
    if (!body) return 1;
    // Replies go to the reply-to id when one is given, else to the sender.
    const std::string sender = reply_to.value_or(from.value_or(""));
    if (deferred) {
        const auto zibery = state::zibery::zibery_dir();
        if (auto r = state::spool::spool_message_deferred(target, sender, *body, zibery); !r) {
            std::fprintf(stderr, "SEND-FAILED:%s: %s\n", target.c_str(), r.error().message.c_str());
            return 1;
        }
        std::printf("DEFERRED:%s (spooled for its hooks)\n", target.c_str());
        return 0;
    }
    auto route = deliver_core(target, sender, *body);
    if (!route) {
        std::fprintf(stderr, "SEND-FAILED:%s: %s\n", target.c_str(), route.error().c_str());
        return 1;
    }
    if (*route == Route::Live)
        std::printf("SENT:%s (live)\n", target.c_str());
    else
        std::printf("SPOOLED:%s (not listening; delivered on its next poll)\n", target.c_str());
    return 0;
}

int run_reply(const std::string& sender, const std::optional<std::string>& my_id) {
    return run_send(sender, my_id, std::nullopt, false);
}

}  // namespace cmd::send
