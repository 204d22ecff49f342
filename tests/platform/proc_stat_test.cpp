#include "platform/proc_stat.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

namespace ps = platform::proc_stat;

TEST(ProcStat, FieldsAreReadAfterTheLastParenthesisOfTheName) {
    // The command name may hold blanks and ")": only the last ")" ends it.
    const std::string odd = "4242 (a) b (c)) Z 17 4242 4242 0 -1 4194560\n";
    EXPECT_EQ(ps::state(odd), 'Z');
    EXPECT_EQ(ps::parent(odd), 17u);
    EXPECT_EQ(ps::number_field(odd, 5), 4242u);
    EXPECT_EQ(ps::field(odd, 9), "4194560");
    EXPECT_EQ(ps::field(odd, 10), std::nullopt);

    const std::string plain = "1 (systemd) S 0 1 1 0 -1 4194560 100 200 0 0 5 6 7 8 20 0 1 0 33\n";
    EXPECT_EQ(ps::parent(plain), 0u);
    EXPECT_EQ(ps::number_field(plain, 22), 33u);  // the start time, the last field here
}

TEST(ProcStat, BrokenLinesGiveNothing) {
    const struct {
        std::string stat;
        int index;
    } cases[] = {
        {"", 3},               // empty
        {"12 name S 1", 3},    // no ")"
        {"12 (name)", 3},      // nothing after the name
        {"12 (name) S 1", 2},  // below the first field after the name
        {"12 (name) S 1", 5},  // past the end
    };
    for (const auto& c : cases) EXPECT_EQ(ps::field(c.stat, c.index), std::nullopt) << c.stat;
    EXPECT_EQ(ps::number_field("12 (name) S -1", 4), std::nullopt);  // not a whole number
    EXPECT_EQ(ps::number_field("12 (name) S 7x", 4), std::nullopt);
    EXPECT_EQ(ps::parent("12 (name) S 99999999999"), std::nullopt);  // beyond a process id
    EXPECT_EQ(ps::state("12 (name) SZ 1"), std::nullopt);            // not one letter
}

}  // namespace
