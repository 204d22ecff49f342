// Questions asked about perches, answered from the perch folders alone, and the commune cursor.
#include <string>
#include <system_error>

#include "common/types.hpp"
#include "common/utf8.hpp"
#include "common/zibery.hpp"

namespace common::zibery {

bool is_perch_online(std::string_view id) {
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(ready_file(id), ec))) return false;
    const auto info = types::read_info(info_file(id));
    if (!info) return false;
    // A text pid ("BUSY") names no process to ask about; the perch counts as alive.
    if (const auto pid = info->pid.number()) return types::is_process_alive(*pid);
    return true;
}

std::vector<std::pair<std::string, types::InfoJson>> enumerate_perches() {
    std::vector<std::pair<std::string, types::InfoJson>> out;
    std::error_code ec;
    fs::directory_iterator it(zibery_dir(), ec);
    if (ec) return out;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        std::error_code entry_ec;
        if (!it->is_directory(entry_ec)) continue;
        const std::string name = it->path().filename().string();
        if (!utf8::valid(name)) continue;
        auto info = types::read_info(it->path() / "info.json");
        if (!info) continue;
        out.emplace_back(name, std::move(*info));
    }
    return out;
}

bool is_worker_perch(std::string_view id) {
    const auto pos = id.rfind("-w");
    if (pos == std::string_view::npos || pos == 0) return false;
    const std::string_view digits = id.substr(pos + 2);
    if (digits.empty()) return false;
    for (const char c : digits)
        if (c < '0' || c > '9') return false;
    return true;
}

void write_last_commune_epoch(std::string_view id, std::int64_t epoch) {
    // The perch folder is not made here: a Self without one simply has no cursor.
    (void)atomic_write_string(last_commune_epoch_path(id), std::to_string(epoch));
}

void write_last_commune_epoch_now(std::string_view id) {
    write_last_commune_epoch(id, now_epoch_secs());
}

}  // namespace common::zibery
