#include "messaging/listener.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <climits>
#include <cstdio>

#include "base/error.hpp"
#include "base/id_validate.hpp"
#include "messaging/frame.hpp"
#include "platform/loopback.hpp"
#include "platform/this_process.hpp"
#include "state/db.hpp"
#include "state/perch.hpp"
#include "state/perch_record.hpp"
#include "state/registry.hpp"
#include "state/spool.hpp"
#include "state/zibery.hpp"

namespace messaging::listener {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// A teardown stops taking new connections after this long; whatever is still queued then is
// reset, and its senders keep their messages themselves.
constexpr milliseconds kTeardownBudget{10000};
// How long a teardown waits for another process's lock to give its claims back.
constexpr milliseconds kReleaseLockWait{100};
// Connections taken per wake-up, so that a flood cannot starve the ones already open.
constexpr std::size_t kAcceptBatch = 64;
// How long accepting pauses when the process has no descriptor to spare.
constexpr milliseconds kAcceptPause{100};

}  // namespace

Listener::Listener(std::string id, fs::path zibery_dir, fs::path info_path,
                   platform::loopback::Socket socket, std::uint16_t port,
                   std::uint32_t accept_timeout_ms)
    : id_(std::move(id)),
      zibery_dir_(std::move(zibery_dir)),
      info_path_(std::move(info_path)),
      socket_(std::move(socket)),
      port_(port),
      accept_timeout_ms_(accept_timeout_ms) {}

Listener::Listener(Listener&& other) noexcept
    : id_(std::move(other.id_)),
      zibery_dir_(std::move(other.zibery_dir_)),
      info_path_(std::move(other.info_path_)),
      socket_(std::move(other.socket_)),
      port_(other.port_),
      accept_timeout_ms_(other.accept_timeout_ms_),
      open_(std::move(other.open_)),
      spool_(std::move(other.spool_)),
      fallback_(std::move(other.fallback_)),
      kept_(other.kept_),
      accept_paused_until_(other.accept_paused_until_),
      spool_refused_until_(other.spool_refused_until_),
      registry_seen_(other.registry_seen_),
      keeping_(other.keeping_),
      released_(other.released_),
      shut_down_(other.shut_down_) {
    other.shut_down_ = true;
}

Listener::~Listener() { shutdown(); }

std::expected<Listener, std::string> Listener::bind(std::string_view id,
                                                    milliseconds accept_timeout) {
    if (auto valid = base::id_validate::validate_agent_id(id); !valid)
        return std::unexpected(valid.error().message());
    fs::path zibery_dir = state::zibery::zibery_dir();
    fs::path info_path = state::perch::files(id).info();

    auto listening = platform::loopback::listen_any_port();
    if (!listening) return std::unexpected(listening.error());
    const std::uint16_t port = listening->port;
    if (auto r =
            state::registry::register_address(id, fmt::format("127.0.0.1:{}", port), zibery_dir);
        !r)
        return std::unexpected(fmt::format("Failed to register address: {}", r.error().message));

    const auto ms = std::clamp<std::int64_t>(accept_timeout.count(), 0, INT32_MAX);
    return Listener(std::string(id), std::move(zibery_dir), std::move(info_path),
                    std::move(listening->socket), port, static_cast<std::uint32_t>(ms));
}

void Listener::accept_queued(milliseconds window) {
    for (std::size_t n = 0; n < kAcceptBatch; ++n) {
        bool exhausted = false;
        platform::loopback::Socket conn = platform::loopback::accept_queued(socket_, &exhausted);
        // Out of descriptors: the oldest open connection makes room. Every open connection is
        // one whose frame is not complete yet, so nothing was acknowledged on it: its sender,
        // left unanswered, keeps its message.
        if (!conn.valid() && exhausted && !open_.empty()) {
            open_.erase(open_.begin());
            conn = platform::loopback::accept_queued(socket_, &exhausted);
        }
        if (!conn.valid()) {
            // The connection stays queued, so the socket stays ready: rather than a wait that
            // returns at once, accepting pauses for a moment.
            if (exhausted) accept_paused_until_ = steady_clock::now() + kAcceptPause;
            return;
        }
        // A flood of connections that send nothing is not served without end either.
        if (open_.size() >= kMaxOpenConnections) open_.erase(open_.begin());
        open_.push_back(Connection{std::move(conn), {}, steady_clock::now() + window});
    }
}

bool Listener::serve_once(steady_clock::time_point until, bool accept_new, milliseconds window,
                          std::span<const platform::wake::Waitable> also) {
    if (accept_new && steady_clock::now() < accept_paused_until_) {
        accept_new = false;
        until = std::min(until, accept_paused_until_);
    }
    auto wake = until;
    for (const Connection& c : open_) wake = std::min(wake, c.deadline);

    std::vector<const platform::loopback::Socket*> sockets;
    sockets.reserve(open_.size() + 1);
    if (accept_new) sockets.push_back(&socket_);
    for (const Connection& c : open_) sockets.push_back(&c.socket);
    std::vector<bool> ready;
    bool also_ready = false;
    const int count = platform::loopback::wait_any(sockets, ready, wake, also, &also_ready);
    if (count < 0) return false;  // interrupted: the caller looks at its signals

    const std::size_t first_conn = accept_new ? 1 : 0;
    const auto now = steady_clock::now();
    std::vector<Connection> still_open;
    still_open.reserve(open_.size());
    for (std::size_t i = 0; i < open_.size(); ++i) {
        Connection& c = open_[i];
        if (ready[first_conn + i]) {
            char buffer[65536];
            while (!c.reader.done()) {
                const auto r = platform::loopback::read_available(c.socket, buffer, sizeof buffer);
                if (r.kind == platform::loopback::ReadResult::Kind::Data) {
                    c.reader.feed(std::string_view(buffer, r.size));
                } else if (r.kind == platform::loopback::ReadResult::Kind::WouldBlock) {
                    break;
                } else {
                    c.reader.end_of_stream();
                }
            }
        }
        if (c.reader.done()) {
            finish(c);
            continue;
        }
        if (now >= c.deadline) continue;  // silent or too slow: dropped, the socket closes
        still_open.push_back(std::move(c));
    }
    open_ = std::move(still_open);
    if (accept_new && ready[0]) accept_queued(window);
    return !also_ready;
}

void Listener::finish(Connection& conn) {
    const auto& text = conn.reader.outcome();
    if (!text) return;  // a bad frame: closed unanswered, so its sender keeps the message
    // A sender that gave up waiting has reset the connection and keeps the message itself;
    // the system still hands out what it had sent, so the reset is looked for here.
    char extra = 0;
    if (platform::loopback::read_available(conn.socket, &extra, 1).kind ==
        platform::loopback::ReadResult::Kind::Failed)
        return;
    if (!keep(messaging::frame::split_wire_text(*text))) {
        platform::loopback::abort(conn.socket);
        return;
    }
    ++kept_;
    // A sender that has gone meanwhile misses the answer; the message is kept all the same.
    const char kept = messaging::frame::kKept;
    (void)platform::loopback::write_all(conn.socket, std::string_view(&kept, 1),
                                        steady_clock::now() + kReadWindow);
}

const state::db::Connection* Listener::spool() {
    if (!spool_) {
        auto conn = state::spool::open_spool(id_, zibery_dir_);
        if (!conn) return nullptr;
        state::db::set_busy_timeout(*conn, kKeepLockWait);
        spool_.emplace(std::move(*conn));
    }
    return &*spool_;
}

bool Listener::keep(const messaging::frame::Message& msg) {
    if (!keeping_) return false;
    // A spool that just refused is not waited for again at once: one held lock must not cost
    // every message a wait of its own.
    if (steady_clock::now() >= spool_refused_until_) {
        try {
            // A second try on a fresh connection when the first found its file moved aside.
            for (int attempt = 0; attempt < 2; ++attempt) {
                const auto* conn = spool();
                if (conn == nullptr) break;
                const auto kept = state::spool::keep_claimed(*conn, msg.from, msg.body);
                if (kept) return true;
                // Opened again next time: the file may have been replaced or mended meanwhile.
                spool_.reset();
                if (!state::spool::is_moved(kept.error())) break;
            }
        } catch (const base::Stop&) {
            // The clock before 1970: the row cannot be dated, so it is not written.
        }
        spool_refused_until_ = steady_clock::now() + kKeepLockWait;
    }
    // A teardown does not wait on a spool that refuses: the senders of the connections still
    // queued keep their messages themselves.
    if (shut_down_) keeping_ = false;
    return fallback_ && fallback_(msg);
}

std::size_t Listener::serve_until(steady_clock::time_point deadline,
                                  std::span<const platform::wake::Waitable> also) {
    kept_ = 0;
    if (!socket_.valid()) return 0;
    const auto start = steady_clock::now();
    const auto until = std::min(deadline, start + milliseconds(accept_timeout_ms_));
    while (kept_ == 0) {
        // A signal ends the wait early, as a stop request must; so does anything in `also`.
        if (!serve_once(until, true, kReadWindow, also)) break;
        if (steady_clock::now() >= until) break;
    }
    return kept_;
}

std::array<platform::folder_watch::Stamp, 2> Listener::registry_stamp() const {
    const fs::path registry = state::zibery::registry_file(zibery_dir_);
    // The write-ahead journal holds a change until it is folded into the file; the shared
    // memory beside them changes with every reader, this poll's own look included.
    return {platform::folder_watch::stamp(registry),
            platform::folder_watch::stamp(state::db::journal_files(registry)[0])};
}

void Listener::register_again_if_missing() {
    if (released_ || shut_down_ || !socket_.valid()) return;
    // A look opens the registry, and SQLite then makes its journal files, writes their shared
    // memory and removes them again: an idle poll would write every time. Nobody has changed
    // a registry whose files look as they did at the last look that found this poll's row.
    const auto before = registry_stamp();
    if (registry_seen_ && *registry_seen_ == before) return;
    if (const auto row = state::registry::lookup(id_, zibery_dir_)) {
        if (row->pid == platform::this_process::pid() ||
            (row->pid && state::registry::registrant_lives(*row))) {
            // Taken before the look: a change made meanwhile is looked at next time.
            registry_seen_ = before;
            return;
        }
    }
    // Registering changes the files: the next round looks once more, and finds the row.
    registry_seen_.reset();
    if (auto r =
            state::registry::register_address(id_, fmt::format("127.0.0.1:{}", port_), zibery_dir_);
        !r)
        std::fprintf(stderr, "zib: %s: cannot register again: %s\n", id_.c_str(),
                     r.error().message.c_str());
}

void Listener::give_back_claims() {
    const auto* conn = spool();
    // Not worth a long wait: once this process has ended, the next reader frees the claims.
    if (conn) state::db::set_busy_timeout(*conn, kReleaseLockWait);
    if (conn && state::spool::release_all_claims(*conn)) return;
    std::fprintf(stderr,
                 "zib: %s: messages this poll held stay claimed in its spool until the next "
                 "reader finds this process ended; nothing is lost\n",
                 id_.c_str());
}

void Listener::shutdown() {
    if (shut_down_) return;
    shut_down_ = true;
    if (!released_) {
        // Unregister first so that no new sender picks this address; then every connection
        // already queued gets its answer: kept, or refused so that its sender keeps it.
        (void)state::registry::unregister_if_pid(id_, platform::this_process::pid(), zibery_dir_);
        const auto stop_accepting = steady_clock::now() + kTeardownBudget;
        while (true) {
            if (steady_clock::now() < stop_accepting) accept_queued(kTeardownReadWindow);
            if (open_.empty()) break;
            serve_once(steady_clock::now() + kTeardownReadWindow, false, kTeardownReadWindow);
        }
        // Whatever still queues is reset with the socket, and its senders keep it.
        socket_.reset();
        give_back_claims();
        mark_info_pid_busy(info_path_);
    }
    open_.clear();
    socket_.reset();
    spool_.reset();
}

bool wait_readable(const platform::loopback::Socket& socket, std::int32_t timeout_ms) {
    return platform::loopback::wait_readable(socket, timeout_ms);
}

void mark_info_pid_busy(const fs::path& info_path) {
    (void)state::perch_record::edit_info(info_path, [](state::perch_record::InfoJson& info) {
        // A record that names another process belongs to a newer poll of the perch: leave it.
        if (info.pid.number() != platform::this_process::pid()) return false;
        info.pid = state::perch_record::PidValue::Text("BUSY");
        // A text pid names no process: the poll's start token goes with its pid.
        info.pid_start.reset();
        return true;
    });
}

}  // namespace messaging::listener
