#pragma once
// How a long-running loop (a poll, the spine, the touch loop) waits without costing anything:
// it sleeps until something it cares about may have changed and looks only then. A folder
// watch tells it which of its concerns to look at; a slow safety round looks at all of them in
// case a notification went missing. A concern whose folder is there but cannot be watched (the
// system gave no notification) is looked after on a cadence of its own instead, by comparing
// the sizes and times of the entries it names (a few stat calls); one whose folder is missing
// is watched once the folder appears (noticed at the next change or safety round).
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/folder_watch.hpp"
#include "platform/wake.hpp"

namespace platform::waiter {

using Clock = std::chrono::steady_clock;

// Every this long a waiting loop looks at everything it watches, notified or not.
inline constexpr std::chrono::seconds kSafetyRound{30};

// What a loop looks at, as bits of its own choosing.
using Looks = std::uint32_t;
inline constexpr Looks kEverything = ~Looks{0};

class Waiter {
  public:
    Waiter() = default;
    // With `watch` as its folder watch (an unavailable one makes every concern a polled one).
    explicit Waiter(folder_watch::FolderWatch watch) : watch_(std::move(watch)) {}
    Waiter(const Waiter&) = delete;
    Waiter& operator=(const Waiter&) = delete;

    // Asks for `looks` whenever an entry named in `names` (any entry when empty) changes in
    // `folder`; while the folder is there but cannot be watched, when a look every
    // `poll_every` finds such a change. Asks for them too when the folder starts being watched
    // after it was missing.
    void watch(const std::filesystem::path& folder, std::vector<std::string> names, Looks looks,
               Clock::duration poll_every);

    struct Due {
        Looks looks = 0;      // what to look at now
        bool safety = false;  // a safety round (or the first): look thoroughly
    };
    // What to look at now: everything on the first call and at each safety round; otherwise
    // what changed since the last call and what is due on its own cadence. Never waits.
    Due take();
    // When the next round is due without any notification.
    Clock::time_point next_round() const;
    // What a wait includes: the folder watch and the stop request.
    std::vector<wake::Waitable> waitables() const;
    // True when every concern is watched: nothing is looked at on a cadence but the safety
    // round.
    bool all_watched() const;

  private:
    struct Target {
        std::filesystem::path folder;
        std::vector<std::string> names;
        Looks looks = 0;
        Clock::duration poll_every{};
        std::optional<int> token;
        bool polled = false;  // unwatched although the folder is there
        Clock::time_point next_poll{};
        std::vector<folder_watch::Stamp> stamps;  // what the last look saw, when polled
    };
    // The stamps of what `target` names (of its folder when it names nothing).
    static std::vector<folder_watch::Stamp> stamps_of(const Target& target);
    // Watches `target` when it is not watched yet; true when it just started.
    bool try_watch(Target& target);

    folder_watch::FolderWatch watch_;
    std::vector<Target> targets_;
    std::optional<Clock::time_point> next_safety_;
};

}  // namespace platform::waiter
