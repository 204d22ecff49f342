/*
 * Refuses qrt-setup with a message on standard error and status 1.
 */
#include "zib/qrt_setup.hpp"

#include <cstdio>

namespace zib::qrt_setup {

int run() {
    std::fputs("qrt-setup: this build carries no QRT workflow; nothing was set up\n", stderr);
    return 1;
}

}  // namespace zib::qrt_setup
