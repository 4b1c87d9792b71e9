#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/process.h"

namespace reelvane::testing_support {

// A private PulseAudio server for one test: its own runtime, state and home folders under
// a temporary folder, no default modules, anonymous clients on one socket. While it
// lives, PULSE_SERVER of this process points at it, so every client the code under test
// opens talks to it. Ended, and its folder removed, on destruction.
class PulseServer {
public:
    PulseServer();
    ~PulseServer();
    PulseServer(const PulseServer&) = delete;
    PulseServer& operator=(const PulseServer&) = delete;

    // "unix:<socket>", the value PULSE_SERVER holds while the server lives.
    const std::string& address() const { return address_; }

    // Runs pactl against this server with the arguments as given (no shell); a test
    // failure when it does not exit with 0.
    void pactl(const std::vector<std::string>& arguments) const;

    // Ends the server now, as a sound system that goes away under its clients does; the
    // folder stays until destruction.
    void end() { daemon_.reset(); }

    // A null sink (an output that plays into nothing; its monitor source records it).
    void add_sink(const std::string& name, const std::string& description) const;
    // A null source (an input that records silence), standing in for a microphone.
    void add_source(const std::string& name, const std::string& description) const;

private:
    std::filesystem::path folder_;
    std::string address_;
    std::optional<std::string> previous_server_;
    std::unique_ptr<platform::ChildProcess> daemon_;
};

}  // namespace reelvane::testing_support
