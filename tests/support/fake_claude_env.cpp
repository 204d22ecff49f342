/*
 * Builds a per-test temporary folder whose bin holds the built fake program under two names, and
 * puts that folder first on PATH. Environment members point the program at a call log and a script
 * file in the same folder. Tests write a script with script(), run code that calls the program,
 * then read the JSON-lines log back through calls() or calls_of(), polling with wait_calls().
 * ended() checks whether the process behind a logged call is gone.
 */
#include "support/fake_claude_env.hpp"

#include <sstream>

#include "base/path_text.hpp"
#include "platform/local_time.hpp"

namespace testsupport {

FakeClaude::FakeClaude()
    : bin_(dir_.path() / "bin"),
      log_(dir_.path() / "calls.jsonl"),
      script_(dir_.path() / "script.json") {
    // bin must exist before the program is copied into it.
    fs::create_directories(bin_);
    const fs::path program = built_program(FAKE_CLAUDE_BINARY);
    install_program_as(program, bin_, "claude");
    install_program_as(program, bin_, "ccs");
    path_ = path_with_first(bin_);
    path_env_.emplace("PATH", path_);
    log_env_.emplace("FAKE_CLAUDE_LOG", base::path_text::to_utf8(log_));
    script_env_.emplace("FAKE_CLAUDE_SCRIPT", base::path_text::to_utf8(script_));
    // Starts with an empty JSON object, so the program finds a script even when a test never sets
    // one.
    script("{}");
}

std::string FakeClaude::quoted(const fs::path& path) {
    // Dumping a JSON string gives a quoted, escaped literal that can be pasted into a script.
    return nlohmann::json(base::path_text::to_utf8(path)).dump();
}

void FakeClaude::script(const std::string& json_text) {
    write_file(script_, json_text);
    std::error_code ec;
    // Removing the .state file beside the script resets the step counters. The error is ignored
    // because the file may not exist yet.
    fs::remove(fs::path(script_) += ".state", ec);
}

std::vector<nlohmann::json> FakeClaude::calls() const {
    std::vector<nlohmann::json> out;
    // An empty name matches every entry, and this filter keeps only the two host program names.
    for (auto& call : calls_of("")) {
        const std::string name = call.value("name", "");
        if (name == "claude" || name == "ccs") out.push_back(std::move(call));
    }
    return out;
}

std::vector<nlohmann::json> FakeClaude::calls_of(const std::string& name) const {
    std::vector<nlohmann::json> out;
    std::istringstream in(read_file(log_));
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty()) continue;
        // Each non-empty line is one JSON object, and a malformed line throws.
        auto call = nlohmann::json::parse(line);
        if (name.empty() || call.value("name", "") == name) out.push_back(std::move(call));
    }
    return out;
}

bool FakeClaude::ended(const nlohmann::json& call) {
    // A start token of 0: the stand-in could not tell its own.
    const auto start = call.value("start", std::uint64_t{0});
    return process_gone(call.at("pid").get<std::uint32_t>(),
                        start != 0 ? std::optional(start) : std::nullopt);
}

bool FakeClaude::wait_calls(std::size_t n, int timeout_ms) const {
    // Counts only host program calls, and polls until at least n exist or the timeout passes.
    return eventually([&] { return calls().size() >= n; }, timeout_ms);
}

std::string transcript_turn(std::string_view role, std::int64_t epoch, std::string_view text) {
    return nlohmann::json{
        {"type", role},
        {"timestamp", *platform::local_time::format_utc_iso(epoch)},
        {"message", {{"role", role}, {"content", {{{"type", "text"}, {"text", text}}}}}}}
        .dump();
}

}  // namespace testsupport
