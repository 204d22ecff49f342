// The <EVENT …> envelope and the control messages in it. The input is cut at NUL bytes into the
// fields of every composer: whatever a field holds, the envelope is one line that a poll hands
// on as it is, its attributes read back as written, and only a sign-off envelope reads as one.
// The whole input is also read as a message (FIRE_ECHO_COMMUNE_NOW, file drop, sign-off) and
// as an alarm file for the passive context.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/session_id.hpp"
#include "base/utf8.hpp"
#include "fuzz_check.hpp"
#include "live/wrapper/arms.hpp"
#include "live/wrapper/inner_poll.hpp"
#include "messaging/event.hpp"

namespace {

using namespace messaging::event;

// One line, nothing that could end it or reach a terminal as a control.
bool one_clean_line(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i)
        if (base::utf8::control_at(text, i)) return false;
    return true;
}

// An envelope whose body cannot close it early: its only closing tag is its last.
bool closes_once(std::string_view env) { return env.find("</EVENT>") == env.size() - 8; }

class Recorder : public live::wrapper::FireDispatcher {
  public:
    void dispatch_force(const std::string& prior, bool, const std::string& source) const override {
        FUZZ_CHECK(base::session_id::is_session_id(prior));
        FUZZ_CHECK(source == "clear" || source == "compact");
    }
    void log_line(std::string_view) const override {}
    std::string_view self_agent_id() const override { return "self"; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> field(4);
    std::size_t k = 0;
    for (const char c : input) {
        if (c == '\0' && k + 1 < field.size())
            ++k;
        else
            field[k] += c;
    }

    for (const auto& f : field) FUZZ_CHECK(event_attr_unescape(event_attr_escape(f)) == f);

    const std::string msg = compose_msg_event(field[0], field[1]);
    FUZZ_CHECK(one_clean_line(msg) && body_passes_raw(msg) && closes_once(msg));
    FUZZ_CHECK(parse_event_from_attr(msg) ==
               (field[0].empty() ? std::nullopt : std::optional(field[0])));
    FUZZ_CHECK(msg_envelope_sender(msg) == parse_event_from_attr(msg));
    FUZZ_CHECK(!is_init_signoff_envelope(msg));

    const std::string drop = compose_file_drop_event(field[0], field[1], field[2]);
    FUZZ_CHECK(one_clean_line(drop) && body_passes_raw(drop) && closes_once(drop));
    const bool valid_drop = (field[0] == "commune" || field[0] == "signoff") &&
                            field[1].ends_with("-" + field[0] + ".md") &&
                            field[1].find("/.claude/") != std::string::npos;
    const auto parsed_drop = parse_file_drop_event(drop);
    FUZZ_CHECK(parsed_drop.has_value() == valid_drop);
    if (parsed_drop) FUZZ_CHECK(*parsed_drop == std::pair(field[0], field[1]));
    FUZZ_CHECK(!is_init_signoff_envelope(drop));

    const std::string commune = compose_commune_payload("2026-05-15T12:00:00-07:00", field[1]);
    FUZZ_CHECK(one_clean_line(commune) && body_passes_raw(commune) && closes_once(commune));
    FUZZ_CHECK(!is_init_signoff_envelope(commune));

    const std::string brief = compose_echo_commune_envelope(field[0], field[1], field[2], field[3]);
    FUZZ_CHECK(one_clean_line(brief) && body_passes_raw(brief) && closes_once(brief));
    FUZZ_CHECK(is_echo_commune_envelope(brief) && !is_init_signoff_envelope(brief));
    FUZZ_CHECK(parse_event_from_attr(brief) ==
               (field[0].empty() ? std::nullopt : std::optional(field[0])));

    const std::string signoff = compose_init_signoff_payload("ts", field[1]);
    FUZZ_CHECK(one_clean_line(signoff) && body_passes_raw(signoff));
    FUZZ_CHECK(is_init_signoff_envelope(signoff));
    FUZZ_CHECK(!parse_event_from_attr(signoff).has_value());

    // The input as a message the wrapper reads.
    if (const auto fire = live::wrapper::parse_fire_echo_commune_now(input)) {
        FUZZ_CHECK(base::session_id::is_session_id(fire->prior_session));
        FUZZ_CHECK(fire->source == "clear" || fire->source == "compact");
    }
    (void)live::wrapper::handle_fire_echo_commune_arm(Recorder{}, input);
    if (const auto read = parse_file_drop_event(input))
        FUZZ_CHECK(read->second.ends_with("-" + read->first + ".md"));
    (void)is_init_signoff_envelope(input);

    // The input as the Self's alarm file: nothing, or one block of one-line alarms.
    const std::string block =
        live::wrapper::inner_poll::render_passive_context(input, 1'700'000'000, "/p/x.json");
    if (!block.empty()) {
        FUZZ_CHECK(block.starts_with("\n[PASSIVE_CONTEXT kind=\"OUTSTANDING_PULSES\"]\n"));
        FUZZ_CHECK(block.ends_with("File path: /p/x.json\n[/PASSIVE_CONTEXT]\n"));
        std::size_t line = block.find('\n', 1) + 1;
        const std::size_t end = block.rfind("File path: ");
        while (line < end) {
            FUZZ_CHECK(block.compare(line, 8, "  epoch ") == 0);
            line = block.find('\n', line) + 1;
        }
    }
    return 0;
}
