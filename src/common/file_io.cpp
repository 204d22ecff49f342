/*
 * Replaces a file whole and reads a file's modification time. Both atomic_write_string overloads
 * hand off to detail::write_then_rename and differ only in whether a permission mode is passed.
 * temp_beside names the temporary in the target's own folder, so the later rename never crosses
 * folders.
 */
#include "common/file_io.hpp"

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <system_error>

#include "common/path_text.hpp"
#include "common/this_process.hpp"
#include "common/utf8.hpp"

namespace common::file_io {

namespace detail {

std::filesystem::path temp_beside(const std::filesystem::path& target) {
    std::string name = path_text::to_utf8(target.filename());
    // An empty or non-UTF-8 file name is swapped for a fixed word, so the formatted name below is
    // always valid text.
    if (name.empty() || !utf8::valid(name)) name = "epoch";
    // A temporary of this writer's own: two writers of one target never share one.
    static std::atomic<unsigned> counter{0};
    // A target "notes.json" in process 4242 gets "notes.json.tmp.4242.0", and the next call gets
    // ".1".
    return target.parent_path() /
           path_text::from_utf8(
               fmt::format("{}.tmp.{}.{}", name, this_process::pid(), counter.fetch_add(1)));
}

}  // namespace detail

std::expected<void, std::string> atomic_write_string(const std::filesystem::path& target,
                                                     std::string_view text) {
    return detail::write_then_rename(target, text, std::nullopt);
}

std::expected<void, std::string> atomic_write_string(const std::filesystem::path& target,
                                                     std::string_view text,
                                                     std::filesystem::perms mode) {
    return detail::write_then_rename(target, text, mode);
}

std::optional<std::int64_t> mtime_epoch(const std::filesystem::path& path) {
    std::error_code ec;
    const auto t = std::filesystem::last_write_time(path, ec);
    if (ec) return std::nullopt;
    const auto sys = std::chrono::file_clock::to_sys(t);
    // floor, not truncation: a time half a second before the epoch gives -1, not 0.
    return std::chrono::floor<std::chrono::seconds>(sys).time_since_epoch().count();
}

}  // namespace common::file_io
