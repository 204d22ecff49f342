// The session cache, as another process may have left it: whatever it holds, a hook's lookup
// of a session finds the perch whose record names that session (online, a Self's, its record
// naming its own folder) and no other; an answer the cache gives is one the records still
// give (a "no perch" answer older than the last change of the perches is never taken), and the
// lookup changes no record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "fuzz_check.hpp"
#include "platform/file_io.hpp"
#include "state/perch_record.hpp"
#include "state/session_lookup.hpp"
#include "state/zibery.hpp"

namespace {

namespace fs = std::filesystem;
namespace pr = state::perch_record;

struct Perch {
    const char* folder;
    const char* zib_id;
    const char* session;
    pr::PerchState state;
    bool ready;
};

// Only "a" and "b" stand for their sessions.
constexpr Perch kPerches[] = {
    {"a", "a", "s-a", pr::PerchState::Listener, true},
    {"b", "b", "s-b", pr::PerchState::Live, true},
    {"c", "c", "s-c", pr::PerchState::Listener, false},
    {"d", "d", "s-d", pr::PerchState::Psyche, true},
    {"e", "x", "s-e", pr::PerchState::Listener, true},
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace sl = state::session_lookup;
    static const bool home = [] {
        if (::setenv("KVR_HOME", (fuzz::scratch() / "home").c_str(), 1) != 0) return false;
        for (const auto& p : kPerches) {
            pr::InfoJson record;
            record.zib_id = p.zib_id;
            record.started = "2026-01-01 00:00:00 PST";
            record.mode = "listen";
            record.pid = pr::PidValue::Text("BUSY");
            record.session_id = p.session;
            record.state = p.state;
            const fs::path folder = state::zibery::zibery_dir() / p.folder;
            fs::create_directories(folder);
            if (!pr::write_info(folder / "info.json", record)) return false;
            if (p.ready) std::ofstream(folder / "ready");
        }
        return true;
    }();
    FUZZ_CHECK(home);
    std::vector<std::string> records;
    for (const auto& p : kPerches)
        records.push_back(fuzz::read_file(state::zibery::info_file(p.folder)));

    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> sessions{"s-a", "s-b", "s-c", "s-d", "s-e", "s-z", ""};
    if (const auto cache = base::json::parse(text))
        if (const auto* named = base::json::member(*cache, "sessions"); named && named->is_array())
            for (const auto& entry : *named)
                if (const auto id = base::json::text_member(entry, "session_id"))
                    sessions.push_back(*id);

    for (const auto& session : sessions) {
        fuzz::write_file(sl::session_cache_path(), text);
        // The cache is older than the records, as after any change that could give a session a
        // perch: its "no perch" answers must not be trusted.
        pr::note_perches_changed(state::zibery::zibery_dir());
        const std::optional<std::string> want = session == "s-a"   ? std::optional<std::string>("a")
                                                : session == "s-b" ? std::optional<std::string>("b")
                                                                   : std::nullopt;
        FUZZ_CHECK(sl::find_perch_by_session(session) == want);
        // Asked again, now perhaps from what the first lookup cached.
        FUZZ_CHECK(sl::find_perch_by_session(session) == want);
    }
    for (std::size_t i = 0; i < records.size(); ++i)
        FUZZ_CHECK(fuzz::read_file(state::zibery::info_file(kPerches[i].folder)) == records[i]);
    return 0;
}
