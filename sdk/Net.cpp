/*
 * Converts between numeric "host:port" text, raw sockaddr data and a SocketAddress that keeps
 * either an IPv4 or IPv6 address in one sockaddr_storage, and applies a loopback-only policy read
 * from the environment. ParseHostPort splits the text and reads the port digits, then ParseAddress
 * tries IPv4 and then IPv6. port and ToString pick the structure from the stored family.
 * DestinationAllowed combines LoopbackOnly with IsLoopback.
 */
#include "Net.h"

#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>

namespace itarnvale::sdk {

uint16_t SocketAddress::port() const {
  if (family() == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&storage)->sin_port);
  if (family() == AF_INET6)
    return ntohs(reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_port);
  return 0;
}

std::string SocketAddress::ToString() const {
  char text[INET6_ADDRSTRLEN] = {};
  if (family() == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&storage)->sin_addr, text,
              sizeof text);
    return std::string(text) + ":" + std::to_string(port());
  }
  if (family() == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_addr, text,
              sizeof text);
    return "[" + std::string(text) + "]:" + std::to_string(port());
  }
  return "?";
}

std::optional<SocketAddress> SocketAddress::FromSockaddr(const sockaddr* sa, socklen_t len) {
  // The length check keeps the memcpy within the storage.
  if (sa == nullptr || len > sizeof(sockaddr_storage)) return std::nullopt;
  if (sa->sa_family != AF_INET && sa->sa_family != AF_INET6) return std::nullopt;
  SocketAddress a;
  std::memcpy(&a.storage, sa, len);
  a.length = len;
  return a;
}

std::optional<SocketAddress> ParseAddress(std::string_view host, int port) {
  // A host of INET6_ADDRSTRLEN characters or more cannot be a numeric address, so it is refused
  // before copying.
  if (port < 0 || port > 65535 || host.empty() || host.size() >= INET6_ADDRSTRLEN)
    return std::nullopt;
  std::string h(host);
  SocketAddress a;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&a.storage);
  if (inet_pton(AF_INET, h.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(port));
    a.length = sizeof(sockaddr_in);
    return a;
  }
  // Starts the IPv6 attempt from zeroed storage, so nothing from the IPv4 attempt remains.
  a = SocketAddress{};
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&a.storage);
  if (inet_pton(AF_INET6, h.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(port));
    a.length = sizeof(sockaddr_in6);
    return a;
  }
  return std::nullopt;
}

std::optional<SocketAddress> ParseHostPort(std::string_view text) {
  std::string_view host;
  std::string_view port;
  if (!text.empty() && text.front() == '[') {
    size_t close = text.find(']');
    // The "]" must be followed directly by ":". For "[::1]:4001", close is 4, host is "::1" and
    // port is "4001".
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
      return std::nullopt;
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  // At most five digits keeps p at or below 99999 with no overflow. ParseAddress then rejects
  // anything above 65535.
  if (port.empty() || port.size() > 5) return std::nullopt;
  int p = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return std::nullopt;
    p = p * 10 + (c - '0');
  }
  return ParseAddress(host, p);
}

bool LoopbackOnly() {
  const char* v = std::getenv("ITARNVALE_LOOPBACK_ONLY");
  return v != nullptr && std::strcmp(v, "1") == 0;
}

bool IsLoopback(const SocketAddress& a) {
  if (a.family() == AF_INET) {
    uint32_t ip = ntohl(reinterpret_cast<const sockaddr_in*>(&a.storage)->sin_addr.s_addr);
    return (ip >> 24) == 127;
  }
  if (a.family() == AF_INET6) {
    const in6_addr& ip = reinterpret_cast<const sockaddr_in6*>(&a.storage)->sin6_addr;
    if (IN6_IS_ADDR_LOOPBACK(&ip)) return true;
    // Byte 12 is the first octet of the embedded IPv4 address.
    if (IN6_IS_ADDR_V4MAPPED(&ip)) return ip.s6_addr[12] == 127;
  }
  return false;
}

bool DestinationAllowed(const SocketAddress& a) { return !LoopbackOnly() || IsLoopback(a); }

}  // namespace itarnvale::sdk
