// The picker built from the project's agent-ids file (the input), with the perches "on1" and
// "on2" online: the question is the one the valid ids call for (none: the starters; all
// online: forks; one offline: that one at once; several: a choice), each agent is offered once
// with its newest stamp counting, newest first, and nothing but a valid live agent id of the
// file reaches an option.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/id_validate.hpp"
#include "fuzz_check.hpp"
#include "live/pick_spec.hpp"
#include "state/agent_ids.hpp"
#include "state/perch_record.hpp"
#include "state/zibery.hpp"

namespace {

namespace fs = std::filesystem;
namespace ps = live::pick_spec;

constexpr const char* kOnline[] = {"on1", "on2"};

std::vector<ps::Candidate> sorted(const std::map<std::string, std::int64_t>& agents) {
    std::vector<ps::Candidate> out;
    for (const auto& [id, when] : agents) out.push_back({id, when});
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
        return a.last_active != b.last_active ? a.last_active > b.last_active : a.id < b.id;
    });
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool home = [] {
        fs::create_directories(fuzz::scratch() / "project" / ".claude");
        if (::setenv("KVR_HOME", (fuzz::scratch() / "home").c_str(), 1) != 0) return false;
        for (const char* id : kOnline) {
            state::perch_record::InfoJson record;
            record.zib_id = id;
            record.started = "2026-01-01 00:00:00 PST";
            record.mode = "live";
            record.pid = state::perch_record::PidValue::Text("BUSY");
            record.session_id = "s";
            record.state = state::perch_record::PerchState::Live;
            fs::create_directories(state::zibery::perch_dir(id));
            if (!state::perch_record::write_info(state::zibery::info_file(id), record))
                return false;
            std::ofstream(state::zibery::ready_file(id));
        }
        return true;
    }();
    FUZZ_CHECK(home);
    const fs::path project = fuzz::scratch() / "project";
    fuzz::write_file(project / state::agent_ids::default_path(),
                     std::string_view(reinterpret_cast<const char*>(data), size));
    const auto [ids, spec] = [&] {
        const fuzz::InFolder in_project(project);
        return std::pair(state::agent_ids::read(), ps::build_pick_spec());
    }();

    // The agents the file names, each once at its newest stamp.
    std::map<std::string, std::int64_t> online, offline;
    for (const auto& entry : ids.ids) {
        if (!base::id_validate::validate_live_agent_id(entry.id)) continue;
        const bool on = entry.id == kOnline[0] || entry.id == kOnline[1];
        auto& agents = on ? online : offline;
        const std::int64_t when = state::agent_ids::iso_to_epoch(entry.last_active);
        const auto [it, fresh] = agents.emplace(entry.id, when);
        if (!fresh && when > it->second) it->second = when;
    }

    if (online.empty() && offline.empty()) {
        FUZZ_CHECK(spec.kind() == "prompt-new");
        return 0;
    }
    if (offline.size() == 1) {
        FUZZ_CHECK(spec.kind() == "auto");
        FUZZ_CHECK(std::get<ps::Auto>(spec.value).id == offline.begin()->first);
        return 0;
    }
    const auto& question = std::get<ps::Question>(spec.value);
    const bool forks = offline.empty();
    FUZZ_CHECK(spec.kind() == (forks ? "all-live" : "pick"));
    const auto want = sorted(forks ? online : offline);
    FUZZ_CHECK(question.options.size() == std::min<std::size_t>(3, want.size()));
    for (std::size_t i = 0; i < question.options.size(); ++i)
        FUZZ_CHECK(question.options[i].label == (forks ? "Fork " : "") + want[i].id);
    if (forks) return 0;
    // The list below the question: every offline agent once, in the same order.
    FUZZ_CHECK(question.body_addendum.has_value());
    std::size_t at = 0;
    for (const auto& c : want) {
        at = question.body_addendum->find("\n- " + c.id + " \u2014 ", at);
        FUZZ_CHECK(at != std::string::npos);
        ++at;
    }
    std::size_t lines = 0;
    for (std::size_t p = 0; (p = question.body_addendum->find("\n- ", p)) != std::string::npos; ++p)
        ++lines;
    FUZZ_CHECK(lines == want.size());
    return 0;
}
