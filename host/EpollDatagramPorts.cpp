// The upload terminals' sockets on Linux: one level-triggered epoll set for
// all of them, itself waited on through the loop as one descriptor.
//
// Asio registers every socket it opens with its own reactor, so a socket it
// owned would still cost a reactor event per datagram: these sockets are
// plain descriptors, owned here.
#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string>
#include <vector>

#include "DatagramPorts.h"
#include "Log.h"

namespace itarnvale {

namespace {

namespace asio = boost::asio;
using asio::ip::udp;

// Rounds of the set handed over in one go before the loop's other work (the
// timer, commits) gets its turn; each round is at most kEventsPerRound
// sockets.
constexpr int kRoundsPerTurn = 16;
constexpr int kEventsPerRound = 256;

boost::system::error_code LastError() {
  return boost::system::error_code(errno, boost::system::system_category());
}

class EpollDatagramPorts final : public DatagramPorts {
 public:
  // REQUIRES: set is an epoll descriptor; it is owned from here on.
  EpollDatagramPorts(asio::io_context& io, int set) : io_(io), set_(io) { set_.assign(set); }

  ~EpollDatagramPorts() override {
    for (int fd : fds_)
      if (fd >= 0) ::close(fd);
  }

  boost::system::error_code Open(size_t slot, const asio::ip::address& ip, std::span<const uint16_t> ports,
                                 uint16_t* bound) override {
    if (slot >= fds_.size()) fds_.resize(slot + 1, -1);
    Close(slot);
    const int fd = ::socket(ip.is_v6() ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return LastError();
    boost::system::error_code ec = asio::error::invalid_argument;  // no port to try
    for (uint16_t port : ports) {
      const udp::endpoint at(ip, port);
      if (::bind(fd, at.data(), static_cast<socklen_t>(at.size())) == 0) {
        ec.clear();
        break;
      }
      ec = LastError();
    }
    udp::endpoint local;
    socklen_t len = static_cast<socklen_t>(local.capacity());
    if (!ec && ::getsockname(fd, local.data(), &len) != 0) ec = LastError();
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = slot;
    if (!ec && ::epoll_ctl(set_.native_handle(), EPOLL_CTL_ADD, fd, &ev) != 0) ec = LastError();
    if (ec) {
      ::close(fd);
      return ec;
    }
    local.resize(len);
    *bound = local.port();
    fds_[slot] = fd;
    return {};
  }

  bool IsOpen(size_t slot) const override { return slot < fds_.size() && fds_[slot] >= 0; }

  void Close(size_t slot) override {
    if (!IsOpen(slot)) return;
    ::epoll_ctl(set_.native_handle(), EPOLL_CTL_DEL, fds_[slot], nullptr);
    ::close(fds_[slot]);
    fds_[slot] = -1;
  }

  size_t Receive(size_t slot, std::span<uint8_t> buffer, udp::endpoint* from,
                 boost::system::error_code& ec) override {
    if (!IsOpen(slot)) {
      ec = asio::error::bad_descriptor;
      return 0;
    }
    socklen_t len = static_cast<socklen_t>(from->capacity());
    const ssize_t n = ::recvfrom(fds_[slot], buffer.data(), buffer.size(), 0, from->data(), &len);
    if (n < 0) {
      ec = LastError();  // EAGAIN is Asio's would_block
      return 0;
    }
    from->resize(len);
    ec.clear();
    return static_cast<size_t>(n);
  }

  void Send(size_t slot, const udp::endpoint& to, std::span<const uint8_t> bytes,
            boost::system::error_code& ec) override {
    if (!IsOpen(slot)) {
      ec = asio::error::bad_descriptor;
      return;
    }
    if (::sendto(fds_[slot], bytes.data(), bytes.size(), 0, to.data(), static_cast<socklen_t>(to.size())) < 0)
      ec = LastError();
    else
      ec.clear();
  }

  void Watch(Readable readable) override {
    readable_ = std::move(readable);
    Arm();
  }

  // Level-triggered: a socket with more datagrams comes again in the next
  // round, so one read per hand-over serves every terminal in turn.
  int ReadsPerWake() const override { return 1; }

 private:
  // The set becomes readable when one of its sockets does (the loop's
  // reactor sees the set's descriptor, never the sockets).
  void Arm() {
    set_.async_wait(asio::posix::stream_descriptor::wait_read, [this](const boost::system::error_code& ec) {
      if (!ec) Drain();
    });
  }

  // Hands over the ready sockets until none is ready, then waits again: the
  // set's readiness is only signalled anew once it has been empty. After
  // kRoundsPerTurn rounds the rest waits behind the loop's other work.
  void Drain() {
    for (int round = 0; round < kRoundsPerTurn; ++round) {
      const int n = ::epoll_wait(set_.native_handle(), events_.data(), kEventsPerRound, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        Arm();
        return;
      }
      for (int k = 0; k < n; ++k) {
        const auto slot = static_cast<size_t>(events_[static_cast<size_t>(k)].data.u64);
        // An earlier hand-over may have closed it; what it leaves comes
        // again in the next round.
        if (IsOpen(slot)) readable_(slot);
      }
    }
    asio::post(io_, [this] { Drain(); });
  }

  asio::io_context& io_;
  asio::posix::stream_descriptor set_;
  std::vector<int> fds_;  // per slot; -1: closed
  Readable readable_;
  std::array<epoll_event, kEventsPerRound> events_{};
};

}  // namespace

std::unique_ptr<DatagramPorts> MakeDatagramPorts(asio::io_context& io) {
  const int set = ::epoll_create1(EPOLL_CLOEXEC);
  if (set < 0) {
    LogWarning("upload manager: no epoll set (" + LastError().message() + "); one wait per socket instead");
    return MakePortableDatagramPorts(io);
  }
  return std::make_unique<EpollDatagramPorts>(io, set);
}

}  // namespace itarnvale
