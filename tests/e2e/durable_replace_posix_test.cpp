// An atomic replace, traced through the built binary: the new content is synced before the
// rename (a power loss never leaves an empty file), and for files that hold what cannot be had
// again the folder is synced after it, so the replacement itself lasts.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <regex>
#include <sstream>

#include "support/perch_fixture.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;

struct Step {
    std::string call;  // "fsync" or "rename"
    std::string path;  // the synced file or folder, or the rename's target
    std::string from;  // the rename's source
};

// strace, found on PATH.
std::string strace_path() {
    std::istringstream dirs(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin");
    for (std::string dir; std::getline(dirs, dir, ':');)
        if (!dir.empty() && ::access((fs::path(dir) / "strace").c_str(), X_OK) == 0)
            return (fs::path(dir) / "strace").string();
    ADD_FAILURE() << "strace is needed on PATH";
    return "strace";
}

// The fsync and rename calls of `zib args`, in order, with the paths they touched.
std::vector<Step> traced(const std::vector<std::string>& args, const fs::path& log) {
    std::vector<std::string> argv{
        strace_path(), "-f",         "-y",
        "-qq",         "-e",         "trace=fsync,fdatasync,rename,renameat,renameat2",
        "-o",          log.string(), testsupport::zib_binary().string()};
    argv.insert(argv.end(), args.begin(), args.end());
    // LeakSanitizer cannot run under ptrace: it would fail the traced run of a sanitized build.
    const auto r = testsupport::run(argv, {.env = {{"ASAN_OPTIONS", "detect_leaks=0"}}});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    static const std::regex sync_re(R"re(f(?:data)?sync\(\d+<([^>]*)>\) = 0)re");
    static const std::regex rename_re(
        R"re(rename(?:at2?)?\((?:[^,]*, )?"([^"]*)", (?:[^,]*, )?"([^"]*)"(?:, \d+)?\) = 0)re");
    std::vector<Step> steps;
    std::istringstream lines(testsupport::read_file(log));
    for (std::string line; std::getline(lines, line);) {
        std::smatch m;
        if (std::regex_search(line, m, sync_re))
            steps.push_back({"fsync", m[1], ""});
        else if (std::regex_search(line, m, rename_re))
            steps.push_back({"rename", m[2], m[1]});
    }
    return steps;
}

TEST(DurableReplace, TheContentIsSyncedBeforeTheRenameAndTheFolderAfterWhereItMatters) {
    testsupport::TempHome home;
    testsupport::TempDir dir;
    perchtest::make_perch({.id = "alice"});
    struct Case {
        std::string what;
        std::vector<std::string> args;
        std::string target;  // the file name replaced
        bool folder_synced;
    };
    const Case cases[] = {
        // An alarm the user set is written once and never again.
        {"alarm file", {"new-alarm", "alice", "+30m", "--", "wake"}, "alice.json", true},
        // A perch record is rewritten by every poll.
        {"perch record", {"setup", "bob"}, "info.json", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto steps = traced(c.args, dir.path() / "trace.log");
        const auto renamed = std::find_if(steps.begin(), steps.end(), [&](const Step& s) {
            return s.call == "rename" && fs::path(s.path).filename() == c.target;
        });
        ASSERT_NE(renamed, steps.end()) << "no replace of " << c.target;
        EXPECT_TRUE(std::any_of(
            steps.begin(), renamed,
            [&](const Step& s) { return s.call == "fsync" && s.path == renamed->from; }))
            << "the temporary " << renamed->from << " is not synced before the rename";
        const bool folder = std::any_of(renamed + 1, steps.end(), [&](const Step& s) {
            return s.call == "fsync" && fs::path(s.path) == fs::path(renamed->path).parent_path();
        });
        EXPECT_EQ(folder, c.folder_synced);
    }
}

}  // namespace
