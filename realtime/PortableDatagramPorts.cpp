#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>

#include <vector>

#include "DatagramPorts.h"

namespace itarnvale {

namespace {

namespace asio = boost::asio;
using asio::ip::udp;

// Datagrams read from one socket per wait before the loop serves the others.
constexpr int kPortableReadsPerWake = 32;

class PortableDatagramPorts final : public DatagramPorts {
 public:
  explicit PortableDatagramPorts(asio::io_context& io) : io_(io) {}

  boost::system::error_code Open(size_t slot, const asio::ip::address& ip, std::span<const uint16_t> ports,
                                 uint16_t* bound) override {
    if (slot >= sockets_.size()) sockets_.resize(slot + 1);
    auto sock = std::make_unique<udp::socket>(io_);
    boost::system::error_code ec;
    sock->open(ip.is_v6() ? udp::v6() : udp::v4(), ec);
    if (ec) return ec;
    sock->non_blocking(true, ec);
    if (ec) return ec;
    for (uint16_t port : ports) {
      sock->bind(udp::endpoint(ip, port), ec);
      if (!ec) break;
    }
    if (ec) return ec;
    *bound = sock->local_endpoint(ec).port();
    if (ec) return ec;
    sockets_[slot] = std::move(sock);
    if (readable_) Arm(slot);
    return {};
  }

  bool IsOpen(size_t slot) const override { return slot < sockets_.size() && sockets_[slot] != nullptr; }

  void Close(size_t slot) override {
    if (!IsOpen(slot)) return;
    boost::system::error_code ec;
    sockets_[slot]->close(ec);  // a wait still pending ends with an error
    sockets_[slot].reset();
  }

  size_t Receive(size_t slot, std::span<uint8_t> buffer, udp::endpoint* from,
                 boost::system::error_code& ec) override {
    if (!IsOpen(slot)) {
      ec = asio::error::bad_descriptor;
      return 0;
    }
    return sockets_[slot]->receive_from(asio::buffer(buffer.data(), buffer.size()), *from, 0, ec);
  }

  void Send(size_t slot, const udp::endpoint& to, std::span<const uint8_t> bytes,
            boost::system::error_code& ec) override {
    if (!IsOpen(slot)) {
      ec = asio::error::bad_descriptor;
      return;
    }
    sockets_[slot]->send_to(asio::buffer(bytes.data(), bytes.size()), to, 0, ec);
  }

  void Watch(Readable readable) override {
    readable_ = std::move(readable);
    for (size_t i = 0; i < sockets_.size(); ++i)
      if (sockets_[i]) Arm(i);
  }

  int ReadsPerWake() const override { return kPortableReadsPerWake; }

 private:
  void Arm(size_t slot) {
    sockets_[slot]->async_wait(udp::socket::wait_read, [this, slot](const boost::system::error_code& ec) {
      if (!ec) HandOver(slot);  // else closed or cancelled
    });
  }

  // A socket whose reads ran out before it ran dry is handed over again
  // after the loop's other work rather than left to its next readiness
  // event.
  void HandOver(size_t slot) {
    if (!IsOpen(slot)) return;
    const bool dry = readable_(slot);
    if (!IsOpen(slot)) return;  // the handler closed it
    if (dry) Arm(slot);
    else asio::post(io_, [this, slot] { HandOver(slot); });
  }

  asio::io_context& io_;
  std::vector<std::unique_ptr<udp::socket>> sockets_;
  Readable readable_;
};

}  // namespace

std::unique_ptr<DatagramPorts> MakePortableDatagramPorts(asio::io_context& io) {
  return std::make_unique<PortableDatagramPorts>(io);
}

#if !defined(ITARNVALE_EPOLL_DATAGRAM_PORTS)
// No readiness set of the platform's is built in: the portable sockets.
std::unique_ptr<DatagramPorts> MakeDatagramPorts(asio::io_context& io) { return MakePortableDatagramPorts(io); }
#endif

}  // namespace itarnvale
