#pragma once
// The psyche wrapper's hand-off file, wrapper-state.json in the psyche's perch folder: what a
// newer build needs to carry on the psyche's Claude session instead of starting a fresh one.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace state::wrapper_state {

struct WrapperHandoffState {
    std::string session_uuid;
    std::uint32_t gen = 0;
    std::int64_t last_fresh_launch_epoch = 0;
    bool operator==(const WrapperHandoffState&) const = default;
};

// The file's text: a pretty-printed object with exactly these three keys in field order, no
// newline at the end.
std::string to_text(const WrapperHandoffState& state);

// The state in `text`, or nothing when it is not one object holding the three keys with the
// right types (gen an unsigned 32-bit number, the epoch a signed 64-bit one), or names a key
// twice. Other keys are ignored.
std::optional<WrapperHandoffState> from_text(std::string_view text);

// Makes the state the whole content of `path` (platform::file_io::atomic_write_string: a
// temporary file of this writer's own, then a rename), so concurrent writers never share a
// temporary. Returns the system error.
std::expected<void, std::string> write_atomic(const std::filesystem::path& path,
                                              const WrapperHandoffState& state);

// Reads the state and deletes the file. Nothing, with the file left alone, when it cannot be
// read as UTF-8 text; nothing, with the file deleted, when it is malformed. Never fails.
std::optional<WrapperHandoffState> load_and_delete(const std::filesystem::path& path);

}  // namespace state::wrapper_state
