/*
 * A blocking JSON-RPC client for the automation endpoint. It connects over TCP, sending a bearer
 * token, or over a Unix socket, then performs the WebSocket handshake on /automation. Call sends a
 * request and reads on the calling thread until the reply with its id arrives. Server requests
 * that arrive meanwhile are answered through on_request_, and Serve answers such requests alone
 * for a while. Impl hides the transport: StreamImpl serves both socket types, and each of its
 * reads runs the io_context for a bounded time.
 */
#include "RpcClient.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

namespace itarnvale {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

struct RpcClient::Impl {
  virtual ~Impl() = default;
  virtual void Write(const std::string& text) = 0;
  // Nothing when closed; throws on time-out.
  virtual std::optional<std::string> Read(std::chrono::milliseconds timeout) = 0;
  virtual void Close() = 0;
  // The io_context sits in the base so that it is constructed before the derived class's ws, which
  // is built from it.
  asio::io_context io;
};

namespace {

template <typename Socket>
struct StreamImpl : RpcClient::Impl {
  explicit StreamImpl() : ws(io) {}
  void Write(const std::string& text) override {
    ws.text(true);
    ws.write(asio::buffer(text));
  }
  // Reads asynchronously so that run_for can bound the wait and turn a blocking read into one with
  // a time-out.
  std::optional<std::string> Read(std::chrono::milliseconds timeout) override {
    beast::flat_buffer buffer;
    beast::error_code result = asio::error::would_block;
    bool done = false;
    ws.async_read(buffer, [&](beast::error_code ec, size_t) {
      result = ec;
      done = true;
    });
    // A stopped io_context, left that way by a previous run_for, runs nothing until restarted.
    io.restart();
    io.run_for(timeout);
    if (!done) {
      // The handler holds buffer, result and done by reference, so the cancelled read is run to
      // completion before this frame unwinds.
      beast::get_lowest_layer(ws).cancel();
      io.restart();
      io.run();
      throw std::runtime_error("no message from the server in time");
    }
    // Any read error, a close from the server included, counts as closed.
    if (result) return std::nullopt;
    return beast::buffers_to_string(buffer.data());
  }
  void Close() override {
    beast::error_code ec;
    if (ws.is_open()) ws.close(websocket::close_code::normal, ec);
    beast::get_lowest_layer(ws).close(ec);
  }
  websocket::stream<Socket> ws;
};

using TcpImpl = StreamImpl<asio::ip::tcp::socket>;
using UnixImpl = StreamImpl<asio::local::stream_protocol::socket>;

}  // namespace

RpcClient::RpcClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
RpcClient::~RpcClient() {
  try {
    Close();
  } catch (...) {
  }
}

std::unique_ptr<RpcClient> RpcClient::ConnectTcp(const std::string& host, uint16_t port,
                                                 const std::string& token) {
  auto impl = std::make_unique<TcpImpl>();
  asio::ip::tcp::resolver resolver(impl->io);
  // Tries each resolved address in turn until one connects.
  asio::connect(impl->ws.next_layer(), resolver.resolve(host, std::to_string(port)));
  impl->ws.next_layer().set_option(asio::ip::tcp::no_delay(true));
  // The Authorization header is added only when a token is given.
  impl->ws.set_option(websocket::stream_base::decorator([token](websocket::request_type& req) {
    if (!token.empty()) req.set(beast::http::field::authorization, "Bearer " + token);
  }));
  impl->ws.handshake(host + ":" + std::to_string(port), "/automation");
  return std::unique_ptr<RpcClient>(new RpcClient(std::move(impl)));
}

std::unique_ptr<RpcClient> RpcClient::ConnectUnix(const std::filesystem::path& socket) {
  auto impl = std::make_unique<UnixImpl>();
  impl->ws.next_layer().connect(asio::local::stream_protocol::endpoint(socket.string()));
  impl->ws.handshake("localhost", "/automation");
  return std::unique_ptr<RpcClient>(new RpcClient(std::move(impl)));
}

void RpcClient::SendRaw(const std::string& text) { impl_->Write(text); }

std::optional<Json> RpcClient::ReadMessage() {
  // Waits up to 60 seconds, then Read throws.
  auto text = impl_->Read(std::chrono::seconds(60));
  if (!text) return std::nullopt;
  return Json::parse(*text);
}

void RpcClient::Answer(const Json& request) {
  // Echoes the request's id, or null when the request has none.
  Json reply = {{"jsonrpc", "2.0"}, {"id", request.value("id", Json(nullptr))}};
  try {
    // Without a handler, each request gets an empty object as its result.
    Json result = on_request_ ? on_request_(request.value("method", ""), request.value("params", Json::object()))
                              : Json::object();
    reply["result"] = std::move(result);
  } catch (const std::exception& e) {
    reply["error"] = {{"code", rpc_error::kInternalError}, {"message", e.what()}};
  }
  impl_->Write(reply.dump());
}

Json RpcClient::Call(const std::string& method, const Json& params) {
  int64_t id = next_id_++;
  Json req = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}};
  impl_->Write(req.dump());
  for (;;) {
    auto msg = ReadMessage();
    if (!msg) throw std::runtime_error("connection closed by the server");
    // A message with a method is a request from the server. It is answered at once so the server
    // can finish work that awaits this client while the call is pending.
    if (msg->contains("method")) {
      Answer(*msg);
      continue;
    }
    // Replies meant for other ids are dropped.
    if (msg->value("id", Json(nullptr)) != Json(id)) continue;
    if (msg->contains("error")) {
      const Json& e = (*msg)["error"];
      throw RpcError(e.value("code", 0), e.value("message", std::string("error")), e.value("data", Json(nullptr)));
    }
    return msg->value("result", Json(nullptr));
  }
}

// Answers server requests until the deadline, a read time-out, or a close. Each read gets the time
// left, for example 300 ms of a 500 ms budget after a message at 200 ms. Replies arriving here are
// discarded.
void RpcClient::Serve(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    std::optional<std::string> text;
    try {
      text = impl_->Read(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
    } catch (const std::runtime_error&) {
      return;  // time is up
    }
    if (!text) return;
    Json msg = Json::parse(*text);
    if (msg.contains("method")) Answer(msg);
  }
}

void RpcClient::Close() { impl_->Close(); }

}  // namespace itarnvale
