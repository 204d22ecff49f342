/*
 * Files parsed values as ordered lists per argument id and holds at most one matched subcommand,
 * kept behind a shared pointer to const so copying a Matches shares that child.
 */
#include "cli/matches.hpp"

namespace cli {

void Matches::add(std::string id, Value value) {
    values_[std::move(id)].push_back(std::move(value));
}

const std::vector<Value>* Matches::get(std::string_view id) const {
    const auto it = values_.find(id);
    return it == values_.end() ? nullptr : &it->second;
}

void Matches::set_subcommand(std::string name, Matches matches) {
    sub_name_ = std::move(name);
    sub_ = std::make_shared<const Matches>(std::move(matches));
}

std::optional<std::pair<std::string_view, const Matches*>> Matches::subcommand() const {
    if (!sub_) return std::nullopt;
    return std::pair<std::string_view, const Matches*>{sub_name_, sub_.get()};
}

}  // namespace cli
