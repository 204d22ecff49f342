/*
 * Walks up a process table that the caller supplies as a lookup function, and tells whether a name
 * marks a Claude process; the walk uses only that lookup, so it runs the same with any source of
 * entries.
 */
#include "platform/process.hpp"

#include <unordered_set>

#include "base/ascii.hpp"

namespace platform::process {

namespace {
constexpr int kMaxSteps = 10;
}

bool is_claude_name(std::string_view name) {
    return base::ascii::starts_with_ignoring_case(name, "claude");
}

std::optional<std::uint32_t> walk_to_claude_ancestor(std::uint32_t self,
                                                     const ProcessLookup& lookup) {
    std::optional<std::uint32_t> fallback;
    std::unordered_set<std::uint32_t> visited;
    std::uint32_t current = self;
    // The entry of `current`, carried from the previous step so each process is read once.
    std::optional<ProcessEntry> entry = lookup(current);
    for (int step = 0; step < kMaxSteps; ++step) {
        // A repeated id ends the walk, so a table that loops, such as 5 to 7 to 5, stops after two
        // steps.
        if (!visited.insert(current).second) break;
        if (!entry) break;
        const std::uint32_t parent = entry->parent;
        if (parent == 0) break;
        // Set only on the first step, so the fallback is always the direct parent.
        if (!fallback) fallback = parent;
        std::optional<ProcessEntry> parent_entry = lookup(parent);
        if (parent_entry && is_claude_name(parent_entry->name)) return parent;
        current = parent;
        entry = std::move(parent_entry);
    }
    return fallback;
}

}  // namespace platform::process
