// The summariser against the real host: its command line is accepted, the run reads the
// excerpt it was pointed at, and the brief in its JSON answer reaches the psyche's spool.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "host/host_harness.hpp"
#include "state/spool.hpp"
#include "state/zibery.hpp"

namespace {

using namespace hosttest;
namespace fs = std::filesystem;
using testsupport::write_file;

constexpr char kHostSession[] = "6a1f0c2e-7b3d-4e5f-8a9b-0c1d2e3f4a5b";

TEST_F(HostTest, SummariserRunIsAcceptedAndItsBriefReachesThePsyche) {
    const fs::path project = host().project();
    write_file(state::zibery::perch_dir("agent") / "info.json",
               Json{{"zib_id", "agent"},
                    {"started", "2026-01-01 00:00:00 PST"},
                    {"mode", "listen"},
                    {"pid", 4294967295u},
                    {"session_id", kHostSession},
                    {"state", "live"},
                    {"cwd", project.string()}}
                   .dump());
    const fs::path transcript = host().config_dir() / "projects" /
                                state::zibery::encode_project_path(project) /
                                (std::string(kHostSession) + ".jsonl");
    write_file(transcript,
               Json{{"type", "user"},
                    {"timestamp", "2026-05-01T10:00:00.000Z"},
                    {"message", {{"role", "user"}, {"content", "SENTINEL-TASK rename the parser"}}}}
                       .dump() +
                   "\n");

    // The model searches its working folder with a tool it is allowed, then answers with what
    // it found inside the brief markers; the prompt itself never holds the transcript's words.
    // Only a haiku request is answered.
    host().server().script(
        {{.match = "You write a brief",
          .steps = {Step::tool("Grep", {{"pattern", "SENTINEL-TASK"},
                                        {"path", state::zibery::psyche_dir().string()},
                                        {"output_mode", "content"}}),
                    Step::say("Done.\n<zib:brief>Self worked on {{tool_result}}</zib:brief>")},
          .model = "haiku"}});

    const auto r =
        testsupport::run_zib({"_echo-commune", "--force", kHostSession, "agent", "agent-psyche"},
                             {.env = host().env_changes({{"ZIB_SESSION_ID", "x"}})});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const auto rows = state::spool::peek_all("agent-psyche", state::zibery::zibery_dir());
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 1u) << r.err;
    EXPECT_TRUE((*rows)[0].body.starts_with(R"(<EVENT type="echo_commune" from="agent-psyche")"))
        << (*rows)[0].body;
    EXPECT_NE((*rows)[0].body.find(">Self worked on echo-input-"), std::string::npos)
        << (*rows)[0].body;
    EXPECT_NE((*rows)[0].body.find("SENTINEL-TASK rename the parser"), std::string::npos)
        << (*rows)[0].body;
    // The run kept no session of its own, and its excerpt copy is gone.
    const fs::path own = host().config_dir() / "projects" /
                         state::zibery::encode_project_path(state::zibery::psyche_dir());
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(own, ec))
        EXPECT_NE(e.path().extension(), ".jsonl") << e.path();
    for (const auto& e : fs::directory_iterator(state::zibery::psyche_dir()))
        EXPECT_FALSE(e.path().filename().string().starts_with("echo-input-")) << e.path();
}

}  // namespace
