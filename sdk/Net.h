// Socket addresses and the loopback-only policy, shared by the device library
// and the terminal simulator.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <optional>
#include <string>
#include <string_view>

namespace itarnvale::sdk {

struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;

  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
  int family() const { return storage.ss_family; }
  uint16_t port() const;
  // "127.0.0.1:4001" or "[::1]:4001".
  std::string ToString() const;
  static std::optional<SocketAddress> FromSockaddr(const sockaddr* sa, socklen_t len);
};

// A numeric IPv4 or IPv6 address and a port 0..65535; no name lookup.
std::optional<SocketAddress> ParseAddress(std::string_view host, int port);
// "host:port", "[v6]:port".
std::optional<SocketAddress> ParseHostPort(std::string_view text);

// True when ITARNVALE_LOOPBACK_ONLY is "1" in the environment.
bool LoopbackOnly();
// 127.0.0.0/8, ::1 and ::ffff:127.0.0.0/104.
bool IsLoopback(const SocketAddress& a);
// The policy: every destination when not loopback-only, else loopback only.
bool DestinationAllowed(const SocketAddress& a);

}  // namespace itarnvale::sdk
