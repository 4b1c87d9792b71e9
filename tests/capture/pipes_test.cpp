/*
 * Checks the writer that moves queued chunks from a ByteChannel into a named pipe once a reader
 * opens it. The Writer helper builds a private pipe folder, a channel that holds four chunks, a
 * chunk counter and an error slot, and spawns a writer over them. The tests read the pipe with
 * plain POSIX calls and cover three cases: no reader before the limit, a late reader that still
 * gets every queued chunk, and a reader that leaves early. Since the writer reports
 * asynchronously, the helpers poll the error slot and the channel's closed state every 10 ms.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <future>
#include <thread>

#include "capture/pipes.h"

namespace reelvane::capture {
namespace {

using namespace std::chrono_literals;

struct Writer {
    // Declared first because name is built from it, and members are initialised in declaration
    // order.
    std::unique_ptr<platform::PipeFolder> folder = *platform::PipeFolder::create();
    std::string name = folder->pipe_name("reelvane_vid_1_0");
    std::shared_ptr<ByteChannel> channel = std::make_shared<ByteChannel>(4);
    // Shared with the writer, which counts only chunks written whole.
    std::shared_ptr<std::atomic<std::uint64_t>> counter = std::make_shared<std::atomic<std::uint64_t>>(0);
    std::shared_ptr<ErrorSlot> errors = std::make_shared<ErrorSlot>();

    // ASSERT_TRUE here returns only from spawn, not from the test. The limit is how long the
    // writer waits for a reader: the 200 ms case below ends with a timeout error.
    void spawn(std::chrono::milliseconds limit = 5s) {
        auto pipe = create_pipe_server(name);
        ASSERT_TRUE(pipe) << pipe.error();
        spawn_pipe_writer(std::move(*pipe), channel, "video", counter, errors, limit);
    }
    std::optional<std::string> wait_for_error(std::chrono::milliseconds limit = 5s) {
        // One check every 10 ms, so the default 5 s gives up after about 500 checks and returns
        // nullopt.
        for (auto waited = 0ms; waited < limit; waited += 10ms) {
            if (auto error = errors->get()) return error;
            std::this_thread::sleep_for(10ms);
        }
        return std::nullopt;
    }
    // The writer closes the channel just after it stores its error.
    bool wait_until_closed(std::chrono::milliseconds limit = 5s) {
        for (auto waited = 0ms; waited < limit && !channel->is_closed(); waited += 10ms)
            std::this_thread::sleep_for(10ms);
        return channel->is_closed();
    }
};

// Stops early on end-of-file (0) or an error (-1) and returns what did arrive, so callers compare
// it with the count they expected.
std::size_t read_exactly(int fd, std::size_t count) {
    std::vector<char> buffer(65536);
    std::size_t total = 0;
    while (total < count) {
        ssize_t n = ::read(fd, buffer.data(), std::min(buffer.size(), count - total));
        if (n <= 0) break;
        total += static_cast<std::size_t>(n);
    }
    return total;
}

// The folder is owner-only (rwx for the owner alone). A second pipe with the same name fails with
// the EEXIST text, and dropping the folder removes the directory and its pipes.
TEST(Pipes, FolderIsPrivateAndGoesWithItsPipes) {
    std::filesystem::path where;
    {
        auto folder = platform::PipeFolder::create();
        ASSERT_TRUE(folder);
        where = (*folder)->path();
        EXPECT_EQ(std::filesystem::status(where).permissions() & std::filesystem::perms::all,
                  std::filesystem::perms::owner_all);
        auto first = create_pipe_server((*folder)->pipe_name("p"));
        ASSERT_TRUE(first);
        auto second = create_pipe_server((*folder)->pipe_name("p"));
        ASSERT_FALSE(second);
        EXPECT_EQ(second.error(), "creando pipe " + (*folder)->pipe_name("p") + ": File exists");
    }
    // folder and first were destroyed with the scope above.
    EXPECT_FALSE(std::filesystem::exists(where));
}

TEST(Pipes, ReaderThatNeverComesIsReported) {
    Writer writer;
    writer.spawn(200ms);
    EXPECT_EQ(writer.wait_for_error(), "ffmpeg no conectó el pipe de video a tiempo");
    EXPECT_TRUE(writer.wait_until_closed());
}

TEST(Pipes, ALateReaderIsAcceptedAndQueuedChunksAreDrainedAtTheEnd) {
    Writer writer;
    writer.spawn();
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(writer.channel->send(make_chunk(Bytes(100'000, static_cast<std::uint8_t>(i)))));
    writer.channel->close();
    // All three chunks are queued and the channel is closed before any reader exists, so the
    // reader is late by 300 ms.
    std::this_thread::sleep_for(300ms);
    int fd = ::open(writer.name.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // Asking for 1 000 000 bytes and getting 300 000 shows that all three chunks of 100 000 were
    // drained before the writer closed its end.
    EXPECT_EQ(read_exactly(fd, 1'000'000), 300'000u);  // then end-of-file
    ::close(fd);
    EXPECT_EQ(writer.counter->load(), 3u);
    EXPECT_FALSE(writer.errors->get());
}

// Chunks larger than the pipe's buffer, so the second one cannot vanish into it whole.
constexpr std::size_t kLargerThanThePipe = 4 << 20;

// The reader takes exactly one chunk and closes. The second write then fails with EPIPE, so the
// counter stays at 1.
TEST(Pipes, AReaderThatGoesAwayBreaksThePipeAndOnlyWholeChunksCount) {
    Writer writer;
    writer.spawn();
    int fd = -1;
    std::thread reader([&] {
        fd = ::open(writer.name.c_str(), O_RDONLY | O_CLOEXEC);
        read_exactly(fd, kLargerThanThePipe);
        ::close(fd);
    });
    for (int i = 0; i < 3; ++i)
        if (!writer.channel->send(make_chunk(Bytes(kLargerThanThePipe, 7)))) break;
    reader.join();
    auto error = writer.wait_for_error();
    ASSERT_TRUE(error);
    EXPECT_EQ(*error, "pipe video roto: Broken pipe");
    EXPECT_EQ(writer.counter->load(), 1u);
    // The producer is released: the channel is closed.
    ASSERT_TRUE(writer.wait_until_closed());
    EXPECT_FALSE(writer.channel->send(make_chunk(Bytes(1))));
}

// A large chunk may go into the pipe by reference: its holder stays with the pipe until
// the reader has taken every byte, and closing waits for that, so the reader gets the
// bytes as they were when written and then end-of-file.
TEST(Pipes, BytesPutInByReferenceAreHeldUntilTheReaderHasTakenThem) {
    auto folder = platform::PipeFolder::create();
    ASSERT_TRUE(folder);
    auto pipe = create_pipe_server((*folder)->pipe_name("p"));
    ASSERT_TRUE(pipe);
    int fd = -1;
    // A read-side open of a FIFO blocks until a writer opens it, so it runs on its own thread
    // while connect waits up to 5 s.
    std::thread opener([&] { fd = ::open((*pipe)->name().c_str(), O_RDONLY | O_CLOEXEC); });
    ASSERT_TRUE((*pipe)->connect(std::chrono::steady_clock::now() + 5s));
    opener.join();
    ASSERT_GE(fd, 0);

    constexpr std::size_t kSize = 512 * 1024;  // fits in the pipe, so the write returns unread
    auto bytes = std::make_shared<Bytes>(kSize, 5);
    std::weak_ptr<Bytes> watch = bytes;
    // After the next line the pipe holds the only owner, which watch observes.
    ASSERT_TRUE((*pipe)->write_all(*bytes, bytes));
    bytes.reset();
    EXPECT_FALSE(watch.expired());
    // close runs on another thread because it blocks while unread bytes remain, and 50 ms later it
    // has still not returned.
    auto closed = std::async(std::launch::async, [&] { (*pipe)->close(); });
    EXPECT_EQ(closed.wait_for(50ms), std::future_status::timeout);
    EXPECT_FALSE(watch.expired());

    // One byte of spare room lets the loop show that no more than kSize arrive. It ends at
    // end-of-file, once close finishes.
    std::vector<std::uint8_t> got(kSize + 1);
    std::size_t total = 0;
    for (ssize_t n; (n = ::read(fd, got.data() + total, got.size() - total)) > 0;) total += static_cast<std::size_t>(n);
    closed.get();
    ::close(fd);
    EXPECT_EQ(total, kSize);
    EXPECT_TRUE(std::all_of(got.begin(), got.begin() + kSize, [](std::uint8_t b) { return b == 5; }));
    EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace reelvane::capture
