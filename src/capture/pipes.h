#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "capture/byte_channel.h"
#include "common/error_slot.h"
#include "platform/named_pipe.h"

namespace reelvane::capture {

inline constexpr std::chrono::milliseconds kPipeConnectLimit = std::chrono::seconds(15);

// A pipe server of that name; "creando pipe {}: {}" (name, system text) on failure.
std::expected<std::unique_ptr<platform::PipeServer>, std::string> create_pipe_server(const std::string& name);

// Stores `error` in the slot when it is still empty (first error wins), and logs it.
void report_pipe_error(ErrorSlot& slot, const std::string& error);

// Starts a thread that waits up to `connect_limit` for ffmpeg to open the pipe, then
// writes every chunk of `channel` into it whole and in order, adding 1 to `counter` after
// each complete write. It ends when the channel is closed and drained, or at the first
// failure ("ffmpeg no conectó el pipe de {} a tiempo", "pipe {}: {}", "pipe {} roto: {}",
// reported into `error_slot`); on ending it closes the pipe and the channel.
void spawn_pipe_writer(std::unique_ptr<platform::PipeServer> pipe, std::shared_ptr<ByteChannel> channel,
                       std::string short_name, std::shared_ptr<std::atomic<std::uint64_t>> counter,
                       std::shared_ptr<ErrorSlot> error_slot,
                       std::chrono::milliseconds connect_limit = kPipeConnectLimit);

}  // namespace reelvane::capture
