#include "support/fake_claude_env.hpp"

#include <cstdlib>
#include <sstream>
#include <string_view>

namespace testsupport {

FakeClaude::FakeClaude()
    : bin_(dir_.path() / "bin"),
      log_(dir_.path() / "calls.jsonl"),
      script_(dir_.path() / "script.json") {
    fs::create_directories(bin_);
    // Nothing to link on Windows: tests that need the stand-in skip there, and a fixture that
    // holds one must still construct.
    if (std::string_view(FAKE_CLAUDE_BINARY).empty()) return;
    fs::create_symlink(FAKE_CLAUDE_BINARY, bin_ / "claude");
    fs::create_symlink(FAKE_CLAUDE_BINARY, bin_ / "ccs");
    const char* old = std::getenv("PATH");
    path_ = bin_.string() + ":" + (old ? old : "/usr/bin:/bin");
    path_env_.emplace("PATH", path_);
    log_env_.emplace("FAKE_CLAUDE_LOG", log_.string());
    script_env_.emplace("FAKE_CLAUDE_SCRIPT", script_.string());
    script("{}");
}

void FakeClaude::script(const std::string& json_text) {
    write_file(script_, json_text);
    std::error_code ec;
    fs::remove(script_.string() + ".state", ec);
}

std::vector<nlohmann::json> FakeClaude::calls() const {
    std::vector<nlohmann::json> out;
    std::istringstream in(read_file(log_));
    std::string line;
    while (std::getline(in, line))
        if (!line.empty()) out.push_back(nlohmann::json::parse(line));
    return out;
}

bool FakeClaude::wait_calls(std::size_t n, int timeout_ms) const {
    return eventually([&] { return calls().size() >= n; }, timeout_ms);
}

}  // namespace testsupport
