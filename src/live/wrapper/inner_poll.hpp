#pragma once
// The pure pieces of the inner poll and the passive context.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/spawn.hpp"
#include "platform/this_process.hpp"
#include "state/zibery.hpp"

namespace live::wrapper::inner_poll {

// The inner poll's arguments: poll --psyche --pulse-interval N --once -- PSYCHE listen.
std::vector<std::string> inner_poll_args(std::string_view psyche_id, std::uint64_t period);

// The OUTSTANDING_PULSES block for the alarm file text `alarm_json` seen at Unix second
// `now`: one line per alarm still ahead, in file order; the empty text when no alarm is ahead
// or the text is not a JSON array.
std::string render_passive_context(std::string_view alarm_json, std::int64_t now,
                                   const std::filesystem::path& alarm_path);

}  // namespace live::wrapper::inner_poll
