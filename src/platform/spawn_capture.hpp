#pragma once
// Inside the spawn module: what both platforms share once the pipes are open, one output kept
// up to its limit and the result a captured or limited run hands back.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "platform/spawn.hpp"

namespace platform::spawn {

// One output of a child: the bytes read are kept up to `limit`; the rest is counted as cut and
// dropped, the reading going on so that the child never waits on a full pipe.
class CapturedStream {
  public:
    explicit CapturedStream(std::size_t limit) : limit_(limit) {}
    void append(std::string_view bytes) {
        const std::size_t room = limit_ - text_.size();
        if (bytes.size() > room) {
            cut_ = true;
            bytes = bytes.substr(0, room);
        }
        text_.append(bytes);
    }
    bool cut() const { return cut_; }
    std::string take() { return std::move(text_); }

  private:
    std::size_t limit_;
    std::string text_;
    bool cut_ = false;
};

// The output of a run from its two streams and exit status.
inline SpawnOutput captured_output(CapturedStream& out, CapturedStream& err,
                                   std::int32_t exit_code) {
    return {.exit_code = exit_code,
            .std_out = out.take(),
            .std_err = err.take(),
            .cut = out.cut() || err.cut()};
}

// The end of a limited run, the same on every platform: a run that was ended (at its limit or
// on a stop) has no exit status of its own (-1), whatever the child's last moment gave.
inline LimitedOutput limited_output(CapturedStream& out, CapturedStream& err,
                                    std::int32_t exit_code, bool timed_out, bool stopped) {
    return {.output = captured_output(out, err, timed_out || stopped ? -1 : exit_code),
            .timed_out = timed_out,
            .stopped = stopped};
}

}  // namespace platform::spawn
