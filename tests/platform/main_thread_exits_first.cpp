// A program whose main thread ends at once while a second thread runs on until the
// program is ended: the kernel then shows the process as a zombie while it still runs.
#include <pthread.h>
#include <unistd.h>

namespace {

void* run_on(void*) {
    for (;;) ::pause();
}

}  // namespace

int main() {
    pthread_t thread;
    if (::pthread_create(&thread, nullptr, run_on, nullptr) != 0) return 1;
    ::pthread_exit(nullptr);
}
