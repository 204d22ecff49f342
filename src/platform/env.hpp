#pragma once
// Every environment variable is read through here, so the "counts as set" rules live in one place.
// Values are UTF-8 on every platform.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/this_process.hpp"

namespace platform::env {

enum class Empty { Unset, Set };

// The value of `name` when it counts as set: present and valid UTF-8, and, unless `empty`
// is Empty::Set, not empty. A value that is not valid UTF-8 reads as unset.
std::optional<std::string> get(const char* name, Empty empty = Empty::Unset);

// True when `name` is present at all, whatever its value (empty or not valid UTF-8 included).
bool present(const char* name);

// Why `name` does not count as set: "environment variable not found", "environment variable
// was not valid unicode" or "environment variable is empty".
std::string unset_reason(const char* name);

// (name, value) pairs of an environment, in order.
using Pairs = std::vector<std::pair<std::string, std::string>>;

// The whole current environment as (name, value) pairs, in environment order. On Windows the
// wide environment read as UTF-8, an unpaired surrogate turned into U+FFFD.
Pairs snapshot();

// The raw value of `name` as the platform holds it: nothing when absent; `valid` false when it
// is not valid Unicode (POSIX: not UTF-8; Windows: an unpaired surrogate). On Windows names
// are matched without regard to case and the value is read wide.
struct RawValue {
    std::string text;
    bool valid = true;
};
std::optional<RawValue> lookup(const char* name);

// Whether two variable names name the same variable under `platform`'s rules: ASCII letters
// without regard to case on Windows, byte for byte elsewhere.
bool names_equal(std::string_view a, std::string_view b, Platform platform = this_platform());

// A child's environment made from `base`: every variable named in `remove` left out, then each
// pair of `set` replacing a variable of the same name or added at the end (names compared by
// names_equal under `platform`).
Pairs edited(Pairs base, const std::vector<std::string>& remove, const Pairs& set,
             Platform platform = this_platform());
}  // namespace platform::env
