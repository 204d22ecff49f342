#pragma once
// The live inbox of one polling perch: a TCP socket on 127.0.0.1 with a system-chosen port,
// recorded in the agent registry, handing out one frame per accept.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace common::listener {

namespace fs = std::filesystem;

class Listener {
  public:
    // Binds 127.0.0.1:0 and registers the address for `id`. An id that fails the agent-id
    // rule is refused before any path is built from it. Errors: "Failed to bind TCP
    // listener: {}", "Failed to get local address: {}", "Failed to register address: {}".
    // Throws Stop when the zibery folder cannot be made.
    static std::expected<Listener, std::string> bind(std::string_view id,
                                                     std::chrono::milliseconds accept_timeout);

    Listener(Listener&& other) noexcept;
    Listener& operator=(Listener&&) = delete;
    Listener(const Listener&) = delete;
    ~Listener();

    // Waits for one connection no longer than the accept time-out and no later than `deadline`
    // (a past deadline only checks), then reads its frame within max(accept time-out, 1 s).
    // The frame's text as read, or nothing: no connection, a failed accept or a bad frame.
    std::optional<std::string> accept_blocking_until(
        std::chrono::steady_clock::time_point deadline);

    // The teardown, once: unless released, removes the registry row while it still names this
    // process, moves the frames of connections already queued into the perch's own spool,
    // marks the perch record's pid "BUSY"; then closes the socket. Later calls do nothing.
    void shutdown();

    // Gives the listener up without teardown: row and record stay as they are.
    void release() { released_ = true; }
    bool released() const { return released_; }

    const std::string& id() const { return id_; }
    std::uint16_t port() const { return port_; }
    // "127.0.0.1:<port>", as registered.
    std::string address() const;

  private:
    Listener(std::string id, fs::path zibery_dir, fs::path info_path, int socket,
             std::uint16_t port, std::uint32_t accept_timeout_ms);
    // Reads one frame from an accepted connection and closes it.
    std::optional<std::string> read_connection(int conn) const;
    void spool_queued_connections();

    std::string id_;
    fs::path zibery_dir_;
    fs::path info_path_;
    int socket_ = -1;
    std::uint16_t port_ = 0;
    std::uint32_t accept_timeout_ms_ = 500;
    bool released_ = false;
    bool shut_down_ = false;
};

// True when `socket` has a connection or data to read within `timeout_ms` (a negative value
// waits without limit); a time-out or a failed poll reads as not ready.
bool wait_readable(int socket, std::int32_t timeout_ms);

// Rewrites the perch record at `info_path` with its pid set to the text "BUSY", while the
// record still names this process. A record that is missing, unreadable, malformed or names
// another process stays as it is; a failed write is ignored.
void mark_info_pid_busy(const fs::path& info_path);

}  // namespace common::listener
