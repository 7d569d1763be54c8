// The device library's active-upload service: StartUpLoad, SetUpLoadProc and
// StopUpLoad of tarnvale.h.
//
// DESIGN. One service thread (a std::jthread) owns the listening socket and
// every terminal connection; it waits in poll() on all of them and on a
// wake pipe, reads frames with the length-driven FrameReader and calls the
// registered callbacks one at a time, with no lock held. Only after a
// callback has returned does it answer the terminal, so:
//   - a login's reply carries the heartbeat the callback left in the
//     library's variable;
//   - a batch of records is acknowledged (status 0, the terminal deletes
//     it) only after the record callback has returned; when the service is
//     being stopped meanwhile, the batch is not acknowledged and the
//     terminal sends it again later.
// Callbacks registered while the service runs take effect from the next
// message. A request that does not decode is answered with status 12 and
// never reaches a callback; a frame that breaks the stream's framing closes
// that terminal's connection.
//
// Thread-safety: the three exported functions are safe for concurrent use.
// StopUpLoad from inside a callback stops the service when the callback
// returns, and the message the callback was called for is not answered (a
// batch is not acknowledged); it never waits, even while a StopUpLoad on
// another thread waits for that callback (the thread is joined by that
// StopUpLoad, the next StartUpLoad or at unload).
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "DeviceProtocol.h"
#include "Net.h"
#include "PushProtocol.h"
#include "Status.h"
#include "UniqueFd.h"
#include "tarnvale.h"

namespace itarnvale::sdk {

namespace {

constexpr size_t kMaxTerminals = 4096;

struct Procs {
  TUploadLoginProc login = nullptr;
  TUploadStateProc state = nullptr;
  TUploadRecordProc record = nullptr;
};

class UploadService;
// The service whose thread this is (callbacks run on it).
thread_local UploadService* t_serving = nullptr;

class UploadService {
 public:
  static UploadService& Instance() {
    static UploadService service;
    return service;
  }

  int32_t Start(int32_t port) {
    std::lock_guard lock(mu_);
    if (port < 1 || port > 65535) return 0;
    StopLocked();
    auto address = ParseAddress(LoopbackOnly() ? "127.0.0.1" : "0.0.0.0", port);
    if (!address) return 0;
    UniqueFd fd(socket(address->family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (fd.get() < 0) return 0;
    int one = 1;
    setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(fd.get(), address->get(), address->length) != 0 || listen(fd.get(), 128) != 0) return 0;
    int pipe_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC | O_NONBLOCK) != 0) return 0;
    wake_read_.reset(pipe_fds[0]);
    wake_write_.reset(pipe_fds[1]);
    thread_ = std::jthread([this, listener = std::move(fd)](std::stop_token stop) mutable {
      Run(stop, std::move(listener));
    });
    return 1;
  }

  void SetProcs(const Procs& p) {
    std::lock_guard lock(procs_mu_);
    procs_ = p;
  }

  void Stop() {
    // From inside a callback: the service ends when the callback returns,
    // and the message it was called for is not answered. Never waits for
    // mu_ here: a Stop on another thread may hold it while joining this
    // very thread.
    if (t_serving == this) {
      thread_.request_stop();
      Wake();
      return;
    }
    std::lock_guard lock(mu_);
    StopLocked();
  }

  ~UploadService() { Stop(); }

 private:
  struct Terminal {
    UniqueFd fd;
    FrameReader reader;
    std::string peer;
    uint16_t peer_port = 0;
  };

  void Wake() {
    if (wake_write_.get() >= 0) {
      char b = 1;
      [[maybe_unused]] ssize_t n = write(wake_write_.get(), &b, 1);
    }
  }

  // REQUIRES: mu_ held.
  void StopLocked() {
    if (!thread_.joinable()) return;
    thread_.request_stop();
    Wake();
    if (thread_.get_id() == std::this_thread::get_id()) return;  // from a callback: ends after it
    thread_.join();
    wake_read_.reset();
    wake_write_.reset();
  }

  Procs CurrentProcs() {
    std::lock_guard lock(procs_mu_);
    return procs_;
  }

  void Run(std::stop_token stop, UniqueFd listener) {
    t_serving = this;
    std::map<int, Terminal> terminals;
    while (!stop.stop_requested()) {
      std::vector<pollfd> fds;
      fds.push_back({listener.get(), POLLIN, 0});
      fds.push_back({wake_read_.get(), POLLIN, 0});
      for (auto& [fd, t] : terminals) fds.push_back({fd, POLLIN, 0});
      if (poll(fds.data(), fds.size(), 1000) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (stop.stop_requested()) break;
      if (fds[0].revents & POLLIN) Accept(listener.get(), terminals);
      for (size_t i = 2; i < fds.size(); ++i) {
        if (fds[i].revents == 0) continue;
        auto it = terminals.find(fds[i].fd);
        if (it == terminals.end()) continue;
        if (!Serve(it->second, stop)) terminals.erase(it);
        if (stop.stop_requested()) break;
      }
    }
  }

  void Accept(int listener, std::map<int, Terminal>& terminals) {
    for (;;) {
      sockaddr_storage peer{};
      socklen_t len = sizeof peer;
      int fd = accept4(listener, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
      if (fd < 0) return;
      Terminal t;
      t.fd.reset(fd);
      if (terminals.size() >= kMaxTerminals) continue;  // closed at once
      if (auto a = SocketAddress::FromSockaddr(reinterpret_cast<sockaddr*>(&peer), len)) {
        std::string text = a->ToString();
        t.peer = text.substr(0, text.rfind(':'));
        if (t.peer.size() > 2 && t.peer.front() == '[') t.peer = t.peer.substr(1, t.peer.size() - 2);
        t.peer_port = a->port();
      }
      terminals.emplace(fd, std::move(t));
    }
  }

  // Reads what is there and answers every whole request. False when the
  // connection is to be closed.
  bool Serve(Terminal& t, const std::stop_token& stop) {
    std::array<uint8_t, 16384> buf;
    ssize_t n = recv(t.fd.get(), buf.data(), buf.size(), MSG_DONTWAIT);
    if (n == 0) return false;
    if (n < 0) return errno == EAGAIN || errno == EINTR;
    t.reader.Feed(ConstBytes(buf.data(), static_cast<size_t>(n)));
    while (auto frame = t.reader.Next()) {
      if (frame->reply) continue;  // only terminals' requests are served
      std::optional<Frame> reply = Handle(t, *frame, stop);
      if (!reply) return false;
      std::vector<uint8_t> bytes = EncodeFrame(*reply);
      if (!SendAll(t.fd.get(), bytes)) return false;
    }
    return t.reader.error() == FrameError::kNone;
  }

  static bool SendAll(int fd, const std::vector<uint8_t>& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
      ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN) {
          pollfd p{fd, POLLOUT, 0};
          if (poll(&p, 1, 5000) <= 0) return false;
          continue;
        }
        return false;
      }
      sent += static_cast<size_t>(n);
    }
    return true;
  }

  // The reply to one request; nullopt closes the connection (the service
  // stopped while a batch was being handed over).
  std::optional<Frame> Handle(Terminal& t, const Frame& req, const std::stop_token& stop) {
    Frame reply;
    reply.sequence = req.sequence;
    reply.device = req.device;
    reply.function = req.function;
    reply.reply = true;
    const push::Request r = push::DecodeRequest(req.function, req.payload);
    switch (r.error) {
      case push::RequestError::kNone: break;
      case push::RequestError::kUnknownFunction:
        reply.status = status::kNotSupported;
        return reply;
      case push::RequestError::kShortHead:
      case push::RequestError::kBadLength:
      case push::RequestError::kBadCount:
        reply.status = status::kBadArgument;
        return reply;
    }
    const push::Head& head = r.head;
    char serial[push::kSerialSize] = {};
    std::memcpy(serial, head.serial.data(), std::min(head.serial.size(), push::kSerialSize - 1));
    const Procs procs = CurrentProcs();
    switch (req.function) {
      case push::kLogin: {
        int32_t heartbeat = head.third;
        if (procs.login != nullptr) procs.login(req.device, serial, t.peer.c_str(), head.second, &heartbeat);
        reply.payload.assign(4, 0);
        EncodeInt32(reply.payload, 0, heartbeat);
        return reply;
      }
      case push::kState:
        if (procs.state != nullptr) procs.state(req.device, serial, head.second, head.third);
        return reply;
      case push::kRecords: {
        // The callback gets the whole 16-record buffer, zero past the
        // valid records.
        std::vector<uint8_t> batch(push::kMaxRecords * push::kRecordSize, 0);
        std::copy(r.records.begin(), r.records.end(), batch.begin());
        if (procs.record == nullptr) {
          reply.status = status::kNotSupported;  // nobody takes records: the terminal keeps them
          return reply;
        }
        procs.record(req.device, serial, head.second, head.third, batch.data(), 0);
        if (stop.stop_requested()) return std::nullopt;
        return reply;
      }
      default:
        reply.status = status::kNotSupported;
        return reply;
    }
  }

  std::mutex mu_;  // Start and Stop
  std::mutex procs_mu_;
  Procs procs_;
  UniqueFd wake_read_, wake_write_;
  std::jthread thread_;
};

}  // namespace

int32_t UploadStart(int32_t port) { return UploadService::Instance().Start(port); }
int32_t UploadSetProcs(TUploadLoginProc login, TUploadStateProc state, TUploadRecordProc record) {
  UploadService::Instance().SetProcs({login, state, record});
  return status::kOK;
}
int32_t UploadStop() {
  UploadService::Instance().Stop();
  return status::kOK;
}

}  // namespace itarnvale::sdk
