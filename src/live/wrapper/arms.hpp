#pragma once
// The control-message arms of the wrapper loop: each decides whether a delivered message is
// its control message and, through a small interface, acts on it. The wrapper state implements
// both interfaces; a test can implement them to record the calls.
#include <string>
#include <string_view>

namespace live::wrapper {

enum class FileDropOutcome { Miss, Continue, BreakLoop };

// Carries out a FIRE_ECHO_COMMUNE_NOW request.
class FireDispatcher {
  public:
    virtual ~FireDispatcher() = default;
    virtual void dispatch_force(const std::string& prior_uuid, bool forward_to_self,
                                const std::string& source) const = 0;
    virtual void log_line(std::string_view msg) const = 0;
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

// True when `msg` was a FIRE_ECHO_COMMUNE_NOW request that was acted on: the caller must not
// pass it on.
bool handle_fire_echo_commune_arm(const FireDispatcher& state, std::string_view msg);

// What the loop does with `msg` as a file-drop event.
FileDropOutcome handle_file_drop_arm(const FileDropDispatcher& state, std::string_view msg);

}  // namespace live::wrapper
