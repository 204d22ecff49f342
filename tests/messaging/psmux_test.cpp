/*
 * Checks that Psmux::create looks for psmux.exe only in the bin folder under a fresh TempHome, and
 * returns NotFound with that full path when the file is absent. Also checks that frame_message
 * puts a fixed header line naming the sender before the body.
 */
#include "messaging/psmux.hpp"

#include <gtest/gtest.h>

#include "support/test_support.hpp"

using messaging::psmux::frame_message;
using messaging::psmux::Psmux;

TEST(Psmux, MissingExecutableIsNotFoundAndNamesTheBinPath) {
    testsupport::TempHome home;
    const auto psmux = Psmux::create();
    ASSERT_FALSE(psmux);
    EXPECT_EQ(psmux.error().kind, messaging::psmux::ErrorKind::NotFound);
    EXPECT_EQ(psmux.error().message,
              "psmux.exe not found at " + (home.home() / "bin" / "psmux.exe").string());
    // The bin folder made on the way stays.
    EXPECT_TRUE(std::filesystem::is_directory(home.home() / "bin"));
}

TEST(Psmux, FindsTheExecutableInTheBinFolder) {
    testsupport::TempHome home;
    // An empty file is enough, so create checks that the file is present and ignores its contents.
    testsupport::write_file(home.home() / "bin" / "psmux.exe", "");
    const auto psmux = Psmux::create();
    ASSERT_TRUE(psmux);
    EXPECT_EQ(psmux->path(), home.home() / "bin" / "psmux.exe");
}

TEST(Psmux, FrameMessage) {
    struct Case {
        const char* from;
        const char* body;
        const char* framed;
    };
    // Sender and body go in unescaped. An empty sender leaves two spaces, and a trailing newline
    // in the body is kept.
    const Case cases[] = {
        {"alice", "hello world", "--- [INCOMING] message from alice ---\nhello world"},
        {"", "x", "--- [INCOMING] message from  ---\nx"},
        {"bob", "one\ntwo\n", "--- [INCOMING] message from bob ---\none\ntwo\n"},
        {"a<b>", "&amp;", "--- [INCOMING] message from a<b> ---\n&amp;"},
    };
    for (const auto& c : cases) EXPECT_EQ(frame_message(c.from, c.body), c.framed) << c.from;
}
