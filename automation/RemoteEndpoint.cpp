#include "RemoteEndpoint.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <deque>
#include <map>
#include <utility>

#include "Log.h"
#include "SocketFile.h"
#include "UpgradeRequest.h"

namespace itarnvale {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using unix_socket = asio::local::stream_protocol;

namespace {

// A JSON-RPC 2.0 message says so: "jsonrpc" is exactly "2.0".
bool IsVersion2(const Json& msg) {
  auto it = msg.find("jsonrpc");
  return it != msg.end() && it->is_string() && it->get_ref<const std::string&>() == "2.0";
}

Json ErrorObject(int code, const std::string& message, const Json& data) {
  Json e = {{"code", code}, {"message", message}};
  if (!data.is_null()) e["data"] = data;
  return e;
}

}  // namespace

struct RemoteEndpoint::Impl {
  Impl(Apartment& a, RpcHandler& h, EndpointOptions o)
      : apartment(a), handler(h), options(std::move(o)), tcp_acceptor(a.context()),
        unix_acceptor(a.context()) {}

  class SessionBase : public RpcConnection {
   public:
    virtual void Close() = 0;
  };

  template <typename Socket>
  class Session;

  // Accepts connections until the acceptor closes; TCP ones need the token.
  template <typename Acceptor>
  void Accept(Acceptor& acceptor, bool needs_token);
  void Forget(uint64_t id) { sessions.erase(id); }

  Apartment& apartment;
  RpcHandler& handler;
  EndpointOptions options;
  tcp::acceptor tcp_acceptor;
  unix_socket::acceptor unix_acceptor;
  uint64_t next_session = 1;
  std::map<uint64_t, std::weak_ptr<SessionBase>> sessions;
  bool stopped = false;
};

template <typename Socket>
class RemoteEndpoint::Impl::Session : public RemoteEndpoint::Impl::SessionBase,
                                      public std::enable_shared_from_this<Session<Socket>> {
 public:
  Session(Impl& owner, Socket socket, bool needs_token, uint64_t id)
      : owner_(owner), ws_(std::move(socket)), needs_token_(needs_token), id_(id) {}

  uint64_t id() const override { return id_; }
  bool open() const override { return open_; }

  void Start() {
    auto self = this->shared_from_this();
    http::async_read(ws_.next_layer(), buffer_, upgrade_,
                     [self](beast::error_code ec, size_t) { self->OnUpgradeRequest(ec); });
  }

  void Close() override {
    if (closing_) return;
    closing_ = true;
    beast::error_code ec;
    ws_.next_layer().close(ec);
    Finish();
  }

  void Request(const std::string& method, Json params, std::chrono::milliseconds timeout,
               std::function<void(std::optional<Json>)> done) override {
    if (!open_) {
      done(std::nullopt);
      return;
    }
    uint64_t id = next_request_++;
    auto timer = std::make_shared<asio::steady_timer>(owner_.apartment.context(), timeout);
    pending_[id] = Pending{std::move(done), timer};
    Json msg = {{"jsonrpc", "2.0"}, {"id", "s" + std::to_string(id)}, {"method", method},
                {"params", std::move(params)}};
    Send(msg.dump(-1, ' ', false, Json::error_handler_t::replace));
    auto self = this->shared_from_this();
    timer->async_wait([self, id](beast::error_code ec) {
      if (ec) return;  // answered (cancelled)
      self->Answered(id, std::nullopt);
    });
  }

 private:
  void OnUpgradeRequest(beast::error_code ec) {
    if (ec) return Finish();
    UpgradeVerdict verdict = JudgeUpgrade(upgrade_, needs_token_, owner_.options.token);
    if (!verdict.accept) {
      auto res = std::make_shared<http::response<http::string_body>>(verdict.status, upgrade_.version());
      res->set(http::field::content_type, "text/plain");
      res->body() = std::move(verdict.body);
      res->prepare_payload();
      res->keep_alive(false);
      auto self = this->shared_from_this();
      http::async_write(ws_.next_layer(), *res, [self, res](beast::error_code, size_t) { self->Close(); });
      return;
    }
    ws_.read_message_max(owner_.options.max_message);
    ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    // Close codes from 5000 up are not defined by the WebSocket protocol, so
    // a client's close frame with one is a protocol error: it is answered
    // with 1002. Beast refuses the other undefined codes itself (below 1000,
    // 1004 to 1006, 1014 to 2999) but echoes these; the callback runs after
    // the close frame is read and before the echo, and a close started here
    // goes out in its place.
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind != websocket::frame_type::close || ws_.reason().code < 5000) return;
      ws_.async_close(websocket::close_code::protocol_error,
                      [self = this->shared_from_this()](beast::error_code) {});
    });
    auto self = this->shared_from_this();
    ws_.async_accept(upgrade_, [self](beast::error_code ec) {
      if (ec) return self->Finish();
      self->open_ = true;
      self->ws_.text(true);
      self->Read();
    });
  }

  void Read() {
    auto self = this->shared_from_this();
    buffer_.consume(buffer_.size());
    ws_.async_read(buffer_, [self](beast::error_code ec, size_t) {
      if (ec) {
        // A closed or broken connection, or a message over the limit (which
        // Beast has already answered with close code 1009, too big): the
        // connection ends; its objects are released.
        return self->Finish();
      }
      std::string text = beast::buffers_to_string(self->buffer_.data());
      // Read on before handling: a handler that waits must still see the
      // client's next messages.
      self->Read();
      self->OnMessage(text);
    });
  }

  void OnMessage(const std::string& text) {
    Json msg;
    Json partial;
    try {
      msg = ParseJson(text, JsonLimits{}, &partial);
    } catch (const JsonLimitError& e) {
      // Refused while it was parsed, so nothing of it deeper or larger than
      // the limits was built. The request's id, when it had been read
      // before the refusal, names the reply.
      Json id = nullptr;
      if (partial.is_object()) {
        auto it = partial.find("id");
        if (it != partial.end() && (it->is_string() || it->is_number_integer())) id = *it;
      }
      return Send(ReplyMessage(id, nullptr, ErrorObject(rpc_error::kInvalidParams, std::string("message refused: ") + e.what(), nullptr))
                      .dump(-1, ' ', false, Json::error_handler_t::replace));
    } catch (const std::exception& e) {
      return Send(ReplyMessage(nullptr, nullptr, ErrorObject(rpc_error::kParseError, "parse error", nullptr))
                      .dump(-1, ' ', false, Json::error_handler_t::replace));
    }
    // A reply to one of our own requests (an event).
    if (msg.is_object() && IsVersion2(msg) && !msg.contains("method") && msg.contains("id") &&
        (msg.contains("result") || msg.contains("error"))) {
      const Json& id = msg["id"];
      if (id.is_string()) {
        std::string s = id.get<std::string>();
        if (s.size() > 1 && s[0] == 's') {
          try {
            uint64_t n = std::stoull(s.substr(1));
            std::optional<Json> result;
            if (msg.contains("result")) result = std::move(msg["result"]);
            Answered(n, std::move(result));
          } catch (...) {
          }
        }
      }
      return;
    }
    Serve(std::move(msg), [self = this->shared_from_this()](Json reply) {
      if (!reply.is_null()) self->Send(reply.dump(-1, ' ', false, Json::error_handler_t::replace));
    });
  }

  // Serves one request (or a batch); `out` receives its reply message, or
  // null for a notification, on the main thread.
  void Serve(Json msg, std::function<void(Json)> out) {
    if (msg.is_array()) return ServeBatch(std::move(msg), std::move(out));
    if (!msg.is_object()) return out(ReplyMessage(nullptr, nullptr, ErrorObject(rpc_error::kInvalidRequest, "invalid request", nullptr)));
    Json id = msg.contains("id") ? msg["id"] : Json(nullptr);
    if (!IsVersion2(msg) || !msg.contains("method") || !msg["method"].is_string() ||
        (msg.contains("params") && !msg["params"].is_object() && !msg["params"].is_array()) ||
        !(id.is_null() || id.is_string() || id.is_number_integer())) {
      return out(ReplyMessage(id, nullptr, ErrorObject(rpc_error::kInvalidRequest, "invalid request", nullptr)));
    }
    const bool notification = !msg.contains("id");
    // Moved, not copied: params may be large.
    Json params = msg.contains("params") ? std::move(msg["params"]) : Json::object();
    auto answered = std::make_shared<bool>(false);
    Respond respond = [id, notification, out, answered](RpcOutcome outcome) {
      if (*answered) return;
      *answered = true;
      if (notification) return out(nullptr);
      if (outcome.error)
        out(ReplyMessage(id, nullptr, ErrorObject(outcome.error->code(), outcome.error->what(), outcome.error->data())));
      else
        out(ReplyMessage(id, std::move(outcome.result), nullptr));
    };
    try {
      owner_.handler.Handle(*this, msg["method"].get<std::string>(), params, respond);
    } catch (const RpcError& e) {
      respond(RpcOutcome{nullptr, e});
    } catch (const std::exception& e) {
      respond(RpcOutcome{nullptr, RpcError(rpc_error::kInternalError, e.what())});
    }
  }

  // Each element served as if it came alone; one array of the replies when
  // the last is ready (nothing when all were notifications).
  void ServeBatch(Json batch, std::function<void(Json)> out) {
    if (batch.empty()) return out(ReplyMessage(nullptr, nullptr, ErrorObject(rpc_error::kInvalidRequest, "empty batch", nullptr)));
    struct Collect {
      size_t left;
      Json replies = Json::array();
      std::function<void(Json)> out;
    };
    auto c = std::make_shared<Collect>(Collect{batch.size(), Json::array(), std::move(out)});
    for (Json& m : batch) {
      if (m.is_array()) {  // no batch inside a batch
        c->replies.push_back(ReplyMessage(nullptr, nullptr, ErrorObject(rpc_error::kInvalidRequest, "invalid request", nullptr)));
        if (--c->left == 0) c->out(std::move(c->replies));
        continue;
      }
      Serve(std::move(m), [c](Json reply) {
        if (!reply.is_null()) c->replies.push_back(std::move(reply));
        if (--c->left == 0) c->out(c->replies.empty() ? Json(nullptr) : std::move(c->replies));
      });
    }
  }

  static Json ReplyMessage(const Json& id, Json result, Json error) {
    Json msg = {{"jsonrpc", "2.0"}, {"id", id}};
    if (!error.is_null())
      msg["error"] = std::move(error);
    else
      msg["result"] = std::move(result);
    return msg;
  }

  void Answered(uint64_t id, std::optional<Json> result) {
    auto it = pending_.find(id);
    if (it == pending_.end()) return;
    Pending p = std::move(it->second);
    pending_.erase(it);
    p.timer->cancel();
    p.done(std::move(result));
  }

  void Send(std::string text) {
    if (!open_) return;
    outbox_.push_back(std::move(text));
    if (outbox_.size() == 1) WriteNext();
  }

  void WriteNext() {
    auto self = this->shared_from_this();
    ws_.async_write(asio::buffer(outbox_.front()), [self](beast::error_code ec, size_t) {
      if (ec) return self->Finish();
      self->outbox_.pop_front();
      if (!self->outbox_.empty()) self->WriteNext();
    });
  }

  void Finish() {
    if (finished_) return;
    finished_ = true;
    bool was_open = open_;
    open_ = false;
    outbox_.clear();
    owner_.Forget(id_);
    // Requests of ours still waiting end unanswered.
    auto pending = std::move(pending_);
    pending_.clear();
    for (auto& [id, p] : pending) {
      p.timer->cancel();
      p.done(std::nullopt);
    }
    if (was_open) owner_.handler.Closed(*this);
  }

  Impl& owner_;
  websocket::stream<Socket> ws_;
  beast::flat_buffer buffer_;
  http::request<http::string_body> upgrade_;
  std::deque<std::string> outbox_;
  struct Pending {
    std::function<void(std::optional<Json>)> done;
    std::shared_ptr<asio::steady_timer> timer;
  };
  std::map<uint64_t, Pending> pending_;  // our requests (events) waiting for the client
  uint64_t next_request_ = 1;
  bool needs_token_;
  uint64_t id_;
  bool open_ = false;
  bool closing_ = false;
  bool finished_ = false;
};

template <typename Acceptor>
void RemoteEndpoint::Impl::Accept(Acceptor& acceptor, bool needs_token) {
  acceptor.async_accept([this, &acceptor, needs_token](beast::error_code ec, typename Acceptor::protocol_type::socket socket) {
    if (stopped) return;
    if (!ec) {
      uint64_t id = next_session++;
      auto s = std::make_shared<Session<typename Acceptor::protocol_type::socket>>(*this, std::move(socket), needs_token, id);
      sessions[id] = s;
      s->Start();
    }
    Accept(acceptor, needs_token);
  });
}

RemoteEndpoint::RemoteEndpoint(Apartment& apartment, RpcHandler& handler, EndpointOptions options)
    : impl_(std::make_unique<Impl>(apartment, handler, std::move(options))) {}

RemoteEndpoint::~RemoteEndpoint() { Stop(); }

void RemoteEndpoint::Start() {
  Impl& m = *impl_;
  // The socket file is Stop's to remove only once this endpoint has bound
  // it: a start that fails earlier leaves whatever is at the path (another
  // server's socket among others) as it was.
  const std::filesystem::path socket_path = std::exchange(m.options.unix_socket, {});
  beast::error_code ec;
  tcp::endpoint ep(asio::ip::make_address(m.options.host, ec), m.options.port);
  if (ec) throw std::runtime_error("bad listen address " + m.options.host);
  m.tcp_acceptor.open(ep.protocol(), ec);
  if (!ec) m.tcp_acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) m.tcp_acceptor.bind(ep, ec);
  if (!ec) m.tcp_acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) throw std::runtime_error("cannot listen on " + m.options.host + ":" + std::to_string(m.options.port) + ": " + ec.message());
  if (!socket_path.empty()) {
    // Only a stale socket is removed; a folder or file in its place, or a
    // socket another process serves on, ends the start with the reason.
    ClearStaleSocket(socket_path);
    std::error_code fec;
    m.unix_acceptor.open(unix_socket(), ec);
    if (!ec) m.unix_acceptor.bind(unix_socket::endpoint(socket_path.string()), ec);
    if (!ec) m.options.unix_socket = socket_path;
    if (!ec) m.unix_acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) throw std::runtime_error("cannot listen on " + socket_path.string() + ": " + ec.message());
    std::filesystem::permissions(socket_path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                                 std::filesystem::perm_options::replace, fec);
    m.Accept(m.unix_acceptor, false);
  }
  m.Accept(m.tcp_acceptor, true);
}

void RemoteEndpoint::Stop() {
  Impl& m = *impl_;
  if (m.stopped) return;
  m.stopped = true;
  beast::error_code ec;
  m.tcp_acceptor.close(ec);
  m.unix_acceptor.close(ec);
  if (!m.options.unix_socket.empty()) {
    std::error_code fec;
    std::filesystem::remove(m.options.unix_socket, fec);
  }
  auto sessions = m.sessions;
  for (auto& [id, weak] : sessions)
    if (auto s = weak.lock()) s->Close();
}

uint16_t RemoteEndpoint::port() const {
  beast::error_code ec;
  auto ep = impl_->tcp_acceptor.local_endpoint(ec);
  return ec ? 0 : ep.port();
}

}  // namespace itarnvale
