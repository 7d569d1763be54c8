#include "RemoteEndpoint.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <deque>
#include <map>

#include "Log.h"

namespace itarnvale {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using unix_socket = asio::local::stream_protocol;

namespace {

// The value of query parameter `name` in a request target, or nothing.
std::optional<std::string> QueryParam(std::string_view target, std::string_view name) {
  size_t q = target.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  std::string_view query = target.substr(q + 1);
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view part = query.substr(0, amp);
    size_t eq = part.find('=');
    if (part.substr(0, eq) == name) return std::string(eq == std::string_view::npos ? "" : part.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    query = query.substr(amp + 1);
  }
  return std::nullopt;
}

bool ConstantTimeEquals(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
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

  std::optional<Json> Request(const std::string& method, Json params,
                              std::chrono::milliseconds timeout) override {
    if (!open_) return std::nullopt;
    auto self = this->shared_from_this();  // alive while we wait
    uint64_t id = next_request_++;
    pending_[id] = std::nullopt;
    Json msg = {{"jsonrpc", "2.0"}, {"id", "s" + std::to_string(id)}, {"method", method},
                {"params", std::move(params)}};
    Send(msg.dump(-1, ' ', false, Json::error_handler_t::replace));
    owner_.apartment.WaitUntil([&] { return !open_ || pending_[id].has_value(); },
                               std::chrono::steady_clock::now() + timeout);
    std::optional<Json> reply = std::move(pending_[id]);
    pending_.erase(id);
    if (reply && reply->contains("result")) return (*reply)["result"];
    return std::nullopt;
  }

 private:
  void OnUpgradeRequest(beast::error_code ec) {
    if (ec) return Finish();
    std::string target(upgrade_.target());
    std::string path = target.substr(0, target.find('?'));
    bool authorised = !needs_token_;
    if (needs_token_ && !owner_.options.token.empty()) {
      std::string auth(upgrade_[http::field::authorization]);
      const std::string bearer = "Bearer ";
      if (auth.rfind(bearer, 0) == 0) authorised = ConstantTimeEquals(auth.substr(bearer.size()), owner_.options.token);
      if (auto t = QueryParam(target, "token")) authorised = authorised || ConstantTimeEquals(*t, owner_.options.token);
    }
    if (path != "/automation" || !websocket::is_upgrade(upgrade_) || !authorised) {
      auto res = std::make_shared<http::response<http::string_body>>(
          path != "/automation" ? http::status::not_found
                                : (!authorised ? http::status::unauthorized : http::status::bad_request),
          upgrade_.version());
      res->set(http::field::content_type, "text/plain");
      res->body() = path != "/automation" ? "no such endpoint\n"
                                          : (!authorised ? "token required\n" : "WebSocket upgrade expected\n");
      res->prepare_payload();
      res->keep_alive(false);
      auto self = this->shared_from_this();
      http::async_write(ws_.next_layer(), *res, [self, res](beast::error_code, size_t) { self->Close(); });
      return;
    }
    ws_.read_message_max(owner_.options.max_message);
    ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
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
        // A message over the limit, a closed or broken connection: the
        // connection ends; its objects are released.
        if (ec == websocket::error::message_too_big) {
          beast::error_code ignored;
          self->ws_.next_layer().close(ignored);
        }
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
    try {
      msg = Json::parse(text);
    } catch (const std::exception& e) {
      return Reply(nullptr, nullptr, ErrorObject(rpc_error::kParseError, "parse error", nullptr));
    }
    if (!msg.is_object()) return Reply(nullptr, nullptr, ErrorObject(rpc_error::kInvalidRequest, "invalid request", nullptr));
    // A reply to one of our own requests (an event).
    if (!msg.contains("method") && msg.contains("id") && (msg.contains("result") || msg.contains("error"))) {
      const Json& id = msg["id"];
      if (id.is_string()) {
        std::string s = id.get<std::string>();
        if (s.size() > 1 && s[0] == 's') {
          try {
            uint64_t n = std::stoull(s.substr(1));
            auto it = pending_.find(n);
            if (it != pending_.end()) it->second = std::move(msg);
          } catch (...) {
          }
        }
      }
      return;
    }
    Json id = msg.contains("id") ? msg["id"] : Json(nullptr);
    if (!msg.contains("method") || !msg["method"].is_string() ||
        (msg.contains("params") && !msg["params"].is_object() && !msg["params"].is_array()) ||
        !(id.is_null() || id.is_string() || id.is_number_integer())) {
      return Reply(id, nullptr, ErrorObject(rpc_error::kInvalidRequest, "invalid request", nullptr));
    }
    const bool notification = !msg.contains("id");
    Json params = msg.contains("params") ? msg["params"] : Json::object();
    auto self = this->shared_from_this();
    try {
      Json result = owner_.handler.Handle(*this, msg["method"].get<std::string>(), params);
      if (!notification) Reply(id, std::move(result), nullptr);
    } catch (const RpcError& e) {
      if (!notification) Reply(id, nullptr, ErrorObject(e.code(), e.what(), e.data()));
    } catch (const std::exception& e) {
      if (!notification) Reply(id, nullptr, ErrorObject(rpc_error::kInternalError, e.what(), nullptr));
    }
  }

  void Reply(const Json& id, Json result, Json error) {
    Json msg = {{"jsonrpc", "2.0"}, {"id", id}};
    if (!error.is_null())
      msg["error"] = std::move(error);
    else
      msg["result"] = std::move(result);
    Send(msg.dump(-1, ' ', false, Json::error_handler_t::replace));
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
    if (was_open) owner_.handler.Closed(*this);
  }

  Impl& owner_;
  websocket::stream<Socket> ws_;
  beast::flat_buffer buffer_;
  http::request<http::string_body> upgrade_;
  std::deque<std::string> outbox_;
  std::map<uint64_t, std::optional<Json>> pending_;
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
  beast::error_code ec;
  tcp::endpoint ep(asio::ip::make_address(m.options.host, ec), m.options.port);
  if (ec) throw std::runtime_error("bad listen address " + m.options.host);
  m.tcp_acceptor.open(ep.protocol(), ec);
  if (!ec) m.tcp_acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) m.tcp_acceptor.bind(ep, ec);
  if (!ec) m.tcp_acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) throw std::runtime_error("cannot listen on " + m.options.host + ":" + std::to_string(m.options.port) + ": " + ec.message());
  if (!m.options.unix_socket.empty()) {
    std::error_code fec;
    std::filesystem::remove(m.options.unix_socket, fec);
    m.unix_acceptor.open(unix_socket(), ec);
    if (!ec) m.unix_acceptor.bind(unix_socket::endpoint(m.options.unix_socket.string()), ec);
    if (!ec) m.unix_acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) throw std::runtime_error("cannot listen on " + m.options.unix_socket.string() + ": " + ec.message());
    std::filesystem::permissions(m.options.unix_socket, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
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
