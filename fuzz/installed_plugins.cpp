// Claude Code's installed-plugins record as the hand-off reads it. "@ROOT@" in the input
// stands for a folder holding an executable bin/zib, so that inputs can name a real build.
// A record never stops the reader, and a build it names is a real path.
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>

#include "fuzz_check.hpp"
#include "platform/handoff.hpp"
#include "state/installed_build.hpp"

namespace {

const std::filesystem::path& install_root() {
    static const std::filesystem::path root = [] {
        const auto dir = fuzz::scratch() / "install";
        std::filesystem::create_directories(dir / "bin");
        std::ofstream(dir / "bin" / "zib") << "#!/bin/sh\n";
        ::chmod((dir / "bin" / "zib").c_str(), 0755);
        return dir;
    }();
    return root;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace fs = std::filesystem;
    std::string text(reinterpret_cast<const char*>(data), size);
    for (auto at = text.find("@ROOT@"); at != std::string::npos; at = text.find("@ROOT@", at))
        text.replace(at, 6, install_root().string());

    const fs::path config = fuzz::scratch() / "config";
    fs::create_directories(config / "plugins");
    {
        std::ofstream out(config / "plugins" / "installed_plugins.json",
                          std::ios::binary | std::ios::trunc);
        out << text;
    }
    (void)state::installed_build::install_path_from_manifest(text);
    const auto target = state::installed_build::handoff_target(config, fuzz::scratch() / "running");
    if (target) {
        const std::string shown = target->string();
        FUZZ_CHECK(shown.find('\0') == std::string::npos);
        FUZZ_CHECK(target->is_absolute());
        FUZZ_CHECK(fs::is_regular_file(*target));
    }
    return 0;
}
