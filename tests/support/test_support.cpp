/*
 * Implements the platform-neutral test tools: temporary folders, scoped changes to the
 * environment, current folder and TZ, zib command lines, waits by polling, file helpers, and
 * process identity checks built on start tokens. Platform services come through `os::` and through
 * `run`, which are defined per platform. The scoped types undo their change in their destructors,
 * so they must end in the reverse order of their creation. `ran_under_claude_host` re-runs the
 * current test through a host tool under Wine, and uses an environment variable so that the inner
 * run does not repeat this.
 */
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "platform/folder.hpp"
#include "platform/process_identity.hpp"
#include "platform/process_tree.hpp"
#include "platform/self_exe.hpp"
#include "platform/spawn.hpp"
#include "support/test_platform.hpp"
#include "support/wine.hpp"

namespace testsupport {

TempDir::TempDir() {
    std::random_device seed;
    std::mt19937_64 random(seed());
    // `create_directory` returns false when the name already exists, so a clash simply tries
    // another random name. There are 100 tries, each name ending in up to twelve digits.
    for (int attempt = 0; attempt < 100; ++attempt) {
        const auto candidate =
            fs::temp_directory_path() / ("zibtest-" + std::to_string(random() % 1000000000000));
        std::error_code ec;
        if (fs::create_directory(candidate, ec)) {
            // Only the owner gets access. A failure to set this is ignored, and the folder is
            // still used.
            fs::permissions(candidate, fs::perms::owner_all, fs::perm_options::replace, ec);
            path_ = candidate;
            return;
        }
    }
    throw std::runtime_error("cannot make a temporary folder");
}

TempDir::~TempDir() {
    std::error_code ec;
    // Gives the owner full rights on the folder itself again, so a test that took them away still
    // lets it be removed.
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    // Not fs::remove_all: the C runtime's listing under it fails on a long path on Windows.
    (void)platform::folder::remove_tree(path_);
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value)
    : name_(std::move(name)), old_(os::get_env(name_)) {
    os::set_env(name_, value);
}

// Restores the old state exactly, and unsets the variable when it was not set before.
ScopedEnv::~ScopedEnv() { os::set_env(name_, old_); }

ScopedCwd::ScopedCwd(const fs::path& dir) : old_(fs::current_path()) { fs::current_path(dir); }
ScopedCwd::~ScopedCwd() {
    std::error_code ec;
    // Uses the error_code form, so a destructor does not throw when the old folder is gone.
    fs::current_path(old_, ec);
}

ScopedTz::ScopedTz(const std::string& tz) {
    // Held in an optional so that the destructor can restore TZ before calling reload_tz. A plain
    // member would be restored only after the destructor body had run.
    env_.emplace("TZ", tz);
    os::reload_tz();
}
ScopedTz::~ScopedTz() {
    env_.reset();
    os::reload_tz();
}

// `dir_` is declared before `env_`, so the folder exists before KVR_HOME points at it, and
// KVR_HOME is restored before the folder is removed.
TempHome::TempHome() : dir_(), env_("KVR_HOME", dir_.path().string()) {}

fs::path zib_binary() { return built_program(ZIB_BINARY); }

bool stress_run() {
    const char* value = std::getenv("ZIB_STRESS");
    // A variable that is set but empty counts as not set.
    return value && *value;
}

std::vector<std::string> zib(std::vector<std::string> args) {
    args.insert(args.begin(), zib_binary().string());
    return args;
}

RunResult run_zib(const std::vector<std::string>& args, const RunOptions& options) {
    return run(zib(args), options);
}

std::uint32_t claude_pid_of_children() {
    // The same for every child of this process: asked once.
    static const std::uint32_t pid = [] {
        const auto probe = run(os::parent_probe());
        const auto at = probe.out.find("parent=");
        if (probe.exit_code != 0 || at == std::string::npos)
            throw std::runtime_error("the parent probe failed: " + probe.out + probe.err);
        // 7 is the length of "parent=". The probe's "parent=none" makes stoul throw.
        return static_cast<std::uint32_t>(std::stoul(probe.out.substr(at + 7)));
    }();
    return pid;
}

bool process_gone(std::uint32_t pid, std::optional<std::uint64_t> start_token) {
    if (!start_token) return process_gone(pid);
    return !platform::process_identity::is_same_process(pid, *start_token);
}

KnownProcess::KnownProcess(std::uint32_t p)
    : pid(p), start(platform::process_identity::start_token(p)) {}

void KnownProcess::end() const {
    // No token: it had ended before this knew it.
    if (start && !gone()) platform::spawn::terminate_pid(pid);
}

bool eventually(const std::function<bool()>& cond, int timeout_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (true) {
        // The condition is always checked at least once, so with a timeout of 0 it is tested one
        // time.
        if (cond()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    // A file that could not be opened inserts nothing, so the result is empty.
    ss << in.rdbuf();
    return ss.str();
}

void write_file(const fs::path& path, const std::string& text) {
    // create_directories throws when it fails, before the file is ever opened.
    if (path.has_parent_path()) fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("cannot write " + path.string());
    out << text;
}

std::vector<std::string> tree(const fs::path& root) {
    std::vector<std::string> paths;
    std::error_code ec;
    // Any error ends the listing quietly. A root that does not exist gives an empty list.
    for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec))
        paths.push_back(it->path().lexically_relative(root).generic_string());
    // Sorted so that the result does not depend on the order in which the folder is listed.
    std::sort(paths.begin(), paths.end());
    return paths;
}

std::optional<std::uint32_t> descendant_running(std::uint32_t pid, const fs::path& program) {
    for (const std::uint32_t kid : platform::process_tree::descendants(pid))
        if (runs_program(kid, program)) return kid;
    return std::nullopt;
}

bool ran_under_claude_host() {
    constexpr const char* kGate = "ZIB_TEST_UNDER_CLAUDE_HOST";
    // Returns false outside Wine and inside the re-run, which has the gate set, so the caller then
    // runs the test body itself.
    if (!under_wine() || os::get_env(kGate)) return false;
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    const auto self = platform::self_exe::path();
    EXPECT_TRUE(self && test);
    // The expectation above has already failed. Returning true makes the caller skip the body.
    if (!self || !test) return true;
    // Runs only this test, in this same program, under the host tool, with the gate set so the
    // inner run does the work.
    const auto r =
        run({built_program(CLAUDE_HOST_BINARY).string(), self->string(),
             std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name()},
            {.env = {{kGate, "1"}}});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    // The gtest summary line confirms that exactly one test ran and passed.
    EXPECT_TRUE(r.out.find("[  PASSED  ] 1 test.") != std::string::npos) << r.out << r.err;
    return true;
}

}  // namespace testsupport
