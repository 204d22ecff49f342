// The plugin's version folders as a session start finds them. The input's lines are folder
// names (a name may end in " !" to mark it orphaned, or " -" for a folder without the
// executable); the running executable lies in the first. A start moves the environment file's
// ZIB line to the newest version folder that holds the executable and is not orphaned, and
// copies that executable over the running one; with none newer, nothing changes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.hpp"
#include "hooks/session_start.hpp"

namespace {

namespace fs = std::filesystem;
namespace ss = hooks::session_start;

bool usable_name(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.size() <= 64 &&
           name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const fs::path plugin = fuzz::scratch() / "cache" / "zib";
    std::error_code ec;
    fs::remove_all(plugin, ec);
    fs::create_directories(plugin);
    const fs::path env_file = fuzz::scratch() / "env";
    static const bool env = ::setenv("CLAUDE_ENV_FILE", env_file.c_str(), 1) == 0;
    FUZZ_CHECK(env);

    struct Folder {
        std::string name;
        bool orphaned = false;
        bool has_exe = true;
    };
    std::vector<Folder> folders;
    for (std::size_t start = 0; start <= input.size() && folders.size() < 12;) {
        auto end = input.find('\n', start);
        if (end == std::string_view::npos) end = input.size();
        std::string_view line = input.substr(start, end - start);
        start = end + 1;
        Folder folder;
        if (line.ends_with(" !")) folder.orphaned = true, line.remove_suffix(2);
        if (line.ends_with(" -")) folder.has_exe = false, line.remove_suffix(2);
        if (!usable_name(line)) continue;
        folder.name = std::string(line);
        bool known = false;
        for (const auto& f : folders) known = known || f.name == folder.name;
        if (!known) folders.push_back(std::move(folder));
    }
    if (folders.empty()) return 0;
    // The running one has its executable.
    folders.front().has_exe = true;
    folders.front().orphaned = false;
    for (const auto& f : folders) {
        fs::create_directories(plugin / f.name);
        if (f.has_exe) fuzz::write_file(plugin / f.name / "bin" / "zib", "exe of " + f.name);
        if (f.orphaned) fuzz::write_file(plugin / f.name / ".orphaned_at", "1");
    }
    const fs::path exe = plugin / folders.front().name / "bin" / "zib";
    fuzz::write_file(env_file, ss::env_line("ZIB", exe.string()) + "export OTHER=1\n");

    // The newest version above the running one among the folders a start may move to.
    const auto current = ss::parse_version(folders.front().name);
    std::optional<ss::Version> newest;
    for (const auto& f : folders) {
        const auto v = ss::parse_version(f.name);
        if (!current || !v || f.orphaned || !f.has_exe || !(*v > *current)) continue;
        if (!newest || *v > *newest) newest = v;
    }

    ss::version_trampoline(exe);

    const auto zib = ss::parse_zib_from_env_file(fuzz::read_file(env_file));
    FUZZ_CHECK(zib.has_value());
    FUZZ_CHECK(fuzz::read_file(env_file).find("export OTHER=1\n") != std::string::npos);
    if (!newest) {
        FUZZ_CHECK(*zib == exe.string());
        FUZZ_CHECK(fuzz::read_file(exe) == "exe of " + folders.front().name);
        return 0;
    }
    const std::string prefix = plugin.string() + "/";
    FUZZ_CHECK(zib->starts_with(prefix) && zib->ends_with("/bin/zib"));
    const std::string chosen = zib->substr(prefix.size(), zib->size() - prefix.size() - 8);
    FUZZ_CHECK(ss::parse_version(chosen) == newest);
    FUZZ_CHECK(fuzz::read_file(exe) == "exe of " + chosen);
    return 0;
}
