/*
 * Tests the agent id rules. validate_agent_id accepts 1 to 64 characters from A-Z, a-z, 0-9, '-'
 * and '_', and its refusal carries the whole id. validate_live_agent_id lowers the limit to 57 so
 * the id plus "-psyche" stays valid. is_windows_device_name recognises reserved device names,
 * which the id rule refuses only on Windows.
 */
#include "base/id_validate.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using base::id_validate::InvalidAgentId;
using base::id_validate::validate_agent_id;

TEST(AgentIdRule, Accepted) {
    // Edges: a single character, ids made only of '-' or '_', and exactly 64 characters.
    const std::string cases[] = {
        "alpha",
        "alpha-1",
        "a_b_c",
        "A1",
        "X-Y-Z-9",
        "abcdefgh",
        "-",
        "_",
        "0",
        std::string(64, 'x'),
        "Az09-_" + std::string(58, 'q'),
    };
    for (const auto& id : cases) EXPECT_TRUE(validate_agent_id(id).has_value()) << id;
}

TEST(AgentIdRule, Refused) {
    // Refused: empty, 65 characters, dots, white space, non-ASCII bytes and path traversal.
    std::vector<std::string> cases = {
        "",        "../x",   ".",           "..",    std::string(65, 'x'),
        "alpha\n", " alpha", "caf\xC3\xA9", "a\xff", "alpha-psyche/../../etc",
    };
    // Each character is placed between 'a' and 'b', so it is refused in the middle of an id and
    // not only at the ends; the '\0' case builds a three-character std::string.
    for (const char mid : {'/', '\\', ' ', ';', '|', '&', '$', '`', '"', '\'', '.', '\n', '\0'})
        cases.push_back(std::string{'a', mid, 'b'});
    for (const auto& id : cases) {
        const auto got = validate_agent_id(id);
        ASSERT_FALSE(got.has_value()) << id;
        EXPECT_EQ(got.error(), InvalidAgentId{id}) << "the refusal carries the whole id";
    }
}

TEST(AgentIdRule, WindowsDeviceNames) {
    // Device names match in any letter case, with or without a suffix after a dot. COM and LPT
    // take the digits 0 to 9 or the two-byte endings shown.
    const std::string devices[] = {
        "CON",  "con",  "Aux",  "PRN",  "nul",     "NUL.txt",     "nul.tar.gz", "COM1",
        "com9", "COM0", "lpt9", "LPT0", "Lpt1 .x", "COM\xC2\xB9", "lpt\xC2\xB3"};
    // Near misses: wrong lengths, extra characters before or after the name, and COM10.
    const std::string names[] = {"CONX", "CO",    "nul-1", "null", "NUL_",  "COM",        "COM10",
                                 "LPT",  "lpt-1", "COMA",  "xcon", "a.con", "COM\xC2\xB4"};
    for (const auto& name : devices) {
        EXPECT_TRUE(base::id_validate::is_windows_device_name(name)) << name;
        // A dot, a space or a superscript is refused by the id rule everywhere.
        if (name.find_first_of(". \xC2") != std::string::npos) continue;
        const auto got = validate_agent_id(name);
#ifdef _WIN32
        ASSERT_FALSE(got.has_value()) << name;
        EXPECT_EQ(got.error().message(), "invalid agent_id '" + name + "': " + name +
                                             " is a reserved device name on Windows");
        EXPECT_FALSE(base::id_validate::validate_live_agent_id(name).has_value()) << name;
#else
        EXPECT_TRUE(got.has_value()) << name;
#endif
    }
    for (const auto& name : names) {
        EXPECT_FALSE(base::id_validate::is_windows_device_name(name)) << name;
        // Only names free of dots, spaces and the 0xC2 byte go through the id rule, since those
        // characters fail it anyway.
        if (name.find_first_of(". \xC2") == std::string::npos)
            EXPECT_TRUE(validate_agent_id(name).has_value()) << name;
    }
}

TEST(AgentIdRule, MessageText) {
    EXPECT_EQ(validate_agent_id("../x").error().message(),
              "invalid agent_id '../x': must match [A-Za-z0-9_-]{1,64}");
    EXPECT_EQ(validate_agent_id("").error().message(),
              "invalid agent_id '': must match [A-Za-z0-9_-]{1,64}");
}

TEST(AgentIdRule, ALiveAgentsIdLeavesRoomForItsPsyche) {
    using base::id_validate::validate_live_agent_id;
    struct Case {
        std::string id;
        bool live;
    };
    // 57 is the limit because 57 plus the 7 characters of "-psyche" is 64, the plain id maximum;
    // 58 would give 65.
    const Case cases[] = {
        {"alpha", true},
        {std::string(57, 'x'), true},
        {std::string(58, 'x'), false},
        {std::string(64, 'x'), false},
        {std::string(65, 'x'), false},
        {"../x", false},
        {"", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(validate_live_agent_id(c.id).has_value(), c.live) << c.id;
        // Exactly the ids whose psyche's id is a valid id too.
        EXPECT_EQ(validate_agent_id(c.id) && validate_agent_id(c.id + "-psyche"), c.live) << c.id;
    }
    // The live refusal names the 57 limit and gives its reason.
    EXPECT_EQ(validate_live_agent_id(std::string(58, 'x')).error().message(),
              "invalid agent_id '" + std::string(58, 'x') +
                  "': must match [A-Za-z0-9_-]{1,57} (a live agent's id leaves room for its "
                  "psyche's \"-psyche\")");
}
