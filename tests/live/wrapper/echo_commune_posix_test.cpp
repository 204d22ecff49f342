// The summariser's excerpt in bounded memory: a transcript far larger than the memory the run may
// use still gives its newest lines.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "live/wrapper/echo_commune.hpp"
#include "platform/local_time.hpp"
#include "support/test_support.hpp"

namespace {

namespace ec = live::wrapper::echo_commune;
namespace fs = std::filesystem;

constexpr std::int64_t kLastCommune = 1713600000;

std::string turn(int offset, const std::string& text) {
    return nlohmann::json{
        {"type", "user"},
        {"timestamp", *platform::local_time::format_utc_iso(kLastCommune + offset)},
        {"message", {{"content", text}}}}
        .dump();
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kCanLimitMemory = false;  // the sanitizer reserves terabytes of address space
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kCanLimitMemory = false;
#else
constexpr bool kCanLimitMemory = true;
#endif
#else
constexpr bool kCanLimitMemory = true;
#endif

TEST(EchoCommuneExcerptMemory, AHugeTranscriptIsReadFromItsEndInBoundedMemory) {
    testsupport::TempDir dir;
    const fs::path transcript = dir.path() / "t.jsonl";
    const fs::path excerpt = dir.path() / "excerpt.jsonl";
    const std::string old_turn = turn(1, "older");
    const std::string newest = turn(3, "newest") + "\n";
    {
        // 64 GiB of a line without end (a hole: no disk is used), then two turns.
        std::ofstream out(transcript, std::ios::binary);
        out.seekp(std::streamoff(64) << 30);
        out << "\n" << old_turn << "\n" << newest;
    }
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Far less memory than the transcript: a reader that holds it all cannot finish.
        if (kCanLimitMemory) {
            const rlimit limit{rlim_t(1) << 31, rlim_t(1) << 31};
            ::setrlimit(RLIMIT_AS, &limit);
        }
        const auto r = ec::extract_excerpt(transcript, excerpt, kLastCommune, newest.size());
        ::_exit(r && r->lines == 1 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "the reading died";
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(testsupport::read_file(excerpt), newest);
}

}  // namespace
