// The upload terminals' UDP sockets, one per terminal, served by the upload
// manager's loop.
//
// Two implementations:
// - the portable one keeps an Asio socket per terminal and one wait per
//   socket: every datagram costs a reactor event, a completed wait and a new
//   one;
// - the platform's (MakeDatagramPorts) may serve every socket from one
//   readiness set instead. On Linux it is an epoll set, level-triggered,
//   waited on through the loop as one descriptor: a wake hands over every
//   socket that has datagrams and the loop reads one datagram from each
//   (a socket with more comes again in the same wake).
//
// Slots are numbered by the caller (the manager's terminal index). Every
// call happens on the loop's thread, or before the loop runs.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

namespace itarnvale {

class DatagramPorts {
 public:
  // Reads from slot's socket; false when it stopped with datagrams perhaps
  // still waiting (its reads per wake ran out), true when the socket ran dry
  // or is closed.
  using Readable = std::function<bool(size_t slot)>;

  virtual ~DatagramPorts() = default;

  // Opens slot's socket on `ip`, binding the first port of `ports` that is
  // free (0: one the system picks). The bound port, or the error of the last
  // attempt (no socket at all: the open's error, e.g. no descriptors).
  virtual boost::system::error_code Open(size_t slot, const boost::asio::ip::address& ip,
                                         std::span<const uint16_t> ports, uint16_t* bound) = 0;
  virtual bool IsOpen(size_t slot) const = 0;
  // Closes slot's socket; its datagrams are never handed over again.
  virtual void Close(size_t slot) = 0;

  // One datagram of slot's socket into `buffer` (never blocks): its size, or
  // 0 with `ec` set (would_block when none waits).
  virtual size_t Receive(size_t slot, std::span<uint8_t> buffer, boost::asio::ip::udp::endpoint* from,
                         boost::system::error_code& ec) = 0;
  virtual void Send(size_t slot, const boost::asio::ip::udp::endpoint& to, std::span<const uint8_t> bytes,
                    boost::system::error_code& ec) = 0;

  // From now on calls readable(slot) on the loop's thread when slot's socket
  // has datagrams, for sockets open now and opened later. Once called,
  // reading ReadsPerWake() datagrams (fewer when the socket runs dry) is
  // enough: what is left is handed over again, with nothing more arriving.
  virtual void Watch(Readable readable) = 0;
  virtual int ReadsPerWake() const = 0;
};

// One Asio socket and one wait per slot: works wherever Asio does.
std::unique_ptr<DatagramPorts> MakePortableDatagramPorts(boost::asio::io_context& io);
// The platform's best: the portable one where there is nothing better.
std::unique_ptr<DatagramPorts> MakeDatagramPorts(boost::asio::io_context& io);

}  // namespace itarnvale
