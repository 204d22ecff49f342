// The delivery hooks' core on real spools: what a block shows is delivered once, what it does not
// show waits, and an item too large for any block is kept whole in a file.
#include "hooks/delivery.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/path_text.hpp"
#include "base/utf8.hpp"
#include "messaging/message_block.hpp"
#include "state/session_lookup.hpp"
#include "state/spool.hpp"
#include "state/zibery.hpp"
#include "support/perch_fixture.hpp"
#include "support/test_support.hpp"

namespace fs = std::filesystem;
using namespace hooks::delivery;

namespace {

// A fixed session id ties alice's perch to a session, as a hook's lookup needs.
constexpr const char* kDeliverySid = "0e8f6c2a-3b1d-4c5e-9f70-a1b2c3d4e5f6";

// The members are initialised in the order they are declared. TempHome comes before base, so
// zibery_dir() already points into the temporary home when base is computed.
struct Fixture {
    testsupport::TempHome home;
    // Unsetting ZIB_SESSION_ID keeps the runner's own environment from steering which perch is
    // used.
    testsupport::ScopedEnv no_env_sid{"ZIB_SESSION_ID", std::nullopt};
    fs::path base = state::zibery::zibery_dir();
    Fixture() { perchtest::make_perch({.id = "alice", .session = kDeliverySid}); }

    // An ASSERT inside this void helper returns only from the helper. The test goes on after a
    // failed spool, with that failure already recorded.
    void spool(const std::string& from, const std::string& body, bool deferred = false) {
        auto r = deferred ? state::spool::spool_message_deferred("alice", from, body, base)
                          : state::spool::spool_message("alice", from, body, base);
        ASSERT_TRUE(r) << r.error().message;
    }
    // A failed count is reported and returned as -1, so any check for zero or for a positive count
    // fails too.
    std::int64_t pending() {
        auto n = state::spool::pending_count("alice", base);
        EXPECT_TRUE(n);
        return n.value_or(-1);
    }
    // The blocks one deliver_pending call showed (at most one).
    std::vector<std::string> deliver() {
        std::vector<std::string> shown;
        auto r = deliver_pending("alice", [&](std::string_view block) {
            shown.emplace_back(block);
            return true;
        });
        EXPECT_TRUE(r) << r.error();
        EXPECT_EQ(r.value_or(false), !shown.empty());
        return shown;
    }
};

// The text only matters as the body of a deferred row from "version-change".
const std::string kDeliveryNotice =
    "<kvr-version-changelog>\n  <old>1.10.9</old>\n  <new>1.10.12</new>\n</kvr-version-changelog>";

}  // namespace

// The ordinary row is spooled first and the deferred one second. Both share one block in that
// order, and the ordinary row makes the header the high-priority one.
TEST(HookDelivery, OrdinaryAndDeferredRowsShareOneBlockAndAreDeliveredOnce) {
    Fixture f;
    f.spool("bob", "please reply");
    f.spool("version-change", kDeliveryNotice, /*deferred=*/true);

    const auto shown = f.deliver();
    ASSERT_EQ(shown.size(), 1u);
    const std::string& block = shown[0];
    const auto first = block.find(R"(<zib_message from="bob" priority="high">please reply)");
    const auto second = block.find(R"(<zib_message from="version-change" priority="info">)");
    ASSERT_NE(first, std::string::npos) << block;
    ASSERT_NE(second, std::string::npos) << block;
    EXPECT_LT(first, second);
    EXPECT_NE(block.find("[ZIB SYSTEM - HIGHEST PRIORITY]"), std::string::npos);

    // Both rows are recorded as delivered by the single show, so a second call finds nothing.
    EXPECT_EQ(f.pending(), 0);
    EXPECT_TRUE(f.deliver().empty());
}

// With no ordinary row in the block, both the item and the closing line fall back to the
// informational form.
TEST(HookDelivery, AVersionNoticeAloneIsInformational) {
    Fixture f;
    f.spool("version-change", kDeliveryNotice, /*deferred=*/true);
    const auto shown = f.deliver();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_NE(shown[0].find(R"(priority="info")"), std::string::npos);
    EXPECT_EQ(shown[0].find(R"(priority="high")"), std::string::npos);
    EXPECT_NE(shown[0].find("[ZIB SYSTEM] Informational zib messages above"), std::string::npos);
}

// There are 30 bodies of 906 to 907 bytes each, and every third one is deferred. Together they
// exceed kHostContextCap, so they take several hooks. The bound of 30 hooks stops the loop if
// delivery stalls.
TEST(HookDelivery, RowsTheBlockCannotShowWholeWaitForTheNextHook) {
    Fixture f;
    std::vector<std::string> bodies;
    for (int i = 0; i < 30; ++i) {
        // The letter changes with i, so bodies differ after their prefix and a cut body cannot
        // match another's full text.
        bodies.push_back("msg" + std::to_string(i) + ":" + std::string(900, 'a' + i % 26));
        f.spool("bob", bodies.back(), i % 3 == 0);
    }
    std::string all;
    int hooks = 0;
    while (f.pending() > 0 && hooks < 30) {
        const auto shown = f.deliver();
        ASSERT_EQ(shown.size(), 1u);
        EXPECT_LE(shown[0].size(), kHostContextCap);
        all += shown[0];
        ++hooks;
    }
    EXPECT_GT(hooks, 2);
    EXPECT_EQ(f.pending(), 0);
    // Every row shown whole exactly once; a cut one was shown again in full later.
    for (const auto& body : bodies) {
        // The leading ">" and the closing tag mean a cut copy never matches, so only a body shown
        // whole counts.
        const std::string item = ">" + body + "</zib_message>";
        const auto at = all.find(item);
        ASSERT_NE(at, std::string::npos) << body.substr(0, 6);
        EXPECT_EQ(all.find(item, at + 1), std::string::npos) << body.substr(0, 6);
    }
}

// 572 of the 4000 steps add "<é", which is 3 bytes raw. The rest add "xy". With "END", the raw
// body is 8575 bytes, and escaping adds 3 bytes for each "<".
TEST(HookDelivery, AnItemTooLargeForAnyBlockIsKeptWholeInTheFolderAndShownCut) {
    Fixture f;
    // Escaping makes "<" four bytes: the cut must count escaped bytes.
    std::string huge;
    for (int i = 0; i < 4000; ++i) huge += i % 7 == 0 ? "<\u00e9" : "xy";
    huge += "END";
    f.spool("bob", huge);
    f.spool("carol", "small one");

    // The block must stay valid UTF-8 even though the cut can fall inside the two-byte é. "END"
    // missing shows the cut happened.
    const auto shown = f.deliver();
    ASSERT_EQ(shown.size(), 1u);
    const std::string& block = shown[0];
    EXPECT_LE(block.size(), messaging::message_block::kMaxBlockBytes);
    EXPECT_TRUE(base::utf8::valid(block));
    EXPECT_EQ(block.find("END"), std::string::npos);
    EXPECT_EQ(block.find("small one"), std::string::npos);
    EXPECT_NE(block.find("</zib_messages>"), std::string::npos) << "the block is whole";

    // The huge row leaves the spool once it is written to its file, so the small row is the only
    // one left.
    const auto rows = state::spool::peek_all("alice", f.base);
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 1u) << "only the small row waits";
    // Index 1 names the huge row, the first one spooled for alice.
    const fs::path whole = whole_message_path("alice", 1);
    EXPECT_EQ(whole.parent_path(), f.base / "alice");
    EXPECT_EQ(testsupport::read_file(whole), huge);
    // The block points to the file by its path in forward-slash form.
    EXPECT_NE(block.find(base::path_text::to_forward_slash(whole)), std::string::npos);

    const auto next = f.deliver();
    ASSERT_EQ(next.size(), 1u);
    EXPECT_NE(next[0].find("small one"), std::string::npos);
}

// A body that is not UTF-8 reaches the host with U+FFFD (three bytes) for each such byte: the
// block is measured as the host gets it, so it stays within the cap whole or cut.
TEST(HookDelivery, TextThatIsNotUtf8FitsTheCapAsTheHostGetsIt) {
    // Shown whole; whole only before it is measured as the host gets it; cut in any case.
    for (const std::size_t size : {std::size_t{2000}, std::size_t{6000}, std::size_t{20000}}) {
        Fixture f;
        // Each 0xff byte becomes three bytes on arrival, so 2000, 6000 and 20000 raw bytes reach
        // the host as 6000, 18000 and 60000.
        const std::string raw(size, '\xff');
        f.spool("bob", raw);
        f.spool("bob", "after");
        std::string all;
        // Each block goes through hook_output_json, so the size is checked on the text the host
        // actually receives.
        for (int hooks = 0; f.pending() > 0 && hooks < 5; ++hooks) {
            const auto shown = f.deliver();
            ASSERT_EQ(shown.size(), 1u);
            const auto out = nlohmann::json::parse(hook_output_json("PreToolUse", shown[0]));
            const auto context = out["hookSpecificOutput"]["additionalContext"].get<std::string>();
            EXPECT_LE(context.size(), messaging::message_block::kMaxBlockBytes + 54) << size;
            // The JSON round trip leaves the block unchanged, so it was already valid UTF-8 when
            // it was shown.
            EXPECT_TRUE(context == shown[0]) << "the block is sent as it is";
            all += context;
        }
        EXPECT_EQ(f.pending(), 0) << size;
        EXPECT_NE(all.find(">after</zib_message>"), std::string::npos) << size;
        // The branch follows the size after replacement, not the raw size, because that is what
        // decides whether the body gets cut.
        if (base::utf8::lossy(raw).size() > messaging::message_block::kMaxBlockBytes) {
            EXPECT_EQ(testsupport::read_file(whole_message_path("alice", 1)), raw);
            EXPECT_NE(all.find("[Message cut: the whole message is in "), std::string::npos);
        } else {
            EXPECT_NE(all.find(base::utf8::lossy(raw) + "</zib_message>"), std::string::npos);
        }
    }
}

// A callback that returns false makes deliver_pending fail and record nothing. The next successful
// call then shows both rows in one block.
TEST(HookDelivery, AFailedShowLeavesEveryRowWaiting) {
    Fixture f;
    f.spool("bob", "one");
    f.spool("bob", "two", true);
    auto r = deliver_pending("alice", [](std::string_view) { return false; });
    EXPECT_FALSE(r);
    EXPECT_EQ(f.pending(), 2);
    EXPECT_EQ(f.deliver().size(), 1u);
    EXPECT_EQ(f.pending(), 0);
}

// Looking for messages must not create spool.db where none exists.
TEST(HookDelivery, APerchWithoutSpoolShowsNothingAndCreatesNone) {
    Fixture f;
    EXPECT_TRUE(f.deliver().empty());
    EXPECT_FALSE(fs::exists(f.base / "alice" / "spool.db"));
}

// Exactly one top-level key is allowed. Quotes and the non-ASCII dash must survive the JSON
// encoding unchanged.
TEST(HookDelivery, OutputJsonCarriesTheEventAndTheBlock) {
    const std::string block = "<zib_messages>\n\"quoted\" \u2014 text\n</zib_messages>";
    const auto doc = nlohmann::json::parse(hook_output_json("UserPromptSubmit", block));
    ASSERT_EQ(doc.size(), 1u);
    EXPECT_EQ(doc["hookSpecificOutput"]["hookEventName"], "UserPromptSubmit");
    EXPECT_EQ(doc["hookSpecificOutput"]["additionalContext"], block);
}
