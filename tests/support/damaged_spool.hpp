#pragma once
// A state home with spools to damage, for the tests of readers and the repair on damaged files.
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

namespace damagedspool {

namespace fs = std::filesystem;
using testsupport::BackgroundProcess;
using testsupport::run_zib;
using testsupport::zib;

inline constexpr const char* kSid = "6d1f0b2e-3c4a-4b5d-9e8f-0a1b2c3d4e5f";
inline constexpr int kPage = 4096;
// A guard against a hang only: every command here ends in well under a second.
inline constexpr int kGuardMs = 60000;

inline std::string read_bytes(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_at(const fs::path& file, std::streamoff at, const std::string& bytes) {
    std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(at);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string noise(std::size_t n, std::uint32_t seed) {
    std::mt19937 gen(seed);
    std::string out(n, '\0');
    for (char& c : out) c = static_cast<char>(gen());
    return out;
}

// The bodies of the EVENT lines in `out`.
inline std::multiset<std::string> shown_bodies(const std::string& out) {
    std::multiset<std::string> bodies;
    std::istringstream in(out);
    const std::string head = R"(<EVENT type="msg" from="x">)", tail = "</EVENT>";
    for (std::string line; std::getline(in, line);)
        if (line.starts_with(head) && line.ends_with(tail))
            bodies.insert(line.substr(head.size(), line.size() - head.size() - tail.size()));
    return bodies;
}

class DamagedSpoolBase : public ::testing::Test {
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

}  // namespace damagedspool
