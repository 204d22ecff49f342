#pragma once
// Inside the file_io module: what reading a descriptor takes on each platform, beneath the one
// read_fd loop.
#include <cstddef>
#include <optional>
#include <string>

namespace platform::file_io::descriptor {

// Sets `fd` to hand out its bytes as they are (Windows: binary mode, since text mode would turn
// CRLF into LF and stop at a Ctrl-Z; POSIX: nothing to do); the system error text on failure.
std::optional<std::string> read_as_bytes(int fd);

// One read of at most `size` bytes into `buf`: the count, 0 at the end, -1 with errno set.
long read_some(int fd, char* buf, std::size_t size);

}  // namespace platform::file_io::descriptor
