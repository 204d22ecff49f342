// POSIX answers for platform::process_tree, read from /proc.

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <string>
#include <string_view>

#include "platform/file_io.hpp"
#include "platform/process_tree.hpp"
#include "platform/self_exe.hpp"

namespace platform::process_tree {

namespace fs = std::filesystem;

namespace {

// The fields of /proc/<pid>/stat after the command name, which may hold blanks and ')'.
std::vector<std::string_view> stat_fields(const std::string& stat) {
    std::vector<std::string_view> fields;
    const auto close = stat.rfind(')');
    if (close == std::string::npos) return fields;
    std::string_view rest(stat);
    rest.remove_prefix(close + 1);
    while (!rest.empty()) {
        while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\n'))
            rest.remove_prefix(1);
        const auto end = rest.find_first_of(" \n");
        if (rest.empty()) break;
        fields.push_back(rest.substr(0, end));
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end);
    }
    return fields;
}

template <typename T>
std::optional<T> number(std::string_view text) {
    T value{};
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::optional<std::uint32_t> parent_of(const std::string& stat) {
    const auto fields = stat_fields(stat);
    if (fields.size() < 2) return std::nullopt;
    return number<std::uint32_t>(fields[1]);
}

}  // namespace

std::vector<std::uint32_t> descendants(std::uint32_t pid) {
    std::multimap<std::uint32_t, std::uint32_t> children;
    std::error_code ec;
    for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        const auto child = number<std::uint32_t>(it->path().filename().string());
        if (!child) continue;
        const auto stat = platform::file_io::read_file(it->path() / "stat");
        if (!stat) continue;
        if (const auto parent = parent_of(*stat)) children.emplace(*parent, *child);
    }
    std::vector<std::uint32_t> found;
    std::vector<std::uint32_t> todo{pid};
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
        const auto environ_text = platform::file_io::read_file(it->path() / "environ");
        if (!environ_text) continue;
        std::string_view rest(*environ_text);
        while (!rest.empty()) {
            const auto nul = rest.find('\0');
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

fs::path own_executable() { return platform::self_exe::path().value_or(fs::path("zib")); }

}  // namespace platform::process_tree
