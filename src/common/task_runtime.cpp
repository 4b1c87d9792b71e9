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
                bool woke = wake.wait_for(guard, kIdleLifetime,
                                          [&] { return stopping || !queue.empty(); });
                --idle;
                if (!woke && threads > min_threads) break;
                continue;
            }
            auto task = std::move(queue.front());
            queue.pop_front();
            guard.unlock();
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
    std::lock_guard guard(shared_->mutex);
    shared_->queue.push_back(std::move(task));
    if (shared_->idle >= shared_->queue.size() || shared_->threads >= shared_->max_threads) {
        shared_->wake.notify_one();
        return;
    }
    shared_->start_thread_locked(shared_);
}

TaskRuntime::TaskRuntime()
    : workers_("rv-worker", std::max(2u, std::thread::hardware_concurrency()), 256),
      blocking_("rv-blocking", 0, 512) {}

}  // namespace reelvane
