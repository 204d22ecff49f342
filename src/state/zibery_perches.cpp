// Questions asked about perches, answered from the perch folders alone, and the commune cursor.
#include <string>
#include <system_error>

#include "base/time.hpp"
#include "platform/file_io.hpp"
#include "state/zibery.hpp"

namespace state::zibery {

bool is_linked_folder(const fs::path& folder) {
    std::error_code ec;
    const auto status = fs::symlink_status(folder, ec);
    return !ec && fs::is_symlink(status);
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
    (void)platform::file_io::atomic_write_string(last_commune_epoch_path(id),
                                                 std::to_string(epoch));
}

void write_last_commune_epoch_now(std::string_view id) {
    write_last_commune_epoch(id, base::time::now_epoch_secs());
}

}  // namespace state::zibery
