/*
 * Reads and checks a message body from standard input, then hands it to messaging::delivery, or
 * straight to the target's spool for a deferred send. read_body and warn_when_no_perch are also
 * used by ring. Every path prints exactly one outcome: a refusal or failure on standard error with
 * status 1, or a confirmation through confirm, whose own failure becomes the exit status.
 */
#include "cmd/send.hpp"

#include <fmt/format.h>

#include <cstdio>

#include "base/id_validate.hpp"
#include "base/utf8.hpp"
#include "messaging/delivery.hpp"
#include "platform/console_text.hpp"
#include "platform/file_io.hpp"
#include "state/spool.hpp"
#include "state/zibery.hpp"

namespace cmd::send {

std::optional<std::string> read_body(const char* tag) {
    auto body = platform::file_io::read_stdin();
    if (!body) {
        std::fprintf(stderr, "%s-INVALID: cannot read the message from standard input: %s\n", tag,
                     body.error().c_str());
        return std::nullopt;
    }
    // The console conversion runs before the empty and UTF-8 checks, so both checks judge the
    // converted text.
    body = platform::console_text::from_console(std::move(*body));
    if (body->empty()) {
        std::fprintf(stderr,
                     "%s-INVALID: empty message (pipe the message body on standard input)\n", tag);
        return std::nullopt;
    }
    if (!base::utf8::valid(*body)) {
        std::fprintf(stderr, "%s-INVALID: the message is not valid UTF-8\n", tag);
        return std::nullopt;
    }
    return std::move(*body);
}

void warn_when_no_perch(const std::string& target) {
    if (messaging::delivery::target_perch_exists(target)) return;
    // Standard output is flushed first, so a confirmation already printed comes before this
    // warning when both streams share one terminal.
    std::fflush(stdout);
    std::fprintf(stderr, "SEND-WARNING:%s: %s; the message waits for one in its spool\n",
                 target.c_str(), std::string(messaging::delivery::kNoPerchHasId).c_str());
}

namespace {

// Prints the confirmation line. When standard output cannot take it the command fails, and the
// line goes to standard error too, so that a caller seeing the failure still learns that the
// message went (and does not send it again).
int confirm(const std::string& line) {
    std::fputs(line.c_str(), stdout);
    const int status = platform::file_io::finish_stdout(0);
    if (status != 0) std::fputs(line.c_str(), stderr);
    return status;
}

}  // namespace

int run_send(const std::string& target, const std::optional<std::string>& from,
             const std::optional<std::string>& reply_to, bool deferred) {
    if (!base::id_validate::ids_valid_or_report({target, from, reply_to}, "SEND")) return 1;
    auto body = read_body("SEND");
    if (!body) return 1;
    // Replies go to the reply-to id when one is given, else to the sender.
    const std::string sender = reply_to.value_or(from.value_or(""));
    // A deferred send never tries live delivery; it only spools, so the route check below does not
    // apply.
    if (deferred) {
        const auto zibery = state::zibery::zibery_dir();
        if (auto r = state::spool::spool_message_deferred(target, sender, *body, zibery); !r) {
            std::fprintf(stderr, "SEND-FAILED:%s: %s\n", target.c_str(), r.error().message.c_str());
            return 1;
        }
        const int status = confirm(fmt::format("DEFERRED:{} (spooled for its hooks)\n", target));
        // The warning follows the confirmation and never changes the status the confirmation gave.
        warn_when_no_perch(target);
        return status;
    }
    auto route = messaging::delivery::deliver_core(target, sender, *body);
    if (!route) {
        std::fprintf(stderr, "SEND-FAILED:%s: %s\n", target.c_str(), route.error().c_str());
        return 1;
    }
    // Only a spooled message gets the no-perch check; a live route returns straight away.
    if (*route == messaging::delivery::Route::Live)
        return confirm(fmt::format("SENT:{} (live)\n", target));
    const int status =
        confirm(fmt::format("SPOOLED:{} (not listening; delivered on its next poll)\n", target));
    warn_when_no_perch(target);
    return status;
}

int run_reply(const std::string& sender, const std::optional<std::string>& my_id) {
    // The old argument order maps SENDER to the target and MY_ID to the from id, with no reply-to
    // and no deferral.
    return run_send(sender, my_id, std::nullopt, false);
}

}  // namespace cmd::send
