// The platform-free half of platform::process_tree.
#include "platform/process_tree.hpp"

#include "platform/process_identity.hpp"
#include "platform/spawn.hpp"
#include "platform/this_process.hpp"

namespace platform::process_tree {

namespace fs = std::filesystem;

bool is_ours(std::uint32_t pid, std::optional<std::int64_t> record_epoch) {
    // The caller itself is never "a recorded process to end".
    if (pid == platform::this_process::pid()) return false;
    return platform::process_identity::is_zib_process(pid, record_epoch);
}

bool end_process_tree(std::uint32_t pid, std::optional<std::int64_t> record_epoch) {
    if (!is_ours(pid, record_epoch)) return false;
    const auto below = descendants(pid);
    platform::spawn::terminate_pid(pid);
    for (const auto child : below) platform::spawn::terminate_pid(child);
    return true;
}

}  // namespace platform::process_tree
