// Runs the process helpers from a process of its own, so tests can place it under chosen
// ancestors or let it exit before what it started.
//   parent_probe                    print "parent=<get_parent_pid or none> direct=<getppid>"
//   parent_probe detach PROG ARGS   start PROG detached, print its pid, exit at once
#include <unistd.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.hpp"
#include "platform/spawn.hpp"
#include "state/perch_record.hpp"

int main(int argc, char** argv) {
    if (argc >= 3 && std::string_view(argv[1]) == "detach") {
        const std::vector<std::string> args(argv + 3, argv + argc);
        const auto pid = platform::spawn::spawn_detached_no_inherit(argv[2], args, {});
        if (!pid) {
            std::printf("error:%s\n", pid.error().c_str());
            return 1;
        }
        std::printf("%u\n", *pid);
        return 0;
    }
    const auto parent = platform::process::get_parent_pid();
    std::printf("parent=%s direct=%d\n", parent ? std::to_string(*parent).c_str() : "none",
                static_cast<int>(::getppid()));
    return 0;
}
