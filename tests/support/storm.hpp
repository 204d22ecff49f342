#pragma once
// A storm of senders against one perch whose poll is ended again and again: the messages every
// sender was told are delivered must each be shown, whatever ends the poll. Shared by the
// end-to-end test and the larger benchmark run.
#include <string>
#include <vector>

namespace storm {

enum class Ending {
    Kill,            // SIGKILL (TerminateProcess): nothing of the poll's own runs
    LockedTeardown,  // a stop request or `zib stop`, in turn, while another process holds the
                     // spool
};

struct Options {
    int senders = 8;
    int each = 1000;    // messages per sender, sent one after another ...
    int min_ended = 3;  // ... and more until at least this many polls were ended, so that a
                        // fast machine still sees a storm and not one poll showing everything
    Ending ending = Ending::Kill;
    // How long each poll runs before it is ended, at random within these bounds.
    int min_run_ms = 50, max_run_ms = 400;
};

struct Result {
    int sent = 0;        // the send command ended with status 0 ...
    int live = 0;        // ... saying SENT (live)
    int spooled = 0;     // ... saying SPOOLED
    int failed = 0;      // the send command failed (SEND-FAILED): not counted as delivered
    int polls = 0;       // polls started (each ended but the last)
    int lost = 0;        // counted as delivered, never shown, not waiting either
    int duplicated = 0;  // shown (or waiting) more than once
    int reversed = 0;    // a sender's message first shown after one it sent later
    std::vector<std::string> lost_sample;
};

// Runs the storm in the current state home (KVR_HOME) with the built zib. The last poll is
// left to show everything that waits before it is stopped.
Result run(const Options& options);

}  // namespace storm
