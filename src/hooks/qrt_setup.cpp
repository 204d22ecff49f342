/*
 * Reports on standard error that this build has no QRT workflow and exits 1.
 */
#include "hooks/qrt_setup.hpp"

#include <cstdio>

namespace hooks::qrt_setup {

int run() {
    std::fputs("qrt-setup: this build carries no QRT workflow; nothing was set up\n", stderr);
    return 1;
}

}  // namespace hooks::qrt_setup
