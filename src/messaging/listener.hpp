#pragma once
// The live inbox of one polling perch: a TCP socket on 127.0.0.1 with a system-chosen port,
// recorded in the agent registry.
//
// A message is kept before its sender hears anything: the listener writes it into the perch's
// own spool as a row claimed by this process (the owner then shows it like any spooled row),
// or lets the owner show it when the spool cannot take it; only then does it send back
// frame::kKept and close. A message it cannot keep is refused with a reset, and its sender
// keeps it instead. So nothing a sender counts as delivered lives only in this process's
// memory or in the kernel's queue: a kill loses none of it.
//
// Accepted connections are read side by side, each within a short fixed window, so a peer
// that connects and stays silent costs nobody else anything.
#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "messaging/frame.hpp"
#include "platform/folder_watch.hpp"
#include "platform/loopback.hpp"
#include "state/db.hpp"

namespace messaging::listener {

namespace fs = std::filesystem;

// How long an accepted connection has to deliver its whole frame.
inline constexpr std::chrono::milliseconds kReadWindow{2000};
// At teardown, how long a connection still queued has to deliver its frame.
inline constexpr std::chrono::milliseconds kTeardownReadWindow{1000};
// How long keeping one message waits for another process's lock on the spool, well inside a
// sender's wait for the answer so that a refusal still reaches it; after a refusal the spool
// is not tried again for as long.
inline constexpr std::chrono::milliseconds kKeepLockWait{1000};
// Connections open at once. Past it, and whenever the process runs out of descriptors, the
// oldest open connection makes room for the next: its sender, unanswered, keeps its message.
inline constexpr std::size_t kMaxOpenConnections = 256;

class Listener {
  public:
    // Shows a message the spool could not take; true once it is shown whole. The listener
    // acknowledges the message only then.
    using Fallback = std::function<bool(const messaging::frame::Message&)>;

    // Binds 127.0.0.1:0 and registers the address for `id`. An id that fails the agent-id
    // rule is refused before any path is built from it. Errors: "Failed to bind TCP
    // listener: {}", "Failed to get local address: {}", "Failed to register address: {}".
    // Throws base::Stop when the zibery folder cannot be made.
    static std::expected<Listener, std::string> bind(std::string_view id,
                                                     std::chrono::milliseconds accept_timeout);

    Listener(Listener&& other) noexcept;
    Listener& operator=(Listener&&) = delete;
    Listener(const Listener&) = delete;
    ~Listener();

    // Serves connections (accepts, reads, keeps and acknowledges) for no longer than the
    // accept time-out and no later than `deadline` (a past deadline only checks), and returns
    // as soon as one wake-up kept something, a signal ended the wait, or one of `also` (a stop
    // request, a changed folder) is ready. The number of
    // messages kept: each is a spool row claimed by this process (state::spool::claim_rows
    // hands it out with the waiting rows) or was shown by the fallback. Connections still
    // being read carry on into the next call. Bad frames are dropped unacknowledged.
    std::size_t serve_until(std::chrono::steady_clock::time_point deadline,
                            std::span<const platform::wake::Waitable> also = {});

    // What to do with a message the spool refuses (by default: refuse it too).
    void set_fallback(Fallback fallback) { fallback_ = std::move(fallback); }

    // The teardown, once: unless released, removes the registry row while it still names this
    // process; serves the connections still queued (each within kTeardownReadWindow; once the
    // spool refuses one, the rest are refused); closes the socket; gives back the rows this
    // process holds claimed in the perch's spool, so that the next reader shows them (one it
    // cannot give back is freed by that reader once this process has ended); and marks the
    // perch record's pid "BUSY". Failures are reported on standard error. Later calls do
    // nothing.
    void shutdown();

    // Registers the address again when the registry no longer names a running listener of the
    // perch (the registry was deleted, or its row removed by a repair), so that senders find
    // this one again instead of spooling for the rest of its life. A row of another running
    // listener of the perch is left as it is. Nothing once released or shut down. Writes
    // nothing while no process changed the registry's files since the last look that found
    // the row: it then only looks at them (a stat each).
    void register_again_if_missing();

    // Gives the listener up without teardown: row and record stay as they are.
    void release() { released_ = true; }
    bool released() const { return released_; }

    const std::string& id() const { return id_; }
    std::uint16_t port() const { return port_; }

  private:
    struct Connection {
        platform::loopback::Socket socket;
        messaging::frame::FrameReader reader;
        std::chrono::steady_clock::time_point deadline;
    };

    Listener(std::string id, fs::path zibery_dir, fs::path info_path,
             platform::loopback::Socket socket, std::uint16_t port,
             std::uint32_t accept_timeout_ms);
    // Accepts every connection queued now, each given `window` to deliver its frame.
    void accept_queued(std::chrono::milliseconds window);
    // One wait of at most until `until` for the listening socket and every open connection;
    // reads what arrived, keeps and acknowledges finished frames, drops expired connections.
    // False when a signal interrupted the wait or one of `also` is ready.
    bool serve_once(std::chrono::steady_clock::time_point until, bool accept_new,
                    std::chrono::milliseconds window,
                    std::span<const platform::wake::Waitable> also = {});
    // A finished connection: its message kept and acknowledged, or the connection reset.
    void finish(Connection& conn);
    // Keeps one message: a spool row claimed by this process, else the fallback.
    bool keep(const messaging::frame::Message& msg);
    // The spool connection the listener keeps messages with, opened when first needed.
    const state::db::Connection* spool();
    void give_back_claims();
    // The registry file and its write-ahead journal as they are now.
    std::array<platform::folder_watch::Stamp, 2> registry_stamp() const;

    std::string id_;
    fs::path zibery_dir_;
    fs::path info_path_;
    platform::loopback::Socket socket_;
    std::uint16_t port_ = 0;
    std::uint32_t accept_timeout_ms_ = 500;
    std::vector<Connection> open_;
    std::optional<state::db::Connection> spool_;
    Fallback fallback_;
    std::size_t kept_ = 0;  // messages kept since serve_until began
    // Until then no connection is accepted: there was no descriptor for one and none to free.
    std::chrono::steady_clock::time_point accept_paused_until_{};
    // Until then the spool is not tried again: it has just refused a message.
    std::chrono::steady_clock::time_point spool_refused_until_{};
    // The registry's files when a look last found this listener's row there.
    std::optional<std::array<platform::folder_watch::Stamp, 2>> registry_seen_;
    bool keeping_ = true;  // false once a teardown found the spool refusing
    bool released_ = false;
    bool shut_down_ = false;
};

// True when `socket` has a connection or data to read within `timeout_ms` (a negative value
// waits without limit); a time-out or a failed poll reads as not ready.
bool wait_readable(const platform::loopback::Socket& socket, std::int32_t timeout_ms);

// Rewrites the perch record at `info_path` with its pid set to the text "BUSY", while the
// record still names this process. A record that is missing, unreadable, malformed or names
// another process stays as it is; a failed write is ignored.
void mark_info_pid_busy(const fs::path& info_path);

}  // namespace messaging::listener
