#pragma once
// Client of the outside psmux.exe: where it is expected and the text it is handed.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace messaging::psmux {

enum class ErrorKind { NotFound };

struct Error {
    ErrorKind kind = ErrorKind::NotFound;
    std::string message;
};

class Psmux {
  public:
    // The psmux.exe in the state home's bin folder (created when missing; a folder that
    // cannot be created stops the program). Error NotFound "psmux.exe not found at <path>".
    static std::expected<Psmux, Error> create();

    const std::filesystem::path& path() const { return path_; }

  private:
    explicit Psmux(std::filesystem::path path) : path_(std::move(path)) {}
    std::filesystem::path path_;
};

// "--- [INCOMING] message from <from> ---\n<body>"; nothing is escaped, no newline is added.
std::string frame_message(std::string_view from, std::string_view body);

}  // namespace messaging::psmux
