#include "state/perches.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>

#include "base/id_validate.hpp"
#include "base/utf8.hpp"
#include "platform/file_io.hpp"
#include "state/perch.hpp"
#include "state/perch_record.hpp"
#include "state/zibery.hpp"

namespace state::perches {
namespace fs = std::filesystem;

bool Perch::addressable() const {
    return !link && base::utf8::valid(name) && base::id_validate::validate_agent_id(name).has_value();
}

bool Perch::online() const {
    return state::perch::is_online(ready, record ? &*record : nullptr, written);
}

std::expected<std::vector<Perch>, std::string> walk_in(const fs::path& zibery) {
    std::error_code ec;
    fs::directory_iterator it(zibery, ec);
    if (ec)
        return std::unexpected(fmt::format("cannot list {}: {}", zibery.string(), ec.message()));
    std::vector<Perch> out;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        std::error_code entry_ec;
        if (!it->is_directory(entry_ec) || entry_ec) continue;
        Perch perch{.name = it->path().filename().string(),
                    .folder = it->path(),
                    .text = {},
                    .record = std::unexpected(state::perch_record::RecordError{}),
                    .ready = false,
                    .written = std::nullopt,
                    .link = state::zibery::is_linked_folder(it->path())};
        if (perch.link) {
            out.push_back(std::move(perch));
            continue;
        }
        const state::zibery::PerchFiles files{perch.folder};
        perch.ready = platform::file_io::entry_exists(files.ready());
        if (auto text = state::perch_record::read_info_text(files.info())) {
            perch.written = platform::file_io::mtime_epoch(files.info());
            perch.record = state::perch_record::info_from_text(*text);
            perch.text = std::move(*text);
        } else {
            perch.record = std::unexpected(std::move(text.error()));
        }
        out.push_back(std::move(perch));
    }
    std::sort(out.begin(), out.end(),
              [](const Perch& a, const Perch& b) { return a.name < b.name; });
    return out;
}

std::expected<std::vector<Perch>, std::string> walk() {
    return walk_in(state::zibery::zibery_dir());
}

std::vector<std::pair<std::string, state::perch_record::InfoJson>> enumerate_perches() {
    std::vector<std::pair<std::string, state::perch_record::InfoJson>> out;
    auto perches = walk();
    if (!perches) return out;
    for (auto& perch : *perches)
        if (perch.record && base::utf8::valid(perch.name))
            out.emplace_back(std::move(perch.name), std::move(*perch.record));
    return out;
}

}  // namespace state::perches
