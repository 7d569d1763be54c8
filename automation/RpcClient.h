// A small synchronous client of the remote endpoint: connects over TCP
// (with the token) or the Unix socket, sends requests and waits for their
// results. Requests the server sends meanwhile (events) go to the request
// handler, whose result is sent back as the reply, so a handler may itself
// call the server.
//
// Thread-safety: one thread at a time.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "JsonValue.h"
#include "RemoteEndpoint.h"

namespace itarnvale {

class RpcClient {
 public:
  using RequestHandler = std::function<Json(const std::string& method, const Json& params)>;

  static std::unique_ptr<RpcClient> ConnectTcp(const std::string& host, uint16_t port,
                                               const std::string& token);
  static std::unique_ptr<RpcClient> ConnectUnix(const std::filesystem::path& socket);
  ~RpcClient();

  void OnRequest(RequestHandler handler) { on_request_ = std::move(handler); }
  // The result; throws RpcError for an error reply and std::runtime_error
  // when the connection fails.
  Json Call(const std::string& method, const Json& params = Json::object());
  // Sends one text frame as it is (tests send malformed messages with it).
  void SendRaw(const std::string& text);
  // Reads one message; nothing when the connection has closed.
  std::optional<Json> ReadMessage();
  // Serves server requests until `timeout` passes or the connection closes.
  void Serve(std::chrono::milliseconds timeout);
  void Close();

  struct Impl;

 private:
  explicit RpcClient(std::unique_ptr<Impl> impl);
  void Answer(const Json& request);
  std::unique_ptr<Impl> impl_;
  RequestHandler on_request_;
  int64_t next_id_ = 1;
};

}  // namespace itarnvale
