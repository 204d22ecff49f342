// `live start` where Windows would keep the wrapper from working: inside a job that refuses
// break-away (some terminals and CI runners start their shells in one).
#include <gtest/gtest.h>

#include "support/test_support.hpp"
#include "support/win_child.hpp"

namespace {

namespace fs = std::filesystem;
using testsupport::win::kChild;

TEST(LiveStartInJob, AJobThatKeepsItsChildrenIsRefusedAndNothingIsLeftBehind) {
    testsupport::TempHome home;
    const std::string zib = base::path_text::to_utf8(testsupport::zib_binary());
    const auto r = testsupport::run({kChild, "job:deny", "run", zib, "live", "start", "ada"});
    EXPECT_EQ(r.exit_code, 1) << r.out;
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("cannot start the psyche wrapper here: this process runs in a job that "
                         "keeps its children in it"),
              std::string::npos)
        << r.err;
    EXPECT_FALSE(fs::exists(home.zibery() / "ada-psyche" / "ready"));
    EXPECT_FALSE(fs::exists(home.zibery() / ".psyche-wrapper-ada.pid"));
}

}  // namespace
