#pragma once
// SIGTERM, SIGINT and SIGHUP (how sessions and `stop` end a long-running command) only raise
// a flag, so the command leaves its loop and tears down exactly as when it ends by itself.
namespace zib::stop_signals {

// Installs the handlers (without SA_RESTART, so a blocking wait returns early).
void install();
// True once one of the signals arrived.
bool requested();

}  // namespace zib::stop_signals
