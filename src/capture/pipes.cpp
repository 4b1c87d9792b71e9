#include "capture/pipes.h"

#include <thread>

#include <fmt/format.h>

#include "common/log.h"

namespace reelvane::capture {

namespace {

void run_pipe_writer(platform::PipeServer& pipe, ByteChannel& channel, const std::string& short_name,
                     std::atomic<std::uint64_t>& counter, ErrorSlot& error_slot,
                     std::chrono::milliseconds connect_limit) {
    const auto deadline = std::chrono::steady_clock::now() + connect_limit;
    if (auto connected = pipe.connect(deadline); !connected) {
        report_pipe_error(error_slot, connected.error().timed_out
                                          ? fmt::format("ffmpeg no conectó el pipe de {} a tiempo", short_name)
                                          : fmt::format("pipe {}: {}", short_name, connected.error().message));
        return;
    }
    app_log("capture", fmt::format("pipe {}: ffmpeg conectado", short_name));
    while (auto chunk = channel.recv()) {
        if (auto written = pipe.write_all(*chunk, chunk->owner()); !written) {
            report_pipe_error(error_slot, fmt::format("pipe {} roto: {}", short_name, written.error()));
            return;
        }
        counter.fetch_add(1);
    }
}

}  // namespace

std::expected<std::unique_ptr<platform::PipeServer>, std::string> create_pipe_server(const std::string& name) {
    auto pipe = platform::PipeServer::create(name);
    if (!pipe) return std::unexpected(fmt::format("creando pipe {}: {}", name, pipe.error()));
    return pipe;
}

void report_pipe_error(ErrorSlot& slot, const std::string& error) {
    app_log("capture", error);
    slot.set(error);
}

void spawn_pipe_writer(std::unique_ptr<platform::PipeServer> pipe, std::shared_ptr<ByteChannel> channel,
                       std::string short_name, std::shared_ptr<std::atomic<std::uint64_t>> counter,
                       std::shared_ptr<ErrorSlot> error_slot, std::chrono::milliseconds connect_limit) {
    std::thread([pipe = std::move(pipe), channel = std::move(channel), short_name = std::move(short_name),
                 counter = std::move(counter), error_slot = std::move(error_slot), connect_limit] {
        run_pipe_writer(*pipe, *channel, short_name, *counter, *error_slot, connect_limit);
        pipe->close();
        channel->close();
    }).detach();
}

}  // namespace reelvane::capture
