// The remote endpoint: JSON-RPC 2.0 over WebSocket at path /automation, on
// a loopback TCP port and on a Unix socket. Connections on TCP must present
// the server's token (`Authorization: Bearer <token>` or `?token=<token>`);
// the Unix socket relies on its file permissions (owner only).
//
// Everything here runs on the apartment's main thread, which never waits:
// a handler answers through its Respond callback, at once or when its work
// (on another thread) has ended, and the next message is read meanwhile.
// Replies may therefore leave out of order; JSON-RPC ids tell them apart.
// A batch (an array of requests) is served as if each request came alone;
// its replies go out together, as one array, when the last one is ready.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "Apartment.h"
#include "JsonValue.h"

namespace itarnvale {
class HttpService;
}

namespace itarnvale {

// JSON-RPC error codes of the endpoint.
namespace rpc_error {
inline constexpr int kParseError = -32700;
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;
inline constexpr int kInternalError = -32603;
inline constexpr int kAutomationError = -32000;  // an exception escaped a method
}  // namespace rpc_error

class RpcError : public std::runtime_error {
 public:
  RpcError(int code, const std::string& message, Json data = nullptr)
      : std::runtime_error(message), code_(code), data_(std::move(data)) {}
  int code() const { return code_; }
  const Json& data() const { return data_; }

 private:
  int code_;
  Json data_;
};

// One client connection, as request handlers see it.
class RpcConnection {
 public:
  virtual ~RpcConnection() = default;
  virtual uint64_t id() const = 0;
  virtual bool open() const = 0;
  // Sends a request to the client; `done` receives the client's result
  // later, on the main thread: nothing when the connection closed, the
  // client answered with an error, or the time-out passed.
  virtual void Request(const std::string& method, Json params, std::chrono::milliseconds timeout,
                       std::function<void(std::optional<Json>)> done) = 0;
};

// How a request ends: its result, or the error to answer with.
struct RpcOutcome {
  Json result;
  std::optional<RpcError> error;
};
// Answers one request. Call it exactly once, on the main thread.
using Respond = std::function<void(RpcOutcome)>;

class RpcHandler {
 public:
  virtual ~RpcHandler() = default;
  // Serves a request: `respond` gets its outcome, now or later. An exception
  // that escapes Handle is the request's error (RpcError as it is, anything
  // else as an internal error); `respond` is then not to be called.
  virtual void Handle(RpcConnection& from, const std::string& method, const Json& params,
                      Respond respond) = 0;
  // The connection has closed; whatever belongs to it goes.
  virtual void Closed(RpcConnection& connection) = 0;
};

struct EndpointOptions {
  std::string host = "127.0.0.1";
  uint16_t port = 8710;                  // 0: a free port
  std::filesystem::path unix_socket;     // empty: no Unix socket
  std::string token;                     // required on TCP
  size_t max_message = 16 * 1024 * 1024;
  // A connection that has not completed its WebSocket upgrade this long
  // after it was accepted is closed.
  std::chrono::milliseconds upgrade_timeout{10000};
  // Connections each listener (TCP port, Unix socket) holds at once,
  // upgraded or not; one more is answered with HTTP 503 and closed.
  size_t max_connections = 256;
  // Bytes of messages that may wait to be written to one client; a client
  // that lets more pile up (sends requests, reads no replies) is
  // disconnected.
  size_t outgoing_queue_limit = 64 * 1024 * 1024;
  // Requests on the TCP listener for any other path than /automation go to
  // this service (HttpService.h); without one they are refused (404).
  // Not owned; it outlives the endpoint.
  HttpService* http = nullptr;
  // False: the TCP listener serves `http` only, and /automation is one more
  // path for it (a listener on another address for the web console).
  bool automation = true;
  // The largest body `http` may accept; requests are read within it.
  uint64_t http_body_limit = 64 * 1024 * 1024;
};

class RemoteEndpoint {
 public:
  RemoteEndpoint(Apartment& apartment, RpcHandler& handler, EndpointOptions options);
  ~RemoteEndpoint();
  RemoteEndpoint(const RemoteEndpoint&) = delete;
  RemoteEndpoint& operator=(const RemoteEndpoint&) = delete;

  // Binds both listeners and starts accepting. Throws std::runtime_error.
  void Start();
  // Closes the listeners and every connection.
  void Stop();
  uint16_t port() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace itarnvale
