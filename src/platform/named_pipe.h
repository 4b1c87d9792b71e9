#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace reelvane::platform {

// The folder that holds one session's pipes. Windows: pipes live in the system's pipe
// namespace ("\\.\pipe\<name>") and need no folder, so this form names them there. Here a
// fresh folder of this user only (0700) below the temporary folder; the pipes are FIFOs in
// it, and the folder is removed with them when the object goes.
class PipeFolder {
public:
    static std::expected<std::unique_ptr<PipeFolder>, std::string> create();
    ~PipeFolder();
    PipeFolder(const PipeFolder&) = delete;
    PipeFolder& operator=(const PipeFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }
    // The full name of the pipe `base` ("reelvane_vid_<pid>_<n>") inside this folder.
    std::string pipe_name(std::string_view base) const;

private:
    explicit PipeFolder(std::filesystem::path path) : path_(std::move(path)) {}
    std::filesystem::path path_;
};

// Why waiting for a reader ended without one.
struct PipeConnectError {
    bool timed_out = false;
    std::string message;  // the system's text when not timed out
};

// The writing end of a named pipe that another program opens as its input.
// Windows: CreateNamedPipeW with PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE |
// FILE_FLAG_OVERLAPPED, PIPE_TYPE_BYTE | PIPE_REJECT_REMOTE_CLIENTS, 255 instances, 64 KiB
// buffers, then ConnectNamedPipe. Here a FIFO (0600); the reader "connects" by opening it,
// and its buffer is raised to 1 MiB where the system allows.
// SIGPIPE is ignored process-wide once the first pipe is made, so a reader that goes
// away turns writes into errors instead of ending the program.
class PipeServer {
public:
    // Fails when an entry of that name exists already (the first-instance rule).
    static std::expected<std::unique_ptr<PipeServer>, std::string> create(const std::string& name);
    // Removes the FIFO; a connected reader then reads end-of-file.
    ~PipeServer();
    PipeServer(const PipeServer&) = delete;
    PipeServer& operator=(const PipeServer&) = delete;

    const std::string& name() const { return name_; }

    // Waits until a reader has the pipe open, trying a non-blocking open every `poll`
    // until `deadline`. Blocks the calling thread.
    std::expected<void, PipeConnectError> connect(std::chrono::steady_clock::time_point deadline,
                                                  std::chrono::milliseconds poll = std::chrono::milliseconds(10));

    // Writes all of `bytes`, continuing after partial writes; blocks while the reader is
    // slow. The system's text when a write fails or accepts nothing (reader gone).
    // Here large chunks given a `holder` (which keeps `bytes` alive and unchanged) go into
    // the pipe by reference (vmsplice, no copy): the reader copies from these very pages,
    // so it must read the pipe, not splice from it, and the pipe keeps `holder` until the
    // reader has taken every one of those bytes. Where the pipe refuses that, they are copied.
    std::expected<void, std::string> write_all(std::span<const std::uint8_t> bytes,
                                               std::shared_ptr<const void> holder = nullptr);

    // Closes the writing end (the reader sees end-of-file); the FIFO stays until the
    // object goes. It first waits until the reader has taken the bytes still held or has
    // gone, checking every `poll`.
    void close(std::chrono::milliseconds poll = std::chrono::milliseconds(1));

private:
    explicit PipeServer(std::string name) : name_(std::move(name)) {}
    void release_taken();
    std::string name_;
    int fd_ = -1;
    bool by_reference_ = true;
    std::uint64_t bytes_in_ = 0;  // everything put into the pipe so far
    // Holders of bytes put in by reference, with the count of bytes in after their last.
    std::deque<std::pair<std::uint64_t, std::shared_ptr<const void>>> held_;
};

}  // namespace reelvane::platform
