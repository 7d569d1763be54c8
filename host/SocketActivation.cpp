/*
 * Implements ActivationRelay. AdoptPassedSocket checks systemd's environment and assigns
 * descriptor 3 to the acceptor in Impl. Each accepted client gets a Pipe, which connects to the
 * endpoint socket and then runs two Carry loops, one for each direction, each with its own buffer.
 * Lifetimes rest on shared_ptr: every pending handler captures its Pipe or Impl, keeping it alive.
 * Impl keeps only weak_ptrs to its pipes, so finished ones go away while Stop can still close the
 * live ones.
 */
#include "SocketActivation.h"

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/write.hpp>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <list>
#include <string>

#include "Log.h"

namespace itarnvale {

namespace asio = boost::asio;
using local = asio::local::stream_protocol;

namespace {

// One relayed connection: the client's socket and the socket to the
// endpoint, each direction read and written in turn. Either side's end or
// error closes both.
class Pipe : public std::enable_shared_from_this<Pipe> {
 public:
  Pipe(local::socket client, asio::io_context& io) : client_(std::move(client)), endpoint_(io) {}

  void Start(const std::filesystem::path& endpoint_socket) {
    auto self = shared_from_this();
    endpoint_.async_connect(local::endpoint(endpoint_socket.string()), [self](const boost::system::error_code& ec) {
      // When the endpoint cannot be reached, the client's socket is closed too.
      if (ec) return self->Close();
      // The two loops run at once, so each needs its own buffer: up_ carries client to endpoint
      // and down_ carries endpoint to client.
      self->Carry(self->client_, self->endpoint_, self->up_);
      self->Carry(self->endpoint_, self->client_, self->down_);
    });
  }

  void Close() {
    boost::system::error_code ignored;
    client_.close(ignored);
    endpoint_.close(ignored);
  }

 private:
  using Buffer = std::array<char, 16384>;

  void Carry(local::socket& from, local::socket& to, Buffer& buf) {
    auto self = shared_from_this();
    // Capturing `self` keeps the Pipe alive, so the references to its members stay valid in the
    // handlers.
    from.async_read_some(asio::buffer(buf), [self, &from, &to, &buf](const boost::system::error_code& ec, size_t n) {
      // End of stream arrives as an error too. Closing both sockets makes the other direction's
      // pending operation fail, which ends that loop.
      if (ec) return self->Close();
      // The whole chunk is written before the next read, so `buf` is never overwritten while a
      // write is pending.
      asio::async_write(to, asio::buffer(buf.data(), n), [self, &from, &to, &buf](const boost::system::error_code& wec, size_t) {
        if (wec) return self->Close();
        self->Carry(from, to, buf);
      });
    });
  }

  local::socket client_;
  local::socket endpoint_;
  Buffer up_{};
  Buffer down_{};
};

}  // namespace

struct ActivationRelay::Impl : std::enable_shared_from_this<ActivationRelay::Impl> {
  Impl(Apartment& a, std::filesystem::path p) : apartment(a), endpoint_socket(std::move(p)), acceptor(a.context()) {}

  void Accept() {
    auto self = shared_from_this();
    acceptor.async_accept([self](const boost::system::error_code& ec, local::socket socket) {
      if (ec) return;  // closed by Stop
      auto pipe = std::make_shared<Pipe>(std::move(socket), self->apartment.context());
      self->pipes.push_back(pipe);
      // Expired entries are pruned at each accept, so the list does not grow with finished
      // connections.
      self->pipes.remove_if([](const std::weak_ptr<Pipe>& w) { return w.expired(); });
      pipe->Start(self->endpoint_socket);
      self->Accept();
    });
  }

  Apartment& apartment;
  std::filesystem::path endpoint_socket;
  local::acceptor acceptor;
  std::list<std::weak_ptr<Pipe>> pipes;
};

ActivationRelay::ActivationRelay(Apartment& apartment, std::filesystem::path endpoint_socket)
    : impl_(std::make_shared<Impl>(apartment, std::move(endpoint_socket))) {}

ActivationRelay::~ActivationRelay() { Stop(); }

bool ActivationRelay::AdoptPassedSocket() {
  const char* pid = std::getenv("LISTEN_PID");
  const char* fds = std::getenv("LISTEN_FDS");
  // The pid must match this process and at least one descriptor must be passed.
  bool mine = pid != nullptr && fds != nullptr && std::atol(pid) == static_cast<long>(getpid()) && std::atoi(fds) >= 1;
  // The variables are cleared even when they are not for this process, so no child process sees
  // them.
  unsetenv("LISTEN_PID");
  unsetenv("LISTEN_FDS");
  unsetenv("LISTEN_FDNAMES");
  if (!mine) return false;
  constexpr int kFirstPassedFd = 3;
  int type = 0;
  socklen_t len = sizeof type;
  // Only the first passed descriptor is used, and it must be a stream socket.
  if (getsockopt(kFirstPassedFd, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_STREAM) {
    LogError("the passed activation socket is not a stream socket");
    return false;
  }
  // FD_CLOEXEC keeps the listening socket from passing across an exec.
  fcntl(kFirstPassedFd, F_SETFD, FD_CLOEXEC);
  boost::system::error_code ec;
  impl_->acceptor.assign(local(), kFirstPassedFd, ec);
  if (ec) {
    LogError("cannot take the activation socket: " + ec.message());
    return false;
  }
  impl_->Accept();
  return true;
}

// The destructor calls this again; a second call finds the acceptor closed and the list empty.
void ActivationRelay::Stop() {
  boost::system::error_code ignored;
  impl_->acceptor.close(ignored);
  for (auto& w : impl_->pipes)
    if (auto p = w.lock()) p->Close();
  impl_->pipes.clear();
}

}  // namespace itarnvale
