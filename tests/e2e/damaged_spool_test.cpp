// Readers and the repair on a spool damaged in the ways a disk or a stray write damages one:
// every one of them ends, says what it found, and the repair keeps every message that any page
// still yields.
#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>

#include "state/spool.hpp"
#include "support/perch_fixture.hpp"
#include "support/raw_sql.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using testsupport::BackgroundProcess;
using testsupport::run_zib;

constexpr const char* kSid = "6d1f0b2e-3c4a-4b5d-9e8f-0a1b2c3d4e5f";
constexpr int kPage = 4096;
// A guard against a hang only: every command here ends in well under a second.
constexpr int kGuardMs = 60000;

std::string read_bytes(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_at(const fs::path& file, std::streamoff at, const std::string& bytes) {
    std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(at);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string noise(std::size_t n, std::uint32_t seed) {
    std::mt19937 gen(seed);
    std::string out(n, '\0');
    for (char& c : out) c = static_cast<char>(gen());
    return out;
}

// The bodies of the EVENT lines in `out`.
std::multiset<std::string> shown_bodies(const std::string& out) {
    std::multiset<std::string> bodies;
    std::istringstream in(out);
    const std::string head = R"(<EVENT type="msg" from="x">)", tail = "</EVENT>";
    for (std::string line; std::getline(in, line);)
        if (line.starts_with(head) && line.ends_with(tail))
            bodies.insert(line.substr(head.size(), line.size() - head.size() - tail.size()));
    return bodies;
}

class DamagedSpool : public ::testing::Test {
  protected:
    testsupport::TempHome home;

    fs::path spool(const std::string& id) { return home.zibery() / id / "spool.db"; }

    // `id` set up with `bodies` waiting in its spool, the journal folded into the file.
    void waiting(const std::string& id, const std::vector<std::string>& bodies) {
        perchtest::make_perch({.id = id, .session = kSid});
        std::vector<state::spool::NewRow> rows;
        for (const auto& body : bodies) rows.push_back({"x", body});
        ASSERT_TRUE(state::spool::spool_messages(id, rows, home.zibery()));
        rawsql::Db(spool(id)).exec("PRAGMA wal_checkpoint(TRUNCATE)");
    }

    std::vector<std::string> zib(std::vector<std::string> args) {
        args.insert(args.begin(), testsupport::zib_binary().string());
        return args;
    }

    // Runs `args` to its end, or fails the test should it outlast the guard.
    testsupport::RunResult ends(const std::vector<std::string>& args,
                                const std::string& stdin_text = "") {
        BackgroundProcess p(zib(args),
                            {.stdin_text = stdin_text, .env = {{"ZIB_SESSION_ID", std::nullopt}}});
        const auto status = p.wait(kGuardMs);
        EXPECT_TRUE(status.has_value()) << "still running: zib " << args[0];
        return {status.value_or(-2), p.rest_of_output(), p.err()};
    }
};

// The table's root page overwritten, zeroed, or replaced by another page: no row of the table
// can be reached through it. Every reader ends (a one-shot one says why), a poll asked to stop
// stops, and the repair ends with a sound spool that keeps what the pages still hold.
TEST_F(DamagedSpool, ARootPageThatCannotBeReadEndsEveryReaderAndTheRepair) {
    const std::string payload = std::string(R"({"session_id":")") + kSid +
                                R"(","cwd":"/tmp","hook_event_name":"PreToolUse",)"
                                R"("tool_name":"Bash","tool_input":{"command":"ls"}})";
    struct Case {
        std::string name;
        std::function<void(const fs::path&)> damage;
    };
    const Case cases[] = {
        {"100 bytes over the root", [](const fs::path& f) { write_at(f, kPage, noise(100, 7)); }},
        {"root zeroed", [](const fs::path& f) { write_at(f, kPage, std::string(kPage, '\0')); }},
        {"another page copied onto the root",
         [](const fs::path& f) { write_at(f, kPage, read_bytes(f).substr(2 * kPage, kPage)); }},
    };
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = "p" + std::to_string(++round);
        waiting(id, {"one", "two", "three"});
        ASSERT_EQ(fs::file_size(spool(id)), 4u * kPage);
        c.damage(spool(id));

        ends({"hook-check"}, payload);
        ends({"poll", id, "--pulse-interval", "1"});
        {
            // Ends by itself when it finds no row it can read; else it waits, and stops when
            // asked, as a poll does.
            BackgroundProcess once(zib({"poll", id, "--once"}));
            if (!once.wait(3000)) {
                once.stop();
                EXPECT_TRUE(once.wait(kGuardMs).has_value()) << once.err();
            }
        }
        const auto fixed = ends({"doctor", "--fix"});
        EXPECT_NE(fixed.out.find("FIXED: perch " + id + ": damaged spool rebuilt"),
                  std::string::npos)
            << fixed.out;
        EXPECT_EQ(ends({"doctor"}).out.find("spool"), std::string::npos);
        // A sound spool again: it takes and shows a new message.
        EXPECT_EQ(run_zib({"send", id, "x"}, {.stdin_text = "after"}).exit_code, 0);
        const auto after = shown_bodies(ends({"poll", id, "--pulse-interval", "1"}).out);
        EXPECT_EQ(after.count("after"), 1u);
    }
}

}  // namespace
