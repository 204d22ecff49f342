#pragma once
// The live inbox of one polling perch: a TCP socket on 127.0.0.1 with a system-chosen port,
// recorded in the agent registry, handing out one message per frame.
//
// Accepted connections are read side by side, each within a short fixed window, so a peer
// that connects and stays silent costs nobody else anything. A frame counts as taken only once
// the listener has read it whole and closed the connection in order; a sender that sees its
// connection reset instead keeps the message itself (see cmd::send).
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "messaging/frame.hpp"
#include "platform/loopback.hpp"

namespace messaging::listener {

namespace fs = std::filesystem;

// How long an accepted connection has to deliver its whole frame.
inline constexpr std::chrono::milliseconds kReadWindow{2000};
// At teardown, how long a connection still queued has to deliver its frame.
inline constexpr std::chrono::milliseconds kTeardownReadWindow{1000};

class Listener {
  public:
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

    // One message: waits no longer than the accept time-out and no later than `deadline` (a
    // past deadline only checks) for a frame to complete on any connection, accepting new
    // ones meanwhile; and no longer than until one of `also` (a stop request, a changed folder)
    // is ready. Nothing when none completed in that time; connections still being read carry
    // on into the next call. Bad frames are dropped.
    std::optional<messaging::frame::Message> accept_blocking_until(
        std::chrono::steady_clock::time_point deadline,
        std::span<const platform::wake::Waitable> also = {});

    // The teardown, once: unless released, removes the registry row while it still names this
    // process, takes every connection still queued (each within kTeardownReadWindow, read side
    // by side), keeps their messages and those read but not handed out in the perch's own
    // spool in one transaction, and marks the perch record's pid "BUSY"; then closes the
    // socket. Failures to keep messages are reported on standard error. Later calls do nothing.
    void shutdown();

    // Gives the listener up without teardown: row and record stay as they are.
    void release() { released_ = true; }
    bool released() const { return released_; }

    const std::string& id() const { return id_; }
    std::uint16_t port() const { return port_; }
    // "127.0.0.1:<port>", as registered.
    std::string address() const;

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
    // reads what arrived, moves finished frames to ready_, drops expired connections. False
    // when a signal interrupted the wait or one of `also` is ready.
    bool serve_once(std::chrono::steady_clock::time_point until, bool accept_new,
                    std::chrono::milliseconds window,
                    std::span<const platform::wake::Waitable> also = {});
    void keep_unshown_messages();

    std::string id_;
    fs::path zibery_dir_;
    fs::path info_path_;
    platform::loopback::Socket socket_;
    std::uint16_t port_ = 0;
    std::uint32_t accept_timeout_ms_ = 500;
    std::vector<Connection> open_;
    std::deque<messaging::frame::Message> ready_;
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
