#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <random>

namespace reelvane::testing_support {

namespace free_port_detail {

// The first port of the kernel's ephemeral range, from which it picks the local port of
// every outgoing connection and of every bind to port 0.
inline int ephemeral_ports_start() {
    std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
    int low = 0;
    if (range >> low) return low;
    return 32768;
}

inline bool binds(int type, std::uint16_t port) {
    const int fd = ::socket(AF_INET, type, 0);
    if (fd < 0) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return bound;
}

}  // namespace free_port_detail

// A loopback port, TCP and UDP, that nothing uses at the moment of asking and that the
// kernel never gives to another socket on its own: a port the kernel hands out can be
// taken by any connection on the machine between this call and the peer's bind, and
// the peer then never listens. Ports below the ephemeral range are only ever taken by
// a bind that names them.
inline std::uint16_t free_loopback_port() {
    using namespace free_port_detail;
    constexpr int kLowest = 10000;
    const int end = ephemeral_ports_start();
    if (end - kLowest >= 1000) {
        thread_local std::mt19937 random{std::random_device{}()};
        std::uniform_int_distribution<int> pick(kLowest, end - 1);
        for (int attempt = 0; attempt < 100; ++attempt) {
            const auto port = static_cast<std::uint16_t>(pick(random));
            if (binds(SOCK_STREAM, port) && binds(SOCK_DGRAM, port)) return port;
        }
    }
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t size = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    ::close(fd);
    return ntohs(address.sin_port);
}

}  // namespace reelvane::testing_support
