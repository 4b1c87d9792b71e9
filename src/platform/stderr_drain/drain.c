// The drain of a detached program's standard error once nobody listens to it any more
// (see detached_process_linux.cpp): it reads its standard input to the end and throws
// the bytes away, so that the program never writes into a pipe without a reader, then
// ends. It is built without any C library, small enough to be kept inside reelvane and
// started from memory; the system calls and the entry point of each architecture are in
// entry_<architecture>.S.

#include <asm/unistd.h>
#include <linux/errno.h>
#include <linux/prctl.h>

// The kernel's answer: a negative errno on failure.
long drain_syscall(long number, long first, long second, long third);

_Noreturn void drain_main(void);

void drain_main(void) {
    // A file started from memory has no name of its own for ps to show.
    drain_syscall(__NR_prctl, PR_SET_NAME, (long)"stderr-drain", 0);
    // A pipe's whole default capacity at once.
    static char sink[65536];
    for (;;) {
        const long n = drain_syscall(__NR_read, 0, (long)sink, sizeof sink);
        if (n <= 0 && n != -EINTR) break;
    }
    for (;;) drain_syscall(__NR_exit_group, 0, 0, 0);
}
