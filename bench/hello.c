/* The floor for a process start: a static C program that prints one line. */
#include <stdio.h>

int main(void) {
    puts("hello");
    return 0;
}
