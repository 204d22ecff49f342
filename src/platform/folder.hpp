#pragma once
// Listing a folder and removing a tree. On Windows both go through the long-path form of the
// name ("\\?\" and the absolute path), so that a state home deep in a profile still lists: the
// C runtime's own listing stops at 260 characters.
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace platform::folder {

struct Entry {
    std::filesystem::path name;  // the entry's name alone, as the file system holds it
    bool folder = false;         // a folder, or a link to one
    bool link = false;           // a symbolic link (on Windows any reparse point)
};

// Every entry of `folder` but "." and "..", in the order the file system lists them. "cannot
// list <folder>: <why>" when it cannot be opened or read to its end: a partial listing is
// never taken for the whole.
std::expected<std::vector<Entry>, std::string> list(const std::filesystem::path& folder);

// Removes `path` and everything below it; a link is removed, never followed. Nothing there is
// success. The first reason on failure.
std::expected<void, std::string> remove_tree(const std::filesystem::path& path);

}  // namespace platform::folder
