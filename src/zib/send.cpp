/*
 * Delivers one message to a perch, live over loopback TCP when possible and into its spool
 * otherwise, and runs the send, reply and ring commands on top of that. deliver_core looks up the
 * target's registered address and connects within two seconds. It writes one frame. Any failure on
 * that path, or a body or sender that is not UTF-8, ends in spool_message. When the connect fails
 * and the registered pid is dead, the registration is dropped. run_ring binds FROM's listener
 * before sending, then waits up to 120 seconds for a frame or a spool row from the target.
 */
#include "zib/send.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <fmt/format.h>

#include "common/error.hpp"
#include "common/file_io.hpp"
#include "common/id_validate.hpp"
#include "common/listener.hpp"
#include "common/protocol.hpp"
#include "common/registry.hpp"
#include "common/spool.hpp"
#include "common/types.hpp"
#include "common/utf8.hpp"
#include "common/zibery.hpp"
#include "zib/poll.hpp"
#include "zib/stop_signals.hpp"

namespace zib::send {
namespace {

namespace fs = std::filesystem;

// Upper bound on the wait for a non-blocking connect to finish; past it connect_loopback returns
// -1 and deliver_core spools the message.
constexpr int kConnectLimitMs = 2000;
// How long ring waits for the reply after sending; the RING-TIMEOUT text prints this number.
constexpr int kRingWaitSecs = 120;

// A socket connected to `addr` within the connect limit, or -1.
int connect_loopback(const LoopbackAddress& addr) {
    // sockaddr_storage holds either address family, so one socket and connect path serves both;
    // len records the size of the family actually filled in.
    sockaddr_storage ss{};
    socklen_t len = 0;
    if (addr.v6) {
        auto* sa = reinterpret_cast<sockaddr_in6*>(&ss);
        sa->sin6_family = AF_INET6;
        sa->sin6_port = htons(addr.port);
        // The host text must parse as an address of that family; otherwise no socket is created at
        // all.
        if (::inet_pton(AF_INET6, addr.host.c_str(), &sa->sin6_addr) != 1) return -1;
        len = sizeof *sa;
    } else {
        auto* sa = reinterpret_cast<sockaddr_in*>(&ss);
        sa->sin_family = AF_INET;
        sa->sin_port = htons(addr.port);
        if (::inet_pton(AF_INET, addr.host.c_str(), &sa->sin_addr) != 1) return -1;
        len = sizeof *sa;
    }
    // Non-blocking, so connect returns at once with EINPROGRESS and the wait below can be bounded;
    // SOCK_CLOEXEC keeps the descriptor out of any program this process executes.
    const int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    // A zero return means the connection completed at once, and the bounded wait is skipped.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
        if (errno != EINPROGRESS) {
            ::close(fd);
            return -1;
        }
        pollfd p{fd, POLLOUT, 0};
        int r;
        // A poll interrupted by a signal is retried; each retry waits up to the full limit again.
        do {
            r = ::poll(&p, 1, kConnectLimitMs);
        } while (r < 0 && errno == EINTR);
        int err = 0;
        socklen_t errlen = sizeof err;
        // r == 0 is a timeout and r < 0 a poll failure; when the socket is writable, SO_ERROR
        // still has to be read to tell a finished connect from a refused one.
        if (r <= 0 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &errlen) != 0 || err != 0) {
            ::close(fd);
            return -1;
        }
    }
    // Only the connect was bounded; the caller receives a socket back in blocking mode.
    const int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return fd;
}

std::optional<std::uint16_t> parse_port(std::string_view text) {
    // Accepts 1 to 5 decimal digits and nothing else, up to 65535: "80" passes, while "+80", "-1",
    // "80x" and "123456" are refused. Zero passes here and is refused by the caller.
    if (text.empty() || text.size() > 5) return std::nullopt;
    unsigned value = 0;
    const auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || p != text.data() + text.size() || value > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}



// The message body of a command, or nothing after the refusal was printed.
std::optional<std::string> read_body(const char* tag) {
    // `tag` only prefixes the refusal texts, giving e.g. "SEND-INVALID: ..." or "RING-INVALID:
    // ...".
    auto body = common::file_io::read_fd(0);
    if (!body) {
        std::fprintf(stderr, "%s-INVALID: cannot read the message from standard input: %s\n", tag,
                     body.error().c_str());
        return std::nullopt;
    }
    // An empty body is refused rather than delivered as an empty message.
    if (body->empty()) {
        std::fprintf(stderr, "%s-INVALID: empty message (pipe the message body on standard input)\n",
                     tag);
        return std::nullopt;
    }
    // Refused here, so a command never sends a non-UTF-8 body, although deliver_core itself would
    // spool one.
    if (!common::utf8::valid(*body)) {
        std::fprintf(stderr, "%s-INVALID: the message is not valid UTF-8\n", tag);
        return std::nullopt;
    }
    return std::move(*body);
}

}  // namespace

std::optional<LoopbackAddress> parse_loopback_address(std::string_view text) {
    LoopbackAddress addr;
    std::string_view host, port;
    // Bracketed text is IPv6: the host lies between "[" and "]:", and the port follows. For
    // example, "[::1]:5000" gives host "::1" and port 5000.
    if (text.starts_with("[")) {
        const auto close = text.find("]:");
        if (close == std::string_view::npos) return std::nullopt;
        host = text.substr(1, close - 1);
        port = text.substr(close + 2);
        in6_addr a6{};
        if (::inet_pton(AF_INET6, std::string(host).c_str(), &a6) != 1) return std::nullopt;
        if (!IN6_IS_ADDR_LOOPBACK(&a6)) return std::nullopt;
        addr.v6 = true;
    } else {
        const auto colon = text.rfind(':');
        if (colon == std::string_view::npos) return std::nullopt;
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
        in_addr a4{};
        if (::inet_pton(AF_INET, std::string(host).c_str(), &a4) != 1) return std::nullopt;
        if ((ntohl(a4.s_addr) >> 24) != 127) return std::nullopt;
    }
    const auto p = parse_port(port);
    // Port 0 is refused, as is any port that does not parse.
    if (!p || *p == 0) return std::nullopt;
    // The host is kept as text; connect_loopback parses it again into the binary address.
    addr.host = std::string(host);
    addr.port = *p;
    return addr;
}

std::expected<Route, std::string> deliver_core(std::string_view target, std::string_view from,
                                               std::string_view body) {
    // A Stop thrown here is not caught; deliver_body is the caller that contains it.
    const fs::path zibery = common::zibery::zibery_dir();
    // The listener drops frames that are not UTF-8: such a message goes straight to the spool
    // instead of being lost on the wire. (One over the frame limit is refused by the writer
    // before anything is sent, and so is spooled below too.)
    if (common::utf8::valid(body) && common::utf8::valid(from)) {
        // No registered address, an address that is not loopback, or a failed connect each fall
        // through to the spool.
        if (auto text = common::registry::lookup_address(target, zibery)) {
            if (auto addr = parse_loopback_address(*text)) {
                const int fd = connect_loopback(*addr);
                if (fd < 0) {
                    // A failed connect whose registered pid is no longer alive marks a stale
                    // registration; it is dropped for that pid, and the message still goes to the
                    // spool below.
                    const auto pid = common::registry::lookup_pid(target, zibery);
                    if (pid && !common::types::is_process_alive(*pid))
                        (void)common::registry::unregister_if_pid(target, *pid, zibery);
                } else {
                    // The socket is closed either way; only a successful write counts as Live, and
                    // a failed one falls through to the spool.
                    const auto written = common::protocol::write_message(fd, from, body);
                    ::close(fd);
                    if (written) return Route::Live;
                }
            }
        }
    }
    // A spool failure is the only error deliver_core returns, carrying the spool's own message
    // text.
    if (auto spooled = common::spool::spool_message(target, from, body, zibery); !spooled)
        return std::unexpected(spooled.error().message);
    return Route::Spooled;
}

void deliver_body(std::string_view target, std::string_view from, std::string_view body) {
    // Only a Stop is caught and printed with the target; the Route and any spool error are
    // discarded.
    try {
        (void)deliver_core(target, from, body);
    } catch (const common::Stop& stop) {
        std::fprintf(stderr, "delivery to %.*s failed: %s\n", static_cast<int>(target.size()),
                     target.data(), stop.what());
    }
}

void deliver_body_anonymous(std::string_view target, std::string_view body) {
    // Anonymous means an empty sender id.
    deliver_body(target, "", body);
}

bool target_perch_exists(std::string_view id) {
    // An error while checking reads as absent, since fs::exists with an error code returns false
    // then.
    std::error_code ec;
    return fs::exists(common::zibery::info_file(id), ec);
}

bool is_target_online(std::string_view id) {
    std::error_code ec;
    // Without the ready file the target is offline. With it, a pid that cannot be read counts as
    // online. Otherwise the pid or the recorded parent pid must be alive, so a dead pid with a
    // live parent still reads as online.
    if (!fs::exists(common::zibery::ready_file(id), ec)) return false;
    const fs::path folder = common::zibery::perch_dir(id);
    const auto pid = common::types::get_pid_from_info(folder);
    if (!pid) return true;
    if (common::types::is_process_alive(*pid)) return true;
    const auto parent = common::types::get_parent_pid_from_info(folder);
    return parent && common::types::is_process_alive(*parent);
}

int run_send(const std::string& target, const std::optional<std::string>& from,
             const std::optional<std::string>& reply_to, bool deferred) {
    // Ids are checked before standard input is read, so a bad id fails without consuming the body.
    if (!common::id_validate::ids_valid_or_report({target, from, reply_to})) return 1;
    auto body = read_body("SEND");
    if (!body) return 1;
    // Replies go to the reply-to id when one is given, else to the sender.
    const std::string sender = reply_to.value_or(from.value_or(""));
    // Deferred delivery never tries the live path; the exit status reflects only the deferred
    // spool write.
    if (deferred) {
        const auto zibery = common::zibery::zibery_dir();
        if (auto r = common::spool::spool_message_deferred(target, sender, *body, zibery); !r) {
            std::fprintf(stderr, "SEND-FAILED:%s: %s\n", target.c_str(), r.error().message.c_str());
            return 1;
        }
        std::printf("DEFERRED:%s (spooled for its hooks)\n", target.c_str());
        return 0;
    }
    // Live and spooled both succeed with status 0; only a spool failure gives 1.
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
    // Sends to `sender` as `my_id`, with the body from standard input, never deferred.
    return run_send(sender, my_id, std::nullopt, false);
}

int run_ring(const std::string& target, const std::optional<std::string>& from) {
    if (!common::id_validate::ids_valid_or_report({target, from})) return 1;
    // Without FROM there is no inbox on which to listen for the reply.
    if (!from) {
        std::fprintf(stderr, "RING-INVALID: ring needs FROM, the perch that receives the reply\n");
        return 1;
    }
    auto body = read_body("RING");
    if (!body) return 1;
    const fs::path zibery = common::zibery::zibery_dir();

    // A running poll of FROM receives the reply itself; ring only sends then.
    if (const auto pid = common::registry::lookup_pid(*from, zibery);
        pid && *pid != static_cast<std::uint32_t>(::getpid()) &&
        common::types::is_process_alive(*pid)) {
        // Another living process, not this one, is registered for FROM; ring only delivers and
        // leaves the reply to that process.
        auto route = deliver_core(target, *from, *body);
        if (!route) {
            std::fprintf(stderr, "SEND-FAILED:%s: %s\n", target.c_str(), route.error().c_str());
            return 1;
        }
        std::printf("RANG:%s (the reply arrives on the running poll of %s)\n", target.c_str(),
                    from->c_str());
        return 0;
    }

    // Rows already waiting in FROM's spool are not the reply.
    std::int64_t baseline = 0;
    // The baseline is the newest spool row id before the send, so a reply found later must have a
    // larger id; an empty or unreadable spool keeps 0.
    if (auto rows = common::spool::peek_all(*from, zibery); rows && !rows->empty())
        baseline = rows->back().id;

    // Installed before the wait, so SIGTERM, SIGINT or SIGHUP end the loop and reach the timeout
    // message instead of killing the process.
    stop_signals::install();
    // Bound before sending, so a reply that comes back at once already finds FROM listening.
    auto listener = common::listener::Listener::bind(*from, std::chrono::milliseconds(500));
    if (!listener) {
        std::fprintf(stderr, "%s\n", listener.error().c_str());
        return 1;
    }
    auto route = deliver_core(target, *from, *body);
    if (!route) {
        std::fprintf(stderr, "SEND-FAILED:%s: %s\n", target.c_str(), route.error().c_str());
        return 1;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kRingWaitSecs);
    while (!stop_signals::requested() && std::chrono::steady_clock::now() < deadline) {
        // A frame comes back as text; when nothing arrives, the loop checks FROM's spool instead.
        if (auto text = listener->accept_blocking_until(deadline)) {
            const auto [sender, msg] = common::protocol::split_wire_text(*text);
            // Only a frame from the target is the reply. It is printed as an event line, and if
            // printing fails it is kept in FROM's spool; either way ring succeeds.
            if (sender == target) {
                if (!poll::emit_event_line(*text, true))
                    (void)common::spool::spool_message(*from, sender, msg, zibery);
                return 0;
            }
            // Not the reply: keep it for FROM's next poll.
            (void)common::spool::spool_message(*from, sender, msg, zibery);
            continue;
        }
        // The reply may have been spooled rather than sent live, so spool rows from the target
        // newer than the baseline also count.
        auto rows = common::spool::peek_all(*from, zibery);
        if (!rows) continue;
        for (const auto& row : *rows) {
            if (row.id <= baseline || row.from_id != target) continue;
            // The row is marked delivered before it is printed, so FROM's next poll does not show
            // it again; if marking fails, the scan stops and the wait resumes.
            if (!common::spool::mark_delivered(*from, {row.id}, zibery)) break;
            (void)poll::emit_event_line(common::spool::render_row(row.from_id, row.body), false);
            return 0;
        }
    }
    // Reached at the deadline or on a stop signal.
    std::fprintf(stderr, "RING-TIMEOUT: no reply from %s within %ds; a later reply waits for %s\n",
                 target.c_str(), kRingWaitSecs, from->c_str());
    return 1;
}

}  // namespace zib::send
