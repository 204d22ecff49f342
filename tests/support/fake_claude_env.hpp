#pragma once
// The scriptable host stand-in (tests/tools/fake_claude) installed first on PATH as `claude`
// and `ccs` for the lifetime of one test, with its call log and script.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/test_support.hpp"

namespace testsupport {

class FakeClaude {
  public:
    FakeClaude();
    const fs::path& bin() const { return bin_; }
    const fs::path& dir() const { return dir_.path(); }
    // Replaces the script (see tests/tools/fake_claude.cpp) and forgets the step counters.
    void script(const std::string& json_text);
    // Every call of the host's programs (`claude`, `ccs`) so far, oldest first.
    std::vector<nlohmann::json> calls() const;
    // Every call of the stand-in installed under `name` (install_program_as), oldest first.
    std::vector<nlohmann::json> calls_of(const std::string& name) const;
    // Waits until at least `n` calls were made.
    bool wait_calls(std::size_t n, int timeout_ms = 20000) const;
    // Whether the process of one call has ended (by its pid and start token).
    static bool ended(const nlohmann::json& call);
    // PATH with the stand-in first, for children started with an explicit environment.
    std::string path_env() const { return path_; }
    // A path as a JSON string, to put into a script.
    static std::string quoted(const fs::path& path);

  private:
    TempDir dir_;
    fs::path bin_;
    fs::path log_;
    fs::path script_;
    std::string path_;
    std::optional<ScopedEnv> path_env_, log_env_, script_env_;
};

// One turn of a Claude Code transcript (a line of its .jsonl, without the line end): `role`
// ("user" or "assistant") said `text` at `epoch`.
std::string transcript_turn(std::string_view role, std::int64_t epoch, std::string_view text);

}  // namespace testsupport
