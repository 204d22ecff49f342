#pragma once
// The perch commands a user (or Claude through its shell tool) runs to look at and manage
// perches. Each handler prints its answer and returns the process exit status (1 with a message
// when the answer cannot be written); each may stop the program when the state home cannot be
// created.
#include <optional>
#include <string>
#include <string_view>

namespace cmd::perch {

// `list`: one aligned line per perch (id, state, online/offline, age, working folder), sorted
// by id. Online perches by default, every perch with `all`, offline ones with `offline`;
// `here` keeps the perches whose repository history names the current repository.
int run_list(bool all, bool offline, bool here);

// `whoami`: the perch of this Claude Code session (by ZIB_SESSION_ID, else by the Claude Code
// process above); 1 with a message on standard error when none.
int run_whoami();

// `stop ID` / `stop --all`: soft-stops the perch(s), asks the recorded process of a perch that
// was online to end, and drops its registry row while the row names that process. 1 for an
// invalid or unknown id; 64, the usage-error status, when neither (or both) an id and --all
// are given (the command line refuses that first).
int run_stop(const std::optional<std::string>& id, bool all);

// `list-working [SELF]`: online working perches (state working, or a worker id), optionally
// only those of one Self (the id before the last "-w").
int run_list_working(const std::optional<std::string>& self_id);

// `doctor [--fix]`: lists each problem in the shared state (a record that is unreadable or
// malformed among them, with the reason) and, with `fix`, what it repaired. 0 when healthy or
// everything found was fixed, 1 when problems remain.
int run_doctor(bool fix);

}  // namespace cmd::perch
