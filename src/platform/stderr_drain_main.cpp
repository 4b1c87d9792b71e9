// stderr-drain: takes a detached program's standard error over from its watcher once
// nobody listens to it any more (see detached_process_linux.cpp). It reads its standard
// input to the end and throws the bytes away, so that the program never writes into a
// pipe without a reader, then ends. It is started in the watcher's place with SIGCHLD
// ignored, so the watcher's children that it takes over are collected as they end.

#include <unistd.h>

#include <cerrno>

int main() {
    // A pipe's whole default capacity at once.
    static char sink[65536];
    for (;;) {
        const ssize_t n = ::read(STDIN_FILENO, sink, sizeof sink);
        if (n > 0 || (n < 0 && errno == EINTR)) continue;
        return 0;
    }
}
