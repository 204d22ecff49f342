#include "live/commune.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <filesystem>

#include "common/agent_ids.hpp"
#include "common/error.hpp"
#include "common/file_io.hpp"
#include "common/spool.hpp"
#include "common/this_process.hpp"
#include "common/time.hpp"
#include "common/utf8.hpp"
#include "common/zibery.hpp"
#include "live/session.hpp"
#include "zib/send.hpp"

namespace live::commune {

std::expected<std::pair<std::string, bool>, std::string> commune_result(std::string_view self_id,
                                                                        std::string_view note) {
    const std::string_view body = common::utf8::trim(note);
    if (body.empty()) return std::unexpected(std::string("empty commune body"));
    const std::string psyche = std::string(self_id) + "-psyche";
    const std::string text =
        fmt::format("COMMUNE ({}): {}", common::time::format_timestamp(), body);

    std::error_code ec;
    const bool ready = std::filesystem::exists(common::zibery::ready_file(psyche), ec);
    bool delivered = false;
    if (ready && zib::send::is_target_online(psyche)) {
        // The live path falls back to the spool by itself; only a message that reached
        // neither is a failure.
        std::expected<zib::send::Route, std::string> sent;
        try {
            sent = zib::send::deliver_core(psyche, "", text);
        } catch (const common::Stop& stop) {
            sent = std::unexpected(std::string(stop.what()));
        }
        if (!sent)
            return std::unexpected(
                fmt::format("cannot deliver the commune to {}: {}", psyche, sent.error()));
        delivered = true;
    } else if (zib::send::target_perch_exists(psyche)) {
        // A note that did not reach the spool is reported, not counted as sent.
        if (auto spooled =
                common::spool::spool_message(psyche, "", text, common::zibery::zibery_dir());
            !spooled)
            return std::unexpected(fmt::format("cannot queue the commune for {}: {}", psyche,
                                               spooled.error().message));
    } else {
        return std::unexpected(
            fmt::format("NO_PERCH:{} has no perch (start a live session first)", psyche));
    }
    common::zibery::write_last_commune_epoch_now(self_id);
    common::agent_ids::bump(self_id, common::agent_ids::BumpKind::Commune);
    return std::pair{psyche, delivered};
}

int run_commune(const std::optional<std::string>& self_id) {
    const auto id = session::resolve_self_id(self_id, "live commune");
    if (!id) return 1;
    const auto note = common::this_process::read_stdin();
    if (!note) {
        fmt::print(stderr, "live commune: cannot read standard input: {}\n", note.error());
        return 1;
    }
    auto result = commune_result(*id, *note);
    if (!result) {
        std::fflush(stdout);
        fmt::print(stderr, "{}\n", result.error());
        return 1;
    }
    fmt::print("COMMUNE:{} ({})\n", result->first,
               result->second ? "delivered" : "queued; the psyche is offline");
    std::fflush(stdout);
    return 0;
}

}  // namespace live::commune
