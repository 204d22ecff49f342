#pragma once
// Shared by the alarm tests.
#include <fcntl.h>
#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#include <string>

#include "support/test_support.hpp"

namespace alarm_test {

// A read-only descriptor over a file holding `text`, standing in for standard input.
class FakeStdin {
  public:
    explicit FakeStdin(const std::string& text) {
        testsupport::write_file(dir_.path() / "stdin", text);
#ifdef _WIN32
        fd_ = ::_wopen((dir_.path() / "stdin").c_str(), _O_RDONLY | _O_BINARY);
#else
        fd_ = ::open((dir_.path() / "stdin").c_str(), O_RDONLY | O_CLOEXEC);
#endif
    }
    ~FakeStdin() { ::close(fd_); }
    int fd() const { return fd_; }

  private:
    testsupport::TempDir dir_;
    int fd_ = -1;
};

}  // namespace alarm_test
