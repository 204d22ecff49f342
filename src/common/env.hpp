#pragma once
// Every environment variable is read through here, so the "counts as set" rules live in one place.
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace common::env {

enum class Empty { Unset, Set };

// The value of `name` when it counts as set: present and valid UTF-8, and, unless `empty`
// is Empty::Set, not empty. A value that is not valid UTF-8 reads as unset.
std::optional<std::string> get(const char* name, Empty empty = Empty::Unset);

// True when `name` is present at all, whatever its value (empty or not valid UTF-8 included).
bool present(const char* name);

// Why `name` does not count as set: "environment variable not found", "environment variable
// was not valid unicode" or "environment variable is empty".
std::string unset_reason(const char* name);

// The whole current environment as (name, value) pairs, in environment order.
std::vector<std::pair<std::string, std::string>> snapshot();

}  // namespace common::env
