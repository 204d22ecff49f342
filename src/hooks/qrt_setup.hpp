#pragma once
// `qrt-setup`: set-up of the QRT workflow.
namespace hooks::qrt_setup {

// This build carries no QRT workflow: says so on standard error and returns 1, so that nothing
// takes the set-up for done.
int run();

}  // namespace hooks::qrt_setup
