/*
 * Finds psmux.exe in the state home's bin folder and builds the framed text handed to it, a header
 * line followed by the body.
 */
#include "messaging/psmux.hpp"

#include <fmt/format.h>

#include "state/zibery.hpp"

namespace messaging::psmux {

std::expected<Psmux, Error> Psmux::create() {
    const std::filesystem::path exe = state::zibery::bin_dir() / "psmux.exe";
    std::error_code ec;
    // An existence check that fails (the error lands in ec) counts as absence and is reported as
    // NotFound.
    if (std::filesystem::exists(exe, ec)) return Psmux(exe);
    return std::unexpected(
        Error{ErrorKind::NotFound, fmt::format("psmux.exe not found at {}", exe.string())});
}

std::string frame_message(std::string_view from, std::string_view body) {
    return fmt::format("{} message from {} ---\n{}", "--- [INCOMING]", from, body);
}

}  // namespace messaging::psmux
