/*
 * Checks the JSON layer through its public readers and writers. parse is the lenient reader, and
 * parse_strict adds a refusal of a leading byte order mark and repeated-key checks at a chosen
 * scope. Both return an expected-style value whose error() holds a message instead of throwing.
 * dump and dump_indented write a Value back in insertion order. The typed getters read fields of a
 * parsed document with fixed messages, and most tests first pass text through a reader, then
 * inspect or re-dump the result.
 */
#include "base/json.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace base::json;

// Builds depth opening brackets followed by depth closing ones, an array nested depth levels deep:
// nested(3) is "[[[]]]".
std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Inputs that make the underlying reader throw something other than a syntax error, or
// nothing at all: each must come back as an error value from every reader.
TEST(Json, HostileInputIsAnErrorValueNeverAnException) {
    // Four hundred nines exceed any 64-bit integer and also the largest double, about 1.8e308, so
    // no numeric type holds this value; the table also wraps it in an array to reach the same
    // check below the top level.
    const std::string huge_integer = "{\"pid\":" + std::string(400, '9') + "}";
    // Besides the out-of-range numbers, the table covers empty and truncated text, trailing text
    // after a complete value, an invalid byte and a lone surrogate escape inside strings, nesting
    // one level past kMaxDepth, and nesting far past it under an object key.
    const std::string cases[] = {
        R"({"x":1e400})",
        R"({"x":-1e400})",
        huge_integer,
        "[" + huge_integer + "]",
        "",
        "{",
        R"({"a":1} x)",
        "{\"a\":\"\xff\"}",
        "{\"a\":\"\\ud800\"}",
        nested(kMaxDepth + 1),
        "{\"a\":" + nested(100000) + "}",
    };
    for (const auto& text : cases) {
        // Only the first 40 characters go into a failure message because the deepest case is
        // 200000 characters long.
        EXPECT_FALSE(parse(text).has_value()) << text.substr(0, 40);
        EXPECT_FALSE(parse_strict(text, UniqueKeys::Top).has_value()) << text.substr(0, 40);
        EXPECT_FALSE(parse_strict(text, UniqueKeys::Anywhere).has_value()) << text.substr(0, 40);
    }
    // A number past double range is reported with its cause, out_of_range, in the message rather
    // than as a bare failure.
    EXPECT_NE(parse(R"({"x":1e400})").error().find("out_of_range"), std::string::npos);
}

TEST(Json, NestingUpToTheLimitReadsAndWritesBack) {
    // Exactly kMaxDepth levels is the deepest accepted input, and dump writes compact text with no
    // spaces, so it reproduces the input byte for byte.
    const auto text = nested(kMaxDepth);
    const auto doc = parse(text);
    ASSERT_TRUE(doc.has_value()) << doc.error();
    EXPECT_EQ(dump(*doc), text);
}

// Top rejects a repeated key only in the top-level object, so a repeat inside a nested object, or
// inside an object held by a top-level array, passes it; Anywhere rejects a repeat in any object
// at any depth. The same key in two sibling objects is never a repeat, and the lenient reader
// accepts every row.
TEST(Json, RepeatedKeysByReader) {
    struct Case {
        const char* text;
        bool lenient, top, anywhere;
    } cases[] = {
        {R"({"a":1,"b":2})", true, true, true},
        {R"({"a":1,"a":2})", true, false, false},
        {R"({"a":{"k":1,"k":2}})", true, true, false},
        {R"([{"k":1,"k":2}])", true, true, false},
        {R"({"a":{"k":1},"b":{"k":2}})", true, true, true},
        {R"({"a":[{"k":1},{"k":1}]})", true, true, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse(c.text).has_value(), c.lenient) << c.text;
        EXPECT_EQ(parse_strict(c.text, UniqueKeys::Top).has_value(), c.top) << c.text;
        EXPECT_EQ(parse_strict(c.text, UniqueKeys::Anywhere).has_value(), c.anywhere) << c.text;
    }
    // The strict error names the repeated key in backticks.
    EXPECT_EQ(parse_strict(R"({"a":1,"a":2})", UniqueKeys::Top).error(), "duplicate field `a`");
    // The lenient reader keeps the first position and the last value.
    EXPECT_EQ(dump(*parse(R"({"a":1,"b":2,"a":3})")), R"({"a":3,"b":2})");
}

// The three leading bytes are a byte order mark; the lenient reader still accepts the text, while
// the strict one fails on them.
TEST(Json, ByteOrderMarkIsRefusedOnlyByTheStrictReader) {
    const std::string text = "\xEF\xBB\xBF{\"a\":1}";
    EXPECT_TRUE(parse(text).has_value());
    EXPECT_FALSE(parse_strict(text, UniqueKeys::Top).has_value());
}

TEST(Json, DumpsKeepOrderAndReplaceBadUtf8) {
    Value v = Value::object();
    v["z"] = "a/é\n\x01";
    v["a"] = Value::array({1, "x"});
    EXPECT_EQ(dump(v), "{\"z\":\"a/é\\n\\u0001\",\"a\":[1,\"x\"]}");
    EXPECT_EQ(dump_indented(v),
              "{\n  \"z\": \"a/é\\n\\u0001\",\n  \"a\": [\n    1,\n    \"x\"\n  ]\n}");
    // Bytes that are not valid UTF-8, a stray 0xff here and a lead byte with no continuation
    // below, are written as the replacement character's three bytes instead of failing the dump.
    EXPECT_EQ(dump(Value(std::string("a\xff"
                                     "b"))),
              "\"a\xEF\xBF\xBD"
              "b\"");
    EXPECT_EQ(dump_indented(Value(std::string("\xc3"))), "\"\xEF\xBF\xBD\"");
}

// as_u32 accepts only values read as integers from 0 to 4294967295: -0 counts as 0, while 1.0 and
// 1e3 are refused though their values are whole. Strings, null, booleans and 18446744073709551615,
// which parses but exceeds the range, all give nullopt.
TEST(Json, AsU32TakesOnlyIntegersInRange) {
    struct Case {
        const char* text;
        std::optional<std::uint32_t> value;
    } cases[] = {
        {"0", 0},
        {"-0", 0},
        {"4294967295", 4294967295u},
        {"4294967296", {}},
        {"-1", {}},
        {"1.0", {}},
        {"1e3", {}},
        {"\"5\"", {}},
        {"null", {}},
        {"true", {}},
        {"18446744073709551615", {}},
    };
    for (const auto& c : cases) {
        const auto v = parse(c.text);
        // Every text here parses, so only the conversion is under test.
        ASSERT_TRUE(v.has_value()) << c.text;
        EXPECT_EQ(as_u32(*v), c.value) << c.text;
    }
}

TEST(Json, TypedGettersGiveTheRecordReadersMessages) {
    const Value doc =
        *parse(R"({"s":"x","n":null,"i":7,"neg":-7,"arr":["a","b"],"mixed":["a",1],"o":{}})");

    // required_text fails on a missing key and on a non-string, each with its own message naming
    // the field.
    EXPECT_EQ(required_text(doc, "s"), "x");
    EXPECT_EQ(required_text(doc, "gone").error(), "missing field `gone`");
    EXPECT_EQ(required_text(doc, "i").error(), "invalid type for `i`: expected a string");

    // optional_text treats null and a missing key alike as an empty optional; only another type is
    // an error.
    EXPECT_EQ(optional_text(doc, "s").value(), std::optional<std::string>("x"));
    EXPECT_EQ(optional_text(doc, "n").value(), std::optional<std::string>());
    EXPECT_EQ(optional_text(doc, "gone").value(), std::optional<std::string>());
    EXPECT_EQ(optional_text(doc, "o").error(), "invalid type for `o`: expected a string or null");

    // optional_u32 applies the as_u32 range, so -7 is a type error whose message spells out the
    // accepted range.
    EXPECT_EQ(optional_u32(doc, "i").value(), std::optional<std::uint32_t>(7));
    EXPECT_EQ(optional_u32(doc, "n").value(), std::optional<std::uint32_t>());
    EXPECT_EQ(optional_u32(doc, "neg").error(),
              "invalid type for `neg`: expected an integer from 0 to 4294967295 or null");

    // text_array gives an empty list for a missing key, but null, a plain string or an array
    // holding a non-string are all errors.
    EXPECT_EQ(text_array(doc, "arr"), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(text_array(doc, "gone"), std::vector<std::string>{});
    for (const char* bad : {"mixed", "n", "s"})
        EXPECT_EQ(text_array(doc, bad).error(),
                  std::string("invalid type for `") + bad + "`: expected an array of strings");

    // text_member and member report absence without an error: nullopt for a non-string value,
    // nullptr for a missing key or when the value searched is not an object.
    EXPECT_EQ(text_member(doc, "s"), "x");
    EXPECT_EQ(text_member(doc, "i"), std::nullopt);
    EXPECT_EQ(member(doc, "gone"), nullptr);
    EXPECT_EQ(member(Value::array({1}), "s"), nullptr);
}

}  // namespace
