// Stand-in for the maker's HUD program: announces itself and stays up until it is ended.
#include <unistd.h>

#include <cstdio>

int main() {
    std::printf("overdeck (devsite stand-in) running\n");
    std::fflush(stdout);
    for (;;) pause();
}
