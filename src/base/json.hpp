#pragma once
// The one JSON reader and writer. Nothing here throws: every failure of the underlying library
// (syntax, numbers out of range, nesting, bad UTF-8) becomes an error value or a replacement.
#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace base::json {

// A parsed document; objects keep their keys in document order.
using Value = nlohmann::ordered_json;

// Containers nested deeper than this are refused: writing such a value back would exhaust the
// stack, and nothing this program reads nests more than a few levels.
inline constexpr int kMaxDepth = 512;

// Lenient reading: exactly one JSON value, only white space around it. A key repeated in an
// object keeps its first position and its last value; a leading UTF-8 byte-order mark is
// skipped. The error is the reader's message.
std::expected<Value, std::string> parse(std::string_view text);

// Where strict reading refuses a repeated key.
enum class UniqueKeys {
    Top,       // in the top-level object only (values of unknown keys are not judged)
    Anywhere,  // in every object at any depth
};

// Strict reading: as parse, but a leading byte-order mark is not JSON, and a repeated key
// (where `unique` says) gives "duplicate field `<key>`".
std::expected<Value, std::string> parse_strict(std::string_view text, UniqueKeys unique);

// A lenient read that also names each top-level key appearing more than once (once each, in
// the order of their second appearance), for readers that judge a repeat key by key.
struct Document {
    Value value;
    std::vector<std::string> repeated_top_keys;
};
std::expected<Document, std::string> parse_noting_repeats(std::string_view text);

// Compact text, no white space between tokens; "/" and non-ASCII are written as they are.
// Bytes that are not UTF-8 become U+FFFD.
std::string dump(const Value& value);

// Indented by two blanks per level, same escaping and replacement as dump.
std::string dump_indented(const Value& value);

// ---- Typed getters. The messages are those a record reader reports.

// "invalid type for `<key>`: expected <expected>".
std::string wrong_type(std::string_view key, std::string_view expected);
// "missing field `<key>`".
std::string missing_field(std::string_view key);

// The member `key` of an object; nullptr when `object` is no object or has no such member.
const Value* member(const Value& object, std::string_view key);

// A JSON integer from 0 to 4294967295 ("-0" included); nothing for any other value.
std::optional<std::uint32_t> as_u32(const Value& value);

// The member as text; nothing when missing or not a string (lenient lookups).
std::optional<std::string> text_member(const Value& object, std::string_view key);

// A required string member: missing_field or wrong_type(key, "a string") otherwise.
std::expected<std::string, std::string> required_text(const Value& object, std::string_view key);

// A string member that may be missing or null (nothing then); wrong_type(key, "a string or
// null") for any other value.
std::expected<std::optional<std::string>, std::string> optional_text(const Value& object,
                                                                     std::string_view key);

// An integer member from 0 to 4294967295 that may be missing or null; wrong_type(key, "an
// integer from 0 to 4294967295 or null") for any other value.
std::expected<std::optional<std::uint32_t>, std::string> optional_u32(const Value& object,
                                                                      std::string_view key);

// An array of strings that may be missing (empty then); wrong_type(key, "an array of strings")
// for null or any other value.
std::expected<std::vector<std::string>, std::string> text_array(const Value& object,
                                                                std::string_view key);

}  // namespace base::json
