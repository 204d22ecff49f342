// POSIX answers for platform::process_tree, read from /proc.

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <string>
#include <string_view>

#include "platform/file_io.hpp"
#include "platform/proc_stat.hpp"
#include "platform/process_tree.hpp"

namespace platform::process_tree {

namespace fs = std::filesystem;

namespace {

// Accepts only text that is a number in full: "412" parses, while "self" or "12a" give nothing, so
// only pid entries of /proc are counted.
template <typename T>
std::optional<T> number(std::string_view text) {
    T value{};
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace

std::vector<std::uint32_t> descendants(std::uint32_t pid) {
    std::multimap<std::uint32_t, std::uint32_t> children;
    std::error_code ec;
    // Builds a parent-to-child map from every readable /proc/<pid>/stat. An iteration error ends
    // the scan early and keeps what was read so far.
    for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        const auto child = number<std::uint32_t>(it->path().filename().string());
        if (!child) continue;
        const auto stat = platform::file_io::read_file(it->path() / "stat");
        if (!stat) continue;
        // A stat that cannot be read, or a process that ended mid-scan, is skipped.
        if (const auto parent = platform::proc_stat::parent(*stat))
            children.emplace(*parent, *child);
    }
    std::vector<std::uint32_t> found;
    std::vector<std::uint32_t> todo{pid};
    // A stack walk: a pid is added to `found` before its own children are looked up, so each
    // parent precedes its descendants.
    while (!todo.empty()) {
        const auto next = todo.back();
        todo.pop_back();
        const auto [lo, hi] = children.equal_range(next);
        for (auto it = lo; it != hi; ++it) {
            // A cycle cannot happen in a real table; guard against a torn read all the same.
            if (it->second == pid ||
                std::find(found.begin(), found.end(), it->second) != found.end())
                continue;
            found.push_back(it->second);
            todo.push_back(it->second);
        }
    }
    return found;
}

// Matches whole entries "name=value", with case kept: name "A" and value "1" match "A=1" but not
// "A=10" or "AB=1".
std::vector<std::uint32_t> with_environment(std::string_view name, std::string_view value) {
    std::string entry(name);
    entry += '=';
    entry += value;
    const auto self = static_cast<std::uint32_t>(::getpid());
    std::vector<std::uint32_t> found;
    std::error_code ec;
    for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        const auto pid = number<std::uint32_t>(it->path().filename().string());
        if (!pid || *pid == self) continue;
        // Another user's process hides environ, so it is skipped rather than counted.
        const auto environ_text = platform::file_io::read_file(it->path() / "environ");
        if (!environ_text) continue;
        std::string_view rest(*environ_text);
        while (!rest.empty()) {
            const auto nul = rest.find('\0');
            // When no NUL remains, substr takes the rest of the text, so a last entry without a
            // terminator is still compared. The break adds each pid at most once.
            if (rest.substr(0, nul) == entry) {
                found.push_back(*pid);
                break;
            }
            if (nul == std::string_view::npos) break;
            rest.remove_prefix(nul + 1);
        }
    }
    return found;
}

}  // namespace platform::process_tree
