// zib: parse, dispatch, and turn a stop into exit status 1.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string_view>

#include "common/error.hpp"

int main(int argc, char** argv) {
    // A write to a closed socket or pipe must come back as an error, not kill the process.
    std::signal(SIGPIPE, SIG_IGN);
    try {
        if (argc == 2 && (std::string_view(argv[1]) == "--version" ||
                          std::string_view(argv[1]) == "-V")) {
            std::printf("zib %s\n", ZIB_VERSION);
            return 0;
        }
        std::fprintf(stderr, "zib: the command line is not available yet\n");
        return 1;
    } catch (const common::Stop& stop) {
        std::fprintf(stderr, "%s\n", stop.what());
        return 1;
    }
}
