/* Stands in for the host's `claude` in the wrapper benchmark: appends the monotonic time at
   which it started (nanoseconds) to the file named by BENCH_CLAUDE_STARTS, answers nothing. */
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

int main(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    const char* path = getenv("BENCH_CLAUDE_STARTS");
    if (path) {
        FILE* f = fopen(path, "a");
        if (f) {
            fprintf(f, "%lld\n", (long long)ts.tv_sec * 1000000000LL + ts.tv_nsec);
            fclose(f);
        }
    }
    fputs("{\"type\":\"result\",\"result\":\"\"}", stdout);
    return 0;
}
