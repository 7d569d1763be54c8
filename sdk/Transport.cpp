#include "Transport.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

#include "Status.h"

namespace itarnvale::sdk {

namespace {

int MillisUntil(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  if (left.count() <= 0) return 0;
  if (left.count() > 60'000) return 60'000;
  // Round up so a wait never ends just before the deadline.
  return static_cast<int>(left.count()) + 1;
}

// Waits for `events` on fd. 1 ready, 0 time-out, -1 error or hang-up.
int WaitFor(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    int rc = ::poll(&p, 1, MillisUntil(deadline));
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) return -1;
    if (rc == 0) return Clock::now() >= deadline ? 0 : WaitFor(fd, events, deadline);
    if (p.revents & events) return 1;
    return -1;  // POLLERR, POLLHUP, POLLNVAL without data
  }
}

bool SetNonBlocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

bool SetBlocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0;
}

// Receives on a blocking socket, the wait bounded by the socket's receive
// time-out: one system call per reply instead of a poll and a read. The
// time-out is set again only when the one set last would wait past the
// deadline (by more than the millisecond a poll rounds up), so a run of
// exchanges with the same time-out sets it once. Writes on such a socket
// pass MSG_DONTWAIT and wait in poll as before.
class SocketReceiver {
 public:
  // Bytes received (0: the peer closed a stream), or -1 with errno; EAGAIN
  // when nothing arrived before the deadline.
  ssize_t Receive(int fd, void* buf, size_t len, Clock::time_point deadline) {
    for (;;) {
      int ms = MillisUntil(deadline);
      if (ms == 0) return ::recv(fd, buf, len, MSG_DONTWAIT);  // what is there now
      if (armed_ms_ == 0 || armed_ms_ > ms) {
        timeval tv{ms / 1000, (ms % 1000) * 1000};
        if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return -1;
        armed_ms_ = ms;
      }
      ssize_t n = ::recv(fd, buf, len, 0);
      // EAGAIN: the time-out ran out; the deadline decides whether to wait on.
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
      return n;
    }
  }

 private:
  int armed_ms_ = 0;  // the receive time-out set last; 0: none (waits forever)
};

class StreamTransport final : public Transport {
 public:
  // `blocking_socket`: fd is a socket in blocking mode (see SocketReceiver);
  // otherwise fd is non-blocking and waits are polls.
  StreamTransport(UniqueFd fd, bool blocking_socket)
      : fd_(std::move(fd)), blocking_socket_(blocking_socket) {}

  int32_t Send(ConstBytes frame, Clock::time_point deadline) override {
    if (broken_) return status::kWriteError;
    size_t done = 0;
    while (done < frame.size()) {
      ssize_t n = blocking_socket_
                      ? ::send(fd_.get(), frame.data() + done, frame.size() - done, MSG_DONTWAIT)
                      : ::write(fd_.get(), frame.data() + done, frame.size() - done);
      if (n > 0) {
        done += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        int w = WaitFor(fd_.get(), POLLOUT, deadline);
        if (w == 1) continue;
        broken_ = true;  // a partial frame is on the stream
        return w == 0 ? status::kTimeout : status::kWriteError;
      }
      broken_ = true;
      return status::kWriteError;
    }
    return status::kOK;
  }

  int32_t Receive(Frame* out, Clock::time_point deadline) override {
    for (;;) {
      if (broken_) return status::kReadError;
      if (auto f = reader_.Next()) {
        *out = std::move(*f);
        return status::kOK;
      }
      if (reader_.error() != FrameError::kNone) {
        broken_ = true;
        return status::kCheckError;
      }
      // Whatever has arrived, up to the buffer: a reply usually comes whole
      // in one read. Bytes beyond the frame stay in the reader for the next
      // call.
      uint8_t buf[4096];
      ssize_t n = 0;
      if (blocking_socket_) {
        n = receiver_.Receive(fd_.get(), buf, sizeof buf, deadline);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return status::kTimeout;
      } else {
        int w = WaitFor(fd_.get(), POLLIN, deadline);
        if (w == 0) return status::kTimeout;
        if (w < 0) {
          broken_ = true;
          return status::kReadError;
        }
        n = ::read(fd_.get(), buf, sizeof buf);
      }
      if (n > 0) {
        reader_.Feed(ConstBytes(buf, static_cast<size_t>(n)));
        continue;
      }
      if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
      broken_ = true;  // end of stream or error
      return status::kReadError;
    }
  }

  bool Reliable() const override { return true; }

 private:
  UniqueFd fd_;
  const bool blocking_socket_;
  SocketReceiver receiver_;
  FrameReader reader_;
  bool broken_ = false;
};

// Over a connected datagram socket in blocking mode (see SocketReceiver).
class DatagramTransport final : public Transport {
 public:
  explicit DatagramTransport(UniqueFd fd) : fd_(std::move(fd)) {}

  int32_t Send(ConstBytes frame, Clock::time_point deadline) override {
    if (frame.size() > frame_layout::kMaxDatagram) return status::kWriteError;
    for (;;) {
      ssize_t n = ::send(fd_.get(), frame.data(), frame.size(), MSG_DONTWAIT);
      if (n == static_cast<ssize_t>(frame.size())) return status::kOK;
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        int w = WaitFor(fd_.get(), POLLOUT, deadline);
        if (w == 1) continue;
        return w == 0 ? status::kTimeout : status::kWriteError;
      }
      // ECONNREFUSED from an earlier datagram's ICMP error: the frame may be
      // retried; report it as not delivered.
      if (n < 0 && errno == ECONNREFUSED) return status::kTimeout;
      return status::kWriteError;
    }
  }

  int32_t Receive(Frame* out, Clock::time_point deadline) override {
    std::vector<uint8_t>& buf = buf_;
    if (buf.empty()) buf.resize(frame_layout::kMaxDatagram + 1);
    for (;;) {
      ssize_t n = receiver_.Receive(fd_.get(), buf.data(), buf.size(), deadline);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return status::kTimeout;
      if (n < 0 && errno == ECONNREFUSED) {
        // Nobody listens at the terminal's port: wait out the deadline the
        // way a lost datagram would, so retries behave the same.
        if (Clock::now() >= deadline) return status::kTimeout;
        continue;
      }
      if (n < 0) return status::kReadError;
      Decoded d = DecodeFrame(ConstBytes(buf.data(), static_cast<size_t>(n)));
      if (d.error != FrameError::kNone) continue;  // not a frame: dropped
      *out = std::move(d.frame);
      return status::kOK;
    }
  }

  bool Reliable() const override { return false; }

 private:
  UniqueFd fd_;
  SocketReceiver receiver_;
  std::vector<uint8_t> buf_;  // one datagram; allocated once
};

speed_t BaudConstant(int32_t baud) {
  switch (baud) {
    case 1200: return B1200;
    case 2400: return B2400;
    case 4800: return B4800;
    case 9600: return B9600;
    case 19200: return B19200;
    case 38400: return B38400;
    case 57600: return B57600;
    case 115200: return B115200;
    case 230400: return B230400;
    default: return 0;
  }
}

}  // namespace

std::unique_ptr<Transport> MakeStreamTransport(UniqueFd fd) {
  return std::make_unique<StreamTransport>(std::move(fd), false);
}

std::unique_ptr<Transport> OpenTcp(const SocketAddress& to, Clock::time_point deadline,
                                   int32_t* st) {
  *st = status::kConnectFailed;
  if (!DestinationAllowed(to)) return nullptr;
  UniqueFd fd(::socket(to.family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return nullptr;
  int rc = ::connect(fd.get(), to.get(), to.length);
  if (rc != 0 && errno != EINPROGRESS) return nullptr;
  if (rc != 0) {
    if (WaitFor(fd.get(), POLLOUT, deadline) != 1) return nullptr;
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) return nullptr;
  }
  if (!SetBlocking(fd.get())) return nullptr;
  *st = status::kOK;
  return std::make_unique<StreamTransport>(std::move(fd), true);
}

std::unique_ptr<Transport> OpenUdp(const SocketAddress& to, int32_t* st) {
  *st = status::kConnectFailed;
  if (!DestinationAllowed(to)) return nullptr;
  UniqueFd fd(::socket(to.family(), SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return nullptr;
  if (::connect(fd.get(), to.get(), to.length) != 0) return nullptr;
  *st = status::kOK;
  return std::make_unique<DatagramTransport>(std::move(fd));
}

std::unique_ptr<Transport> OpenSerial(const std::string& path, int32_t baud, int32_t* st) {
  *st = status::kPortOpen;
  speed_t speed = BaudConstant(baud);
  if (speed == 0 || path.empty()) return nullptr;
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return nullptr;
  termios tio{};
  if (::tcgetattr(fd.get(), &tio) != 0) return nullptr;
  ::cfmakeraw(&tio);
  tio.c_cflag |= CLOCAL | CREAD;
  tio.c_cc[VMIN] = 0;
  tio.c_cc[VTIME] = 0;
  if (::cfsetispeed(&tio, speed) != 0 || ::cfsetospeed(&tio, speed) != 0) return nullptr;
  if (::tcsetattr(fd.get(), TCSANOW, &tio) != 0) return nullptr;
  ::tcflush(fd.get(), TCIOFLUSH);
  *st = status::kOK;
  return MakeStreamTransport(std::move(fd));
}

std::unique_ptr<Transport> OpenCharDevice(const std::string& path, int32_t* st) {
  *st = status::kPortOpen;
  if (path.empty()) return nullptr;
  // Non-blocking from the open on, so a FIFO or a device without a reader
  // cannot hold the caller before the character-device check below.
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return nullptr;
  // Only a character device is a terminal's line: a regular file, a FIFO or
  // a socket named as the USB path is refused before a byte is written.
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0 || !S_ISCHR(info.st_mode)) return nullptr;
  if (!SetNonBlocking(fd.get())) return nullptr;
  // A terminal device (a USB serial adapter) is switched to raw bytes.
  termios tio{};
  if (::tcgetattr(fd.get(), &tio) == 0) {
    ::cfmakeraw(&tio);
    ::tcsetattr(fd.get(), TCSANOW, &tio);
    // Bytes left over from an earlier connection are not this one's replies.
    ::tcflush(fd.get(), TCIOFLUSH);
  }
  *st = status::kOK;
  return MakeStreamTransport(std::move(fd));
}

int32_t Exchange(Transport& t, const Frame& request, std::chrono::milliseconds timeout, int tries,
                 Frame* reply) {
  std::vector<uint8_t> bytes = EncodeFrame(request);
  if (t.Reliable() || tries < 1) tries = 1;
  int32_t st = status::kTimeout;
  for (int attempt = 0; attempt < tries; ++attempt) {
    Clock::time_point deadline = Clock::now() + timeout;
    st = t.Send(bytes, deadline);
    if (st == status::kTimeout) continue;
    if (st != status::kOK) return st;
    for (;;) {
      st = t.Receive(reply, deadline);
      if (st != status::kOK) break;
      if (reply->reply && reply->sequence == request.sequence &&
          reply->device == request.device && reply->function == request.function)
        return status::kOK;
      // A late reply to an earlier request, or a stranger's frame: skipped.
    }
    if (st != status::kTimeout) return st;
  }
  return st;
}

}  // namespace itarnvale::sdk
