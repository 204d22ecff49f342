/*
 * Keeps a list of targets, each either watched through the folder watch by its token, polled by
 * comparing stamps on its own cadence, or waiting for its folder to appear. take merges fired
 * tokens, the safety round, newly started watches and changed stamps into one Due. next_round and
 * waitables tell the caller how long and on what to wait before calling take again.
 */
#include "platform/waiter.hpp"

#include <algorithm>
#include <system_error>

#include "base/path_text.hpp"
#include "platform/stop_signals.hpp"

namespace platform::waiter {

void Waiter::watch(const std::filesystem::path& folder, std::vector<std::string> names, Looks looks,
                   Clock::duration poll_every) {
    // next_poll starts at now, so a polled target is compared on the very first take.
    Target target{folder, std::move(names), looks, poll_every, std::nullopt,
                  false,  Clock::now(),     {}};
    try_watch(target);
    targets_.push_back(std::move(target));
}

bool Waiter::try_watch(Target& target) {
    // A token the watch still serves means there is nothing to do; a dropped one is replaced.
    if (target.token && watch_.watching(*target.token)) return false;
    target.token = watch_.add(target.folder, target.names);
    std::error_code ec;
    const bool polled = !target.token && std::filesystem::is_directory(target.folder, ec);
    // Stamps are taken only when polling starts, so the first poll compares against what was there
    // then rather than against nothing and reports no false change.
    if (polled && !target.polled) target.stamps = stamps_of(target);
    target.polled = polled;
    return target.token.has_value();
}

std::vector<folder_watch::Stamp> Waiter::stamps_of(const Target& target) {
    std::vector<folder_watch::Stamp> out;
    if (target.names.empty()) out.push_back(folder_watch::stamp(target.folder));
    for (const std::string& name : target.names)
        out.push_back(folder_watch::stamp(target.folder / base::path_text::from_utf8(name)));
    return out;
}

Waiter::Due Waiter::take() {
    Due due;
    const auto now = Clock::now();
    const auto fired = watch_.take();
    // No safety time yet means this is the first call, which looks at everything.
    const bool safety = !next_safety_ || now >= *next_safety_;
    if (safety) {
        due = Due{kEverything, true};
        next_safety_ = now + kSafetyRound;
    }
    for (Target& t : targets_) {
        if (t.token && std::find(fired.begin(), fired.end(), *t.token) != fired.end())
            due.looks |= t.looks;
        // A token the watch no longer serves, as when its folder went, is dropped so that the next
        // change or safety round tries it again.
        if (t.token && !watch_.watching(*t.token)) t.token.reset();
        // A folder that was missing (or went and came back) may be there now: any change
        // elsewhere, or the safety round, is the moment to try again.
        if (!t.token && (safety || !fired.empty()) && try_watch(t)) due.looks |= t.looks;
        // Unpolled targets, and polled ones not yet due, skip the stamp comparison.
        if (!t.polled || now < t.next_poll) continue;
        t.next_poll = now + t.poll_every;
        auto stamps = stamps_of(t);
        if (stamps != t.stamps) due.looks |= t.looks;
        t.stamps = std::move(stamps);
    }
    return due;
}

Clock::time_point Waiter::next_round() const {
    // With no safety round scheduled yet the next round is now, since the first take looks at
    // everything.
    auto next = next_safety_.value_or(Clock::now());
    for (const Target& t : targets_)
        if (t.polled) next = std::min(next, t.next_poll);
    return next;
}

std::vector<wake::Waitable> Waiter::waitables() const {
    auto out = watch_.waitables();
    if (const auto stop = stop_signals::waitable()) out.push_back(*stop);
    return out;
}

bool Waiter::all_watched() const {
    return std::all_of(targets_.begin(), targets_.end(), [](const Target& t) { return !t.polled; });
}

}  // namespace platform::waiter
