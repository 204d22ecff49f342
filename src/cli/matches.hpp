#pragma once
// What the parser read, before it becomes typed command values: the values filed under each
// argument id and, where a subcommand was named, that subcommand's own matches.
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace cli {

// One converted value; the alternative follows the argument's declared type.
using Value = std::variant<bool, std::uint64_t, std::uint32_t, std::string, std::filesystem::path>;

class Matches {
  public:
    // Files one more value under `id` (lists get one per word, in command-line order).
    void add(std::string id, Value value);
    // The values filed under `id`, or nullptr when none were.
    const std::vector<Value>* get(std::string_view id) const;
    // Records that `name` (a command's own name, never an alias) was matched with `matches`.
    void set_subcommand(std::string name, Matches matches);
    // The matched subcommand's name and matches, when one was named.
    std::optional<std::pair<std::string_view, const Matches*>> subcommand() const;

  private:
    std::map<std::string, std::vector<Value>, std::less<>> values_;
    std::string sub_name_;
    std::shared_ptr<const Matches> sub_;
};

}  // namespace cli
