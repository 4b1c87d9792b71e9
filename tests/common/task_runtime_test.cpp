/*
 * Unit tests for the shared concurrency pieces: whether the task runtime keeps starting new tasks
 * while earlier ones block, and whether it hands back a blocking task's result; the bounded,
 * closable channel; the stop flag's sleep that a set interrupts; and the slot that keeps only the
 * first error. Each test builds its object on the stack and checks it only through its public
 * calls.
 */
#include "common/task_runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "common/channel.h"
#include "common/error_slot.h"
#include "common/stop_flag.h"

using namespace reelvane;
using namespace std::chrono_literals;

TEST(TaskRuntime, BusyWorkersDoNotHoldBackNewTasks) {
    TaskRuntime runtime;
    // Far more blocked tasks than cores: the pool grows instead of queueing the rest
    // behind them, so every task gets to run while the others still wait.
    constexpr int kTasks = 64;
    StopFlag release;
    std::atomic<int> started{0};
    for (int i = 0; i < kTasks; ++i)
        runtime.spawn([&] {
            ++started;
            // StopFlag::sleep_for returns early once the flag is set, so the set at the end of the
            // test wakes all 64 sleepers instead of leaving them for the full 30 s.
            release.sleep_for(30s);
        });
    // Polls at most 1000 × 5 ms, about 5 s, for all 64 starts, and stops as soon as they are in.
    for (int i = 0; i < 1000 && started < kTasks; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(started.load(), kTasks);
    release.set();
}

TEST(TaskRuntime, BlockingTaskResultIsAwaited) {
    TaskRuntime runtime;
    auto result = runtime.spawn_blocking([] { return std::string("done"); });
    EXPECT_EQ(result.get(), "done");
}

TEST(Channel, BoundedAndClosable) {
    Channel<int> channel(2);
    EXPECT_TRUE(channel.try_send(1));
    EXPECT_TRUE(channel.try_send(2));
    // The capacity of 2 is already used, so try_send refuses instead of waiting.
    EXPECT_FALSE(channel.try_send(3));
    channel.close();
    // After close, send fails, yet items queued before it still come out in order; only then does
    // recv give nullopt.
    EXPECT_FALSE(channel.send(4));
    EXPECT_EQ(channel.recv(), 1);
    EXPECT_EQ(channel.recv(), 2);
    EXPECT_EQ(channel.recv(), std::nullopt);
    Channel<int> empty(1);
    EXPECT_EQ(empty.recv_for(5ms), std::nullopt);
}

TEST(StopFlag, SetWakesASleeper) {
    StopFlag flag;
    // sleep_for returns true when the whole time passes unset and false once the flag is set, and
    // a set flag stays set.
    EXPECT_TRUE(flag.sleep_for(1ms));
    std::thread setter([&] {
        std::this_thread::sleep_for(5ms);
        flag.set();
    });
    EXPECT_FALSE(flag.sleep_for(60s));
    setter.join();
    EXPECT_FALSE(flag.sleep_for(1ms));
}

TEST(ErrorSlot, KeepsTheFirstError) {
    ErrorSlot slot;
    EXPECT_TRUE(slot.set("first"));
    EXPECT_FALSE(slot.set("second"));
    EXPECT_EQ(slot.get(), "first");
}
