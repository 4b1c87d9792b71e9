#include "common/task_runtime.h"

#include <pthread.h>

#include <chrono>
#include <thread>
#include <vector>

namespace reelvane {

namespace {
constexpr auto kIdleLifetime = std::chrono::seconds(10);
}

struct ThreadPool::Shared {
    std::string name;
    std::size_t min_threads;
    std::size_t max_threads;
    std::mutex mutex;
    std::condition_variable wake;
    std::condition_variable all_done;
    std::deque<std::move_only_function<void()>> queue;
    std::size_t threads = 0;
    std::size_t idle = 0;
    // A sleeping thread has been woken and has not taken the lock yet. Meanwhile posters
    // wake nobody else: the woken thread passes the wake on when it leaves work behind,
    // so a poster (the GTK main thread, for page calls) pays for at most one wake-up
    // while a burst of tasks is being picked up.
    bool waking = false;
    bool stopping = false;

    void start_thread_locked(const std::shared_ptr<Shared>& self) {
        ++threads;
        std::thread([self] { self->work(); }).detach();
    }

    void work() {
        pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
        std::unique_lock guard(mutex);
        for (;;) {
            if (queue.empty()) {
                if (stopping) break;
                ++idle;
                const bool timed_out = wake.wait_for(guard, kIdleLifetime) == std::cv_status::timeout;
                --idle;
                // Whichever thread returns first ends the wake in flight; at worst a
                // poster then wakes one thread more than needed.
                waking = false;
                if (timed_out && queue.empty() && !stopping && threads > min_threads) break;
                continue;
            }
            auto task = std::move(queue.front());
            queue.pop_front();
            const bool pass_on = !queue.empty() && idle > 0 && !waking;
            if (pass_on) waking = true;
            guard.unlock();
            if (pass_on) wake.notify_one();
            task();
            task = nullptr;
            guard.lock();
        }
        --threads;
        if (threads == 0) all_done.notify_all();
    }
};

ThreadPool::ThreadPool(std::string name, std::size_t min_threads, std::size_t max_threads)
    : shared_(std::make_shared<Shared>()) {
    shared_->name = std::move(name);
    shared_->min_threads = min_threads;
    shared_->max_threads = max_threads < 1 ? 1 : max_threads;
}

ThreadPool::~ThreadPool() {
    std::unique_lock guard(shared_->mutex);
    shared_->stopping = true;
    shared_->wake.notify_all();
    shared_->all_done.wait(guard, [&] { return shared_->threads == 0; });
}

void ThreadPool::post(std::move_only_function<void()> task) {
    std::unique_lock guard(shared_->mutex);
    auto& pool = *shared_;
    pool.queue.push_back(std::move(task));
    if (pool.idle < pool.queue.size() && pool.threads < pool.max_threads) {
        pool.start_thread_locked(shared_);
        return;
    }
    // With nobody asleep, a busy thread takes the task when it is done.
    if (pool.waking || pool.idle == 0) return;
    pool.waking = true;
    // Woken once the lock is free, the thread does not block on it straight away.
    guard.unlock();
    pool.wake.notify_one();
}

TaskRuntime::TaskRuntime()
    : workers_("rv-worker", std::max(2u, std::thread::hardware_concurrency()), 256), blocking_("rv-blocking", 0, 512) {}

}  // namespace reelvane
