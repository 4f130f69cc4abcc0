// Crashes at once, with an access violation: for the check that a crashing
// test program ends within seconds instead of waiting in a crash dialog.
#include <cstdint>
#include <cstdio>

int main(int argc, char**)
{
    std::puts("crash_program: writing to address 0");
    std::fflush(stdout);
    // Null when run without arguments; the compiler cannot know it.
    volatile int* target = reinterpret_cast<volatile int*>(static_cast<std::uintptr_t>(argc - 1));
    *target = 1;
    return 0;
}
