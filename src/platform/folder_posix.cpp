/*
 * Lists and removes through std::filesystem with error codes, so a failure becomes a message
 * instead of an exception; a listing that fails partway returns the error, not the entries so far.
 */
#include <fmt/format.h>

#include <system_error>

#include "platform/folder.hpp"

namespace platform::folder {
namespace fs = std::filesystem;

std::expected<std::vector<Entry>, std::string> list(const fs::path& folder) {
    const auto failed = [&](const std::error_code& ec) {
        return std::unexpected(fmt::format("cannot list {}: {}", folder.string(), ec.message()));
    };
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return failed(ec);
    std::vector<Entry> out;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return failed(ec);
        std::error_code type_ec;
        // An entry whose type cannot be read counts as neither link nor folder instead of failing
        // the listing.
        const bool link = it->is_symlink(type_ec) && !type_ec;
        type_ec.clear();
        const bool is_folder = it->is_directory(type_ec) && !type_ec;
        out.push_back(Entry{it->path().filename(), is_folder, link});
    }
    if (ec) return failed(ec);
    return out;
}

std::expected<void, std::string> remove_tree(const fs::path& path) {
    std::error_code ec;
    // A missing path gives no error here, so it counts as success.
    fs::remove_all(path, ec);
    if (ec)
        return std::unexpected(fmt::format("cannot remove {}: {}", path.string(), ec.message()));
    return {};
}

}  // namespace platform::folder
