#pragma once
// The control-message arms of the wrapper loop: each decides whether a delivered message is
// its control message and, through a small interface, acts on it. The wrapper state implements
// both interfaces; a test can implement them to record the calls.
#include <optional>
#include <string>
#include <string_view>

namespace live::wrapper {

// What a FIRE_ECHO_COMMUNE_NOW request asks for.
struct FireEchoCommuneNow {
    std::string prior_session;  // a Claude session id, in the letter case it arrived in
    bool forward_to_self = false;
    std::string source;  // "clear" or "compact"
    bool operator==(const FireEchoCommuneNow&) const = default;
};

// The request in `msg`, raw or inside an envelope: the items after the first
// FIRE_ECHO_COMMUNE_NOW (any letter case) up to the next "<", split at white space, each
// "key=value"; a later value of a key replaces an earlier one. Nothing when prior_session is
// not a session id, forward_to_self is not "true" or "false", source is not "clear" or
// "compact", or one of the three is missing. Other keys and pieces without "=" are ignored.
std::optional<FireEchoCommuneNow> parse_fire_echo_commune_now(std::string_view msg);

enum class FileDropOutcome { Miss, Continue, BreakLoop };

// Carries out a FIRE_ECHO_COMMUNE_NOW request.
class FireDispatcher {
  public:
    virtual ~FireDispatcher() = default;
    virtual void dispatch_force(const std::string& prior_uuid, bool forward_to_self,
                                const std::string& source) const = 0;
    virtual void log_line(std::string_view msg) const = 0;
    // The Self's agent id: a request counts only in a `msg` envelope from this sender.
    virtual std::string_view self_agent_id() const = 0;
};

// Carries out a parsed file drop. Miss only when the path is not the Self's own drop file:
// the file is left alone and the event goes on as an ordinary message.
class FileDropDispatcher {
  public:
    virtual ~FileDropDispatcher() = default;
    virtual FileDropOutcome dispatch_drop(const std::string& kind,
                                          const std::string& path) const = 0;
    virtual void log_line(std::string_view msg) const = 0;
};

// True when `msg` was a FIRE_ECHO_COMMUNE_NOW request from the Self that was acted on: the
// caller must not pass it on. A request from anyone else, or one that does not parse, is
// logged and left to the caller as an ordinary message.
bool handle_fire_echo_commune_arm(const FireDispatcher& state, std::string_view msg);

// What the loop does with `msg` as a file-drop event.
FileDropOutcome handle_file_drop_arm(const FileDropDispatcher& state, std::string_view msg);

}  // namespace live::wrapper
