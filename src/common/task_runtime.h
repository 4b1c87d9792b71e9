#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>

namespace reelvane {

// A pool of named threads that grows while every thread is busy (up to `max_threads`)
// and lets threads beyond `min_threads` end after a while without work. Tasks here are
// ordinary blocking code, so a busy pool starts another thread instead of queueing
// behind a long wait.
class ThreadPool {
public:
    ThreadPool(std::string name, std::size_t min_threads, std::size_t max_threads);
    // Stops taking tasks, lets queued tasks finish and joins every thread.
    ~ThreadPool();
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    void post(std::move_only_function<void()> task);

private:
    struct Shared;
    std::shared_ptr<Shared> shared_;
};

// The application's task runtime: a worker pool for request tasks and a separate pool
// for blocking operations.
class TaskRuntime {
public:
    TaskRuntime();

    // Runs `task` on a worker thread; does not wait for it.
    void spawn(std::move_only_function<void()> task) { workers_.post(std::move(task)); }

    // Runs `fn` on the blocking pool; the future yields its result.
    template <typename F>
    auto spawn_blocking(F&& fn) -> std::future<std::invoke_result_t<F>> {
        using R = std::invoke_result_t<F>;
        std::packaged_task<R()> task(std::forward<F>(fn));
        auto result = task.get_future();
        blocking_.post([task = std::move(task)]() mutable { task(); });
        return result;
    }

private:
    ThreadPool workers_;
    ThreadPool blocking_;
};

}  // namespace reelvane
