// Channels to a terminal behind one small interface.
//
// TCP, serial lines and USB character devices are byte streams read through
// the length-driven FrameReader; UDP carries one frame per datagram. Tests
// may put any implementation of Transport into the same slot.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "DeviceProtocol.h"
#include "Net.h"
#include "UniqueFd.h"

namespace itarnvale::sdk {

using Clock = std::chrono::steady_clock;

class Transport {
 public:
  virtual ~Transport() = default;

  // Hands one whole frame to the channel; no partial writes: either every
  // byte is written or the call fails. Returns status::kOK, status::kWriteError
  // (the channel failed) or status::kTimeout (it would not take the bytes
  // before `deadline`).
  virtual int32_t Send(ConstBytes frame, Clock::time_point deadline) = 0;

  // Waits until `deadline` for the next frame. Returns status::kOK with *out
  // filled; status::kTimeout when none arrived; status::kReadError when the
  // channel closed or failed; status::kCheckError when a stream lost its
  // framing (bad mark, length above the maximum, bad check). After
  // kReadError or kCheckError a stream channel is unusable. Datagrams that
  // are not exactly one good frame are dropped and waiting continues.
  virtual int32_t Receive(Frame* out, Clock::time_point deadline) = 0;

  // False when frames may be lost (UDP): the caller retries with the same
  // sequence number.
  virtual bool Reliable() const = 0;
};

// Opens a channel; on failure returns nullptr and sets *status to
// status::kPortOpen (a serial line or USB device that cannot be opened or
// configured) or status::kConnectFailed (address refused, unreachable, or
// outside loopback in loopback-only mode).
std::unique_ptr<Transport> OpenTcp(const SocketAddress& to, Clock::time_point deadline,
                                   int32_t* status);
std::unique_ptr<Transport> OpenUdp(const SocketAddress& to, int32_t* status);
std::unique_ptr<Transport> OpenSerial(const std::string& path, int32_t baud, int32_t* status);
std::unique_ptr<Transport> OpenCharDevice(const std::string& path, int32_t* status);

// A byte stream over an already open descriptor (sockets, pseudo-terminals).
std::unique_ptr<Transport> MakeStreamTransport(UniqueFd fd);

// One request, its reply: sends `request`, waits `timeout` for the reply
// whose sequence number, device number and function code match, skipping any
// other frame. An unreliable channel is tried `tries` times in all with the
// same frame. Returns the transport's status (kOK with *reply filled).
int32_t Exchange(Transport& t, const Frame& request, std::chrono::milliseconds timeout, int tries,
                 Frame* reply);

}  // namespace itarnvale::sdk
