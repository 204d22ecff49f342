/*
 * Runs git against a folder named by the caller and turns a failed run into a one-line report. run
 * copies the environment, drops every GIT_ variable, lays `set` over what is left, puts -C and the
 * folder ahead of the caller's arguments, and hands all of it to the time-limited spawn.
 * failure_text reads the Output that run returns.
 */
#include "platform/git.hpp"

#include <fmt/format.h>

#include "base/ascii.hpp"
#include "base/utf8.hpp"
#include "platform/env.hpp"
#include "platform/spawn.hpp"
#include "platform/this_process.hpp"

namespace platform::git {

std::expected<Output, std::string> run(
    const std::filesystem::path& folder, const std::vector<std::string>& args,
    std::chrono::milliseconds time_limit,
    const std::vector<std::pair<std::string, std::string>>& set) {
    auto env = platform::env::snapshot();
    // Windows compares variable names without regard to case, so "git_dir" is GIT_DIR there.
    const bool blind = platform::this_platform() == platform::Platform::Windows;
    // The removal comes before `set` is applied, so a GIT_ variable passed in `set` still reaches
    // git.
    std::erase_if(env, [&](const auto& pair) {
        return blind ? base::ascii::starts_with_ignoring_case(pair.first, "GIT_")
                     : pair.first.starts_with("GIT_");
    });
    env = platform::env::edited(std::move(env), {}, set);
    std::vector<std::string> argv = {"-C", folder.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    auto ran = platform::spawn::spawn_capture_limited("git", argv, env,
                                                      {.std_in = "", .time_limit = time_limit});
    if (!ran) return std::unexpected(ran.error());
    // A run ended at its time limit reports -1 whatever exit code the spawn saw.
    return Output{.exit_code = ran->timed_out ? -1 : ran->output.exit_code,
                  .out = std::move(ran->output.std_out),
                  .err = std::move(ran->output.std_err),
                  .timed_out = ran->timed_out};
}

std::string failure_text(const Output& output) {
    if (output.timed_out) return "git ran past its time limit and was ended";
    // Error output is tried before standard output, and the first one that is not blank after
    // trimming gives the text. For example, err "fatal: bad\nhint" gives "fatal: bad".
    for (const std::string* text : {&output.err, &output.out}) {
        const std::string clean = base::utf8::lossy(*text);
        const std::string_view trimmed = base::utf8::trim(clean);
        if (trimmed.empty()) continue;
        return base::utf8::printable(trimmed.substr(0, trimmed.find('\n')));
    }
    return fmt::format("git exited with status {}", output.exit_code);
}

}  // namespace platform::git
