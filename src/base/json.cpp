/*
 * Every reader here funnels into read_document, and the readers differ only by its Rules: a parse
 * callback watches nesting depth and, where the rules ask, the keys of each open object, and it
 * abandons a document by throwing the private Refused. That exception and the library's own are
 * caught there and become error texts. The typed getters all start from member, which answers
 * nullptr instead of throwing, and word their errors through wrong_type and missing_field.
 */
#include "base/json.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <set>
#include <utility>

namespace base::json {
namespace {

// Three bytes, the UTF-8 encoding of U+FEFF; only strict reads look for it, and lenient ones leave
// it to the library.
constexpr std::string_view kBom = "\xEF\xBB\xBF";

// Thrown from the parse callback to abandon a document; caught in read_document only.
struct Refused {
    std::string message;
};

// A strict read refuses what a lenient one only notes; repeated_top is set only by
// parse_noting_repeats, so a plain parse tracks no keys at all.
struct Rules {
    bool strict = false;
    UniqueKeys unique = UniqueKeys::Top;
    // When set, a lenient read names here each top-level key that appears again.
    std::vector<std::string>* repeated_top = nullptr;
};

// Every read goes through here, so that no exception of the library escapes a reader.
std::expected<Value, std::string> read_document(std::string_view text, Rules rules) {
    if (rules.strict && text.starts_with(kBom))
        return std::unexpected(std::string("a byte-order mark is not JSON"));

    // Keys seen so far, one set per open object (arrays push nothing).
    std::vector<std::set<std::string, std::less<>>> open_objects;
    const Value::parser_callback_t watch = [&](int depth, Value::parse_event_t event,
                                               Value& parsed) {
        using E = Value::parse_event_t;
        if (event == E::object_start || event == E::array_start) {
            // The library gives the outermost container depth 0, so a container at depth 512, the
            // 513th level, is refused, in lenient reads too.
            if (depth >= kMaxDepth)
                throw Refused{fmt::format("nesting deeper than {} levels", kMaxDepth)};
            if (event == E::object_start) open_objects.emplace_back();
        } else if (event == E::object_end) {
            // Arrays pushed no set, so each object end pops exactly the set its start pushed.
            if (!open_objects.empty()) open_objects.pop_back();
        } else if (event == E::key && !open_objects.empty() &&
                   ((rules.strict && rules.unique == UniqueKeys::Anywhere) || depth == 1) &&
                   (rules.strict || rules.repeated_top)) {
            // Example: in {"a":1,"a":2} both keys come at depth 1; the second insert fails, so a
            // strict read refuses with duplicate field `a`, and a noting read records "a".
            auto key = parsed.get<std::string>();
            if (!open_objects.back().insert(key).second) {
                if (rules.strict) throw Refused{fmt::format("duplicate field `{}`", key)};
                // The linear search keeps each key once, in the order of its second appearance,
                // however often it repeats.
                if (std::find(rules.repeated_top->begin(), rules.repeated_top->end(), key) ==
                    rules.repeated_top->end())
                    rules.repeated_top->push_back(std::move(key));
            }
        }
        // Returning true keeps every value: the callback only watches and never drops anything
        // from the document.
        return true;
    };

    try {
        return Value::parse(text.begin(), text.end(), watch);
    } catch (const Refused& refused) {
        return std::unexpected(refused.message);
    } catch (const nlohmann::json::exception& e) {
        // parse_error, and out_of_range for numbers such as 1e400 or a 400-digit integer.
        return std::unexpected(std::string(e.what()));
    }
}

}  // namespace

std::expected<Value, std::string> parse(std::string_view text) { return read_document(text, {}); }

std::expected<Value, std::string> parse_strict(std::string_view text, UniqueKeys unique) {
    return read_document(text, {.strict = true, .unique = unique});
}

std::expected<Document, std::string> parse_noting_repeats(std::string_view text) {
    Document doc;
    auto value = read_document(text, {.repeated_top = &doc.repeated_top_keys});
    if (!value) return std::unexpected(std::move(value.error()));
    doc.value = std::move(*value);
    return doc;
}

std::string dump(const Value& value) {
    // Indent -1 means compact output; the replace handler writes U+FFFD for bad UTF-8 where the
    // library would otherwise throw.
    return value.dump(-1, ' ', false, Value::error_handler_t::replace);
}

std::string dump_indented(const Value& value) {
    return value.dump(2, ' ', false, Value::error_handler_t::replace);
}

std::string wrong_type(std::string_view key, std::string_view expected) {
    return fmt::format("invalid type for `{}`: expected {}", key, expected);
}

std::string missing_field(std::string_view key) { return fmt::format("missing field `{}`", key); }

const Value* member(const Value& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    const auto it = object.find(std::string(key));
    return it == object.end() ? nullptr : &*it;
}

std::optional<std::uint32_t> as_u32(const Value& value) {
    constexpr auto max = std::numeric_limits<std::uint32_t>::max();
    // Example: 4294967296 is unsigned but over the maximum, so it gives nothing; -1 is signed and
    // nonzero, so nothing; 2.0 is a float and takes neither branch.
    if (value.is_number_unsigned()) {
        const auto n = value.get<std::uint64_t>();
        if (n <= max) return static_cast<std::uint32_t>(n);
    } else if (value.is_number_integer()) {
        // Positive integers read as unsigned: a signed one here is negative or "-0".
        if (value.get<std::int64_t>() == 0) return 0;
    }
    return std::nullopt;
}

std::optional<std::string> text_member(const Value& object, std::string_view key) {
    const Value* v = member(object, key);
    if (!v || !v->is_string()) return std::nullopt;
    return v->get<std::string>();
}

std::expected<std::string, std::string> required_text(const Value& object, std::string_view key) {
    const Value* v = member(object, key);
    if (!v) return std::unexpected(missing_field(key));
    if (!v->is_string()) return std::unexpected(wrong_type(key, "a string"));
    return v->get<std::string>();
}

std::expected<std::optional<std::string>, std::string> optional_text(const Value& object,
                                                                     std::string_view key) {
    const Value* v = member(object, key);
    // Missing and null are alike here: both give an empty optional, not an error.
    if (!v || v->is_null()) return std::optional<std::string>{};
    if (!v->is_string()) return std::unexpected(wrong_type(key, "a string or null"));
    return std::optional<std::string>{v->get<std::string>()};
}

std::expected<std::optional<std::uint32_t>, std::string> optional_u32(const Value& object,
                                                                      std::string_view key) {
    const Value* v = member(object, key);
    if (!v || v->is_null()) return std::optional<std::uint32_t>{};
    if (auto n = as_u32(*v)) return std::optional<std::uint32_t>{*n};
    return std::unexpected(wrong_type(key, "an integer from 0 to 4294967295 or null"));
}

std::expected<std::vector<std::string>, std::string> text_array(const Value& object,
                                                                std::string_view key) {
    const Value* v = member(object, key);
    // Unlike optional_text, only a missing member gives the empty default: null is no array and is
    // refused.
    if (!v) return std::vector<std::string>{};
    const auto wrong = wrong_type(key, "an array of strings");
    if (!v->is_array()) return std::unexpected(wrong);
    std::vector<std::string> out;
    out.reserve(v->size());
    for (const auto& element : *v) {
        // One non-string element refuses the whole array; no partial list is returned.
        if (!element.is_string()) return std::unexpected(wrong);
        out.push_back(element.get<std::string>());
    }
    return out;
}

}  // namespace base::json
