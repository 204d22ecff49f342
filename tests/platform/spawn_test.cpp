// What every way of capturing a child gives, on every platform: one table of cases run through
// the awaited capture, the command run and the time-limited run, with the scriptable test child.
#include "platform/spawn.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <expected>
#include <functional>
#include <string>
#include <vector>

#include "base/path_text.hpp"
#include "platform/this_process.hpp"
#include "support/test_support.hpp"

// Named: its helpers share a unity source with the platform files' own.
namespace spawn_capture_table {

using namespace std::chrono_literals;
using platform::spawn::SpawnOutput;

const std::string kChild = base::path_text::to_utf8(testsupport::built_program(TEST_CHILD_BINARY));

using Capture = std::function<std::expected<SpawnOutput, std::string>(
    const std::vector<std::string>& args, std::size_t limit)>;

// Each road to a captured child. The awaited capture keeps kCaptureLimit, so it is left out of
// the cases that set a smaller one.
struct Road {
    const char* name;
    bool takes_limit;
    Capture run;
};
const Road kRoads[] = {
    {"captured", false,
     [](const std::vector<std::string>& args, std::size_t) {
         return platform::spawn::spawn_capture_no_inherit(kChild, args, {});
     }},
    {"command", true,
     [](const std::vector<std::string>& args, std::size_t limit) {
         return platform::spawn::run_capture(
             {.program = kChild, .args = args, .output_limit = limit});
     }},
    {"limited", true,
     [](const std::vector<std::string>& args,
        std::size_t limit) -> std::expected<SpawnOutput, std::string> {
         auto r = platform::spawn::spawn_capture_limited(
             kChild, args, {}, {.time_limit = 120s, .output_limit = limit});
         if (!r) return std::unexpected(r.error());
         EXPECT_FALSE(r->timed_out);
         return r->output;
     }},
};

std::string numbered_lines(char stream, int n) {
    std::string text;
    char line[16];
    for (int k = 1; k <= n; ++k) {
        std::snprintf(line, sizeof line, "%c%06d\n", stream, k);
        text += line;
    }
    return text;
}

TEST(SpawnCapture, WhatTheChildWroteAndHowItEnded) {
    const bool windows = platform::this_platform() == platform::Platform::Windows;
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::size_t limit = platform::spawn::kCaptureLimit;
        int exit_code = 0;
        std::string std_out = {};
        std::string std_err = {};
        bool cut = false;
    };
    // 40000 lines of 8 bytes on each stream: far beyond a pipe's buffer, so a reader that
    // drained one stream before the other would hang.
    std::vector<Case> cases = {
        {.name = "no steps", .args = {}},
        {.name = "exit 2", .args = {"exit:2"}, .exit_code = 2},
        {.name = "exit 255", .args = {"exit:255"}, .exit_code = 255},
        {.name = "both streams larger than a pipe",
         .args = {"lines:40000", "exit:7"},
         .exit_code = 7,
         .std_out = numbered_lines('o', 40000),
         .std_err = numbered_lines('e', 40000)},
        {.name = "arguments arrive intact",
         .args = {"argv", "a b", "", "  ", "x\"y\\", "\\\\srv\\share\\",
                  "\xC3\xA9\xE6\x97\xA5\xF0\x9F\x98\x80", "--flag=1"},
         .std_out = "[a b]\n[]\n[  ]\n[x\"y\\]\n[\\\\srv\\share\\]\n"
                    "[\xC3\xA9\xE6\x97\xA5\xF0\x9F\x98\x80]\n[--flag=1]\n"},
        // Past the limit the child is still read to its end: it exits rather than waiting on a
        // full pipe, and only what came after the limit is gone.
        {.name = "output past the limit",
         .args = {"out:300000", "err:10", "exit:3"},
         .limit = 1000,
         .exit_code = 3,
         .std_out = std::string(1000, 'o'),
         .std_err = std::string(10, 'e'),
         .cut = true},
        {.name = "error output past the limit",
         .args = {"print:x", "err:300000"},
         .limit = 1000,
         .std_out = "x\n",
         .std_err = std::string(1000, 'e'),
         .cut = true},
        {.name = "output exactly at the limit",
         .args = {"out:1000", "err:1000"},
         .limit = 1000,
         .std_out = std::string(1000, 'o'),
         .std_err = std::string(1000, 'e')},
    };
    if (windows) {
        cases.push_back({.name = "still active", .args = {"exit:259"}, .exit_code = -1});
        cases.push_back({.name = "access violation",
                         .args = {"exit:3221225477"},
                         .exit_code = static_cast<int>(0xC0000005u)});
    } else {
        cases.push_back({.name = "killed by a signal", .args = {"kill"}, .exit_code = -1});
    }
    for (const Road& road : kRoads) {
        for (const Case& c : cases) {
            if (c.limit != platform::spawn::kCaptureLimit && !road.takes_limit) continue;
            SCOPED_TRACE(std::string(road.name) + ": " + c.name);
            const auto r = road.run(c.args, c.limit);
            ASSERT_TRUE(r) << r.error();
            EXPECT_EQ(r->exit_code, c.exit_code);
            EXPECT_TRUE(r->std_out == c.std_out) << "stdout size " << r->std_out.size();
            EXPECT_TRUE(r->std_err == c.std_err) << "stderr size " << r->std_err.size();
            EXPECT_EQ(r->cut, c.cut);
        }
    }
}

}  // namespace spawn_capture_table
