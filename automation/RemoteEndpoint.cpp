#include "RemoteEndpoint.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <sys/resource.h>

#include <algorithm>
#include <deque>
#include <map>
#include <type_traits>
#include <utility>

#include "HttpService.h"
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

// An upgrade request has no use for a body; one larger than this ends the
// connection, so a connection not yet upgraded holds a few kilobytes at most
// (the request's header is bounded by the parser's own 8 KiB).
constexpr uint64_t kUpgradeBodyLimit = 4096;
// A read buffer that grew larger than this for one message is given back
// once the message has been read.
constexpr size_t kKeptReadBuffer = 64 * 1024;
// Pauses of the accept loop after a failed accept, doubling from the first.
constexpr std::chrono::milliseconds kFirstAcceptPause{100};
constexpr std::chrono::milliseconds kLongestAcceptPause{1000};

// A warning that may come very often (one per refused connection) is
// logged at most once per interval; the lines held back are counted into
// the next one.
class LogThrottle {
 public:
  explicit LogThrottle(std::chrono::seconds interval) : interval_(interval) {}
  void Log(LogLevel level, const std::string& text) {
    const auto now = std::chrono::steady_clock::now();
    if (logged_ && now - last_ < interval_) {
      ++held_;
      return;
    }
    LogMessage(level, held_ == 0 ? text : text + " (and " + std::to_string(held_) + " more since the last report)");
    held_ = 0;
    last_ = now;
    logged_ = true;
  }

 private:
  std::chrono::seconds interval_;
  std::chrono::steady_clock::time_point last_;
  bool logged_ = false;
  uint64_t held_ = 0;
};

// The words an accept failure is logged with: the open-file limit where that
// is what ran out.
std::string AcceptFailure(const beast::error_code& ec) {
  std::string text = ec.message();
  if (ec == asio::error::no_descriptors || ec == boost::system::errc::too_many_files_open_in_system) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
      text += " (open-file limit " + std::to_string(limit.rlim_cur) + ")";
  }
  return text;
}

std::string Seconds(std::chrono::milliseconds t) {
  return t.count() % 1000 == 0 ? std::to_string(t.count() / 1000) + " s" : std::to_string(t.count()) + " ms";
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

  // What one listener keeps of its connections and of its accept loop.
  struct Listener {
    Listener(asio::io_context& io, std::string n, bool t) : name(std::move(n)), needs_token(t), pause(io) {}
    std::string name;  // for the log: "the TCP port", "the Unix socket"
    bool needs_token;
    // Connections taken in under MaxConnections and not yet ended, upgraded
    // or not.
    size_t admitted = 0;
    // The accept loop's pause after a failed accept, and the failures of the
    // present episode (since the last accept that worked).
    asio::steady_timer pause;
    std::chrono::milliseconds backoff{0};
    uint64_t failed_accepts = 0;
    // One line for each episode of failed accepts and one when it ends,
    // unless episodes come by the second (connections that free descriptors
    // as fast as others take them).
    LogThrottle episodes{std::chrono::seconds(10)};
    LogThrottle resumes{std::chrono::seconds(10)};
    LogThrottle refusals{std::chrono::seconds(10)};
  };

  // Accepts connections until the acceptor closes. A failed accept (the
  // open-file limit reached, most often) pauses the loop instead of
  // retrying at once, which would spin: the pending connections wait in the
  // listen queue until descriptors are free again.
  template <typename Acceptor>
  void Accept(Acceptor& acceptor, Listener& listener);
  template <typename Acceptor>
  void PauseAccepting(Acceptor& acceptor, Listener& listener, const beast::error_code& ec);
  void Forget(uint64_t id) { sessions.erase(id); }

  Apartment& apartment;
  RpcHandler& handler;
  EndpointOptions options;
  tcp::acceptor tcp_acceptor;
  unix_socket::acceptor unix_acceptor;
  SocketFileId unix_socket_id;  // the socket file bound, removed at Stop while it is still that one
  Listener tcp_listener{apartment.context(), "the TCP port", true};
  Listener unix_listener{apartment.context(), "the Unix socket", false};
  LogThrottle deadline_closes{std::chrono::seconds(10)};
  uint64_t next_session = 1;
  std::map<uint64_t, std::weak_ptr<SessionBase>> sessions;
  bool stopped = false;
};

template <typename Socket>
class RemoteEndpoint::Impl::Session : public RemoteEndpoint::Impl::SessionBase,
                                      public std::enable_shared_from_this<Session<Socket>> {
 public:
  // `admitted`: taken in under MaxConnections (and counted in the
  // listener's `admitted` until it ends); otherwise the connection is only
  // told so (HTTP 503) and closed.
  Session(Impl& owner, Socket socket, Listener& listener, bool admitted, uint64_t id)
      : owner_(owner), ws_(std::move(socket)), listener_(listener), admitted_(admitted), id_(id),
        deadline_(owner.apartment.context()) {}

  uint64_t id() const override { return id_; }
  bool open() const override { return open_; }

  void Start() {
    auto self = this->shared_from_this();
    // The upgrade (request read, answer written) must be done by the
    // deadline; a connection that stays silent would otherwise hold its
    // descriptor, and its place under MaxConnections, for ever.
    deadline_.expires_after(owner_.options.upgrade_timeout);
    deadline_.async_wait([self](beast::error_code ec) {
      if (ec || self->open_ || self->finished_) return;
      self->owner_.deadline_closes.Log(LogLevel::Info,
                                       "closed a connection on " + self->listener_.name + " that had not completed its "
                                       "upgrade within " + Seconds(self->owner_.options.upgrade_timeout) +
                                       " (UpgradeTimeout)");
      self->Close();
    });
    parser_.emplace();
    // The header first: its path decides how large a body may follow.
    parser_->body_limit(ServesHttp() ? std::max(kUpgradeBodyLimit, owner_.options.http_body_limit) : kUpgradeBodyLimit);
    http::async_read_header(ws_.next_layer(), buffer_, *parser_,
                            [self](beast::error_code ec, size_t) { self->OnHeader(ec); });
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
    Send(Text(msg));
    auto self = this->shared_from_this();
    timer->async_wait([self, id](beast::error_code ec) {
      if (ec) return;  // answered (cancelled)
      self->Answered(id, std::nullopt);
    });
  }

 private:
  // Whether this connection's requests may go to the HTTP service: TCP
  // only (the Unix socket is for automation clients), under the cap.
  bool ServesHttp() const { return owner_.options.http != nullptr && listener_.needs_token && admitted_; }

  void OnHeader(beast::error_code ec) {
    if (ec || finished_) return Finish();
    const auto& header = parser_->get();
    const std::string_view target(header.target().data(), header.target().size());
    const bool automation_path = target.substr(0, target.find('?')) == "/automation";
    auto self = this->shared_from_this();
    if (ServesHttp() && (!automation_path || !owner_.options.automation)) {
      const uint64_t limit = std::min(owner_.options.http_body_limit, owner_.options.http->BodyLimit(header.base()));
      if (parser_->content_length() && *parser_->content_length() > limit) {
        return Answer(MakeResponse(http::status::payload_too_large, header.version(), "request body too large\n"));
      }
      parser_->body_limit(limit);
      return http::async_read(ws_.next_layer(), buffer_, *parser_,
                              [self](beast::error_code ec, size_t) { self->OnHttpRequest(ec); });
    }
    if (parser_->content_length() && *parser_->content_length() > kUpgradeBodyLimit) return Finish();
    parser_->body_limit(kUpgradeBodyLimit);
    http::async_read(ws_.next_layer(), buffer_, *parser_,
                     [self](beast::error_code ec, size_t) { self->OnUpgradeRequest(ec); });
  }

  static std::shared_ptr<http::response<http::string_body>> MakeResponse(http::status status, unsigned version,
                                                                         std::string body) {
    auto res = std::make_shared<http::response<http::string_body>>(status, version);
    res->set(http::field::content_type, "text/plain");
    res->body() = std::move(body);
    res->prepare_payload();
    res->keep_alive(false);
    return res;
  }

  // Writes the one answer of a plain HTTP connection and closes it.
  void Answer(std::shared_ptr<http::response<http::string_body>> res) {
    if (finished_) return;
    res->keep_alive(false);
    auto self = this->shared_from_this();
    http::async_write(ws_.next_layer(), *res, [self, res](beast::error_code, size_t) { self->Close(); });
  }

  void OnHttpRequest(beast::error_code ec) {
    if (ec == http::error::body_limit) {
      return Answer(MakeResponse(http::status::payload_too_large, parser_->get().version(), "request body too large\n"));
    }
    if (ec || finished_) return Finish();
    // Read in time; the service may take as long as its work needs.
    deadline_.cancel();
    HttpRequest request = parser_->release();
    parser_.reset();
    const unsigned version = request.version();
    // The reply holds the connection: nothing else does while the service
    // works (no read or write is pending).
    auto answered = std::make_shared<bool>(false);
    HttpReply reply = [self = this->shared_from_this(), answered, version](HttpResponse response) {
      if (*answered) return;
      *answered = true;
      response.version(version);
      response.prepare_payload();
      self->Answer(std::make_shared<HttpResponse>(std::move(response)));
    };
    try {
      owner_.options.http->Serve(std::move(request), reply);
    } catch (const std::exception& e) {
      LogError(std::string("web request failed: ") + e.what());
      reply(std::move(*MakeResponse(http::status::internal_server_error, version, "internal error\n")));
    }
  }

  void OnUpgradeRequest(beast::error_code ec) {
    if (ec || finished_) return Finish();
    upgrade_ = parser_->release();
    parser_.reset();
    UpgradeVerdict verdict;
    if (admitted_ && !owner_.options.automation) {
      verdict = UpgradeVerdict::Refuse(http::status::not_found, "no such endpoint\n");
    } else if (admitted_) {
      verdict = JudgeUpgrade(upgrade_, listener_.needs_token, owner_.options.token);
    } else {
      // Over the cap: told so whatever it asked for. The request was read
      // first, so the answer is not lost to a reset of unread input.
      listener_.refusals.Log(LogLevel::Warning, "refused a connection on " + listener_.name + ": " +
                                                    std::to_string(listener_.admitted) + " connections are open there " +
                                                    "(MaxConnections " + std::to_string(owner_.options.max_connections) + ")");
      verdict = UpgradeVerdict::Refuse(http::status::service_unavailable, "too many connections\n");
    }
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
      if (ec || self->finished_) return self->Finish();
      self->deadline_.cancel();
      self->open_ = true;
      self->ws_.text(true);
      self->Read();
    });
  }

  void Read() {
    auto self = this->shared_from_this();
    buffer_.consume(buffer_.size());
    if (buffer_.capacity() > kKeptReadBuffer) buffer_.shrink_to_fit();
    ws_.async_read(buffer_, [self](beast::error_code ec, size_t) {
      if (ec || self->finished_) {
        // A closed or broken connection, or a message over the limit (which
        // Beast has already answered with close code 1009, too big): the
        // connection ends; its objects are released. A message read just
        // before the connection ended is not served: nothing of it could be
        // answered, and what it made would outlive the connection. The
        // socket is closed too, so a write still waiting on a client that
        // reads nothing ends now rather than hold the session.
        return self->Close();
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
      return Send(Text(ReplyMessage(id, nullptr, ErrorObject(rpc_error::kInvalidParams, std::string("message refused: ") + e.what(), nullptr))));
    } catch (const std::exception& e) {
      return Send(Text(ReplyMessage(nullptr, nullptr, ErrorObject(rpc_error::kParseError, "parse error", nullptr))));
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
    if (msg.is_array()) return ServeBatch(std::move(msg));
    Serve(std::move(msg), [self = this->shared_from_this()](Json reply) {
      if (!reply.is_null()) self->Send(Text(reply));
    });
  }

  static std::string Text(const Json& message) { return message.dump(-1, ' ', false, Json::error_handler_t::replace); }

  // Serves one request; `out` receives its reply message, or null for a
  // notification, on the main thread.
  void Serve(Json msg, std::function<void(Json)> out) {
    if (!msg.is_object()) return out(ReplyMessage(nullptr, nullptr, ErrorObject(rpc_error::kInvalidRequest, "invalid request", nullptr)));
    Json id = msg.contains("id") ? msg["id"] : Json(nullptr);
    // An id the server cannot take (true, an object, an array, a number with
    // a fraction or an exponent, an integer beyond 64 bits that the parser
    // rounded to a double) is never echoed: the reply to such a request
    // names no request, with id null.
    const bool usable_id = id.is_null() || id.is_string() || id.is_number_integer();
    if (!IsVersion2(msg) || !msg.contains("method") || !msg["method"].is_string() ||
        (msg.contains("params") && !msg["params"].is_object() && !msg["params"].is_array()) || !usable_id) {
      return out(ReplyMessage(usable_id ? id : Json(nullptr), nullptr,
                              ErrorObject(rpc_error::kInvalidRequest, "invalid request", nullptr)));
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
  // the last is ready (nothing when all were notifications). The replies are
  // written out as they come, and the text gathered counts against
  // OutgoingQueueLimit with the queue: a batch of large replies ends the
  // connection as a client that does not read does, and the elements not
  // yet served then are not.
  void ServeBatch(Json batch) {
    if (batch.empty())
      return Send(Text(ReplyMessage(nullptr, nullptr, ErrorObject(rpc_error::kInvalidRequest, "empty batch", nullptr))));
    struct Collect {
      size_t left;
      std::string text;  // "[" and the replies so far, separated by commas
    };
    auto c = std::make_shared<Collect>(Collect{batch.size(), {}});
    auto add = [self = this->shared_from_this(), c](Json reply) {
      if (!reply.is_null() && self->open_ && !self->overflowed_) {
        c->text += c->text.empty() ? "[" : ",";
        c->text += Text(reply);
        if (self->outbox_bytes_ + c->text.size() > self->owner_.options.outgoing_queue_limit) {
          self->Overflow(self->outbox_bytes_ + c->text.size());
          std::string().swap(c->text);
        }
      }
      if (--c->left == 0 && !c->text.empty()) self->Send(std::move(c->text) + "]");
    };
    for (Json& m : batch) {
      if (overflowed_ || finished_) break;
      if (m.is_array()) {  // no batch inside a batch
        add(ReplyMessage(nullptr, nullptr, ErrorObject(rpc_error::kInvalidRequest, "invalid request", nullptr)));
        continue;
      }
      Serve(std::move(m), add);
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

  // Queues a message for the client. The queue is bounded by
  // OutgoingQueueLimit (bytes): a client that does not read its replies
  // while it goes on sending requests would otherwise make the server hold
  // them without end. One message always goes when nothing else waits, so a
  // reply larger than the bound still reaches a client that reads.
  void Send(std::string text) {
    if (!open_ || overflowed_) return;
    if (!outbox_.empty() && outbox_bytes_ + text.size() > owner_.options.outgoing_queue_limit)
      return Overflow(outbox_bytes_ + text.size());
    outbox_bytes_ += text.size();
    outbox_.push_back(std::move(text));
    if (outbox_.size() == 1) WriteNext();
  }

  // The messages for the client would pass OutgoingQueueLimit: the
  // connection ends, and nothing more is queued meanwhile.
  void Overflow(size_t bytes) {
    overflowed_ = true;
    LogWarning("closing connection " + std::to_string(id_) + " on " + listener_.name + ": its client does not read; " +
               std::to_string(bytes) + " bytes of messages for it would wait, over OutgoingQueueLimit " +
               std::to_string(owner_.options.outgoing_queue_limit));
    // Closed from a handler of its own: Send runs inside request handlers,
    // which must not see their connection end (and its objects go) under
    // their feet.
    asio::post(owner_.apartment.context(), [self = this->shared_from_this()] { self->Close(); });
  }

  void WriteNext() {
    auto self = this->shared_from_this();
    ws_.async_write(asio::buffer(outbox_.front()), [self](beast::error_code ec, size_t) {
      if (ec || self->finished_) return self->Finish();
      self->outbox_bytes_ -= self->outbox_.front().size();
      self->outbox_.pop_front();
      if (!self->outbox_.empty()) self->WriteNext();
    });
  }

  void Finish() {
    if (finished_) return;
    finished_ = true;
    bool was_open = open_;
    open_ = false;
    deadline_.cancel();
    // The memory of the messages that did not go, at once: the connection
    // may hold up to OutgoingQueueLimit. The first one is being written
    // (WriteNext runs while the queue is not empty) and the write reads it
    // until its handler runs: it stays until then, with the session.
    if (!outbox_.empty()) {
      outbox_.erase(std::next(outbox_.begin()), outbox_.end());
      outbox_.shrink_to_fit();
    }
    outbox_bytes_ = 0;
    if (admitted_) --listener_.admitted;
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
  Listener& listener_;
  const bool admitted_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;  // until the upgrade request is read
  http::request<http::string_body> upgrade_;
  std::deque<std::string> outbox_;
  size_t outbox_bytes_ = 0;  // the sizes of the messages in outbox_
  struct Pending {
    std::function<void(std::optional<Json>)> done;
    std::shared_ptr<asio::steady_timer> timer;
  };
  std::map<uint64_t, Pending> pending_;  // our requests (events) waiting for the client
  uint64_t next_request_ = 1;
  uint64_t id_;
  asio::steady_timer deadline_;  // of the upgrade
  bool open_ = false;
  bool closing_ = false;
  bool finished_ = false;
  bool overflowed_ = false;  // closing: OutgoingQueueLimit passed
};

template <typename Acceptor>
void RemoteEndpoint::Impl::Accept(Acceptor& acceptor, Listener& listener) {
  acceptor.async_accept([this, &acceptor, &listener](beast::error_code ec, typename Acceptor::protocol_type::socket socket) {
    if (stopped || ec == asio::error::operation_aborted) return;
    if (ec) return PauseAccepting(acceptor, listener, ec);
    if (listener.failed_accepts > 0) {
      listener.resumes.Log(LogLevel::Info, "accepting connections on " + listener.name + " again, after " +
                                               std::to_string(listener.failed_accepts) + " failed attempts");
      listener.failed_accepts = 0;
      listener.backoff = std::chrono::milliseconds(0);
    }
    // Replies leave in one write each: without this a reply larger than a
    // segment waits for the client's delayed acknowledgement (some 40 ms).
    if constexpr (std::is_same_v<typename Acceptor::protocol_type, asio::ip::tcp>) {
      beast::error_code nodelay_ec;
      socket.set_option(asio::ip::tcp::no_delay(true), nodelay_ec);
    }
    const bool admitted = listener.admitted < options.max_connections;
    if (admitted) ++listener.admitted;
    uint64_t id = next_session++;
    auto s = std::make_shared<Session<typename Acceptor::protocol_type::socket>>(*this, std::move(socket), listener,
                                                                                 admitted, id);
    sessions[id] = s;
    s->Start();
    Accept(acceptor, listener);
  });
}

template <typename Acceptor>
void RemoteEndpoint::Impl::PauseAccepting(Acceptor& acceptor, Listener& listener, const beast::error_code& ec) {
  listener.backoff = listener.backoff.count() == 0 ? kFirstAcceptPause : std::min(listener.backoff * 2, kLongestAcceptPause);
  // Once per episode: the pauses go on quietly until an accept works.
  if (listener.failed_accepts++ == 0)
    listener.episodes.Log(LogLevel::Warning, "cannot accept connections on " + listener.name + ": " + AcceptFailure(ec) +
                                                 "; trying again after pauses growing from " +
                                                 Seconds(kFirstAcceptPause) + " to " + Seconds(kLongestAcceptPause));
  listener.pause.expires_after(listener.backoff);
  listener.pause.async_wait([this, &acceptor, &listener](beast::error_code wait_ec) {
    if (wait_ec || stopped) return;
    Accept(acceptor, listener);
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
    m.unix_socket_id = IdentifySocketFile(socket_path);
    m.Accept(m.unix_acceptor, m.unix_listener);
  }
  m.Accept(m.tcp_acceptor, m.tcp_listener);
}

void RemoteEndpoint::Stop() {
  Impl& m = *impl_;
  if (m.stopped) return;
  m.stopped = true;
  beast::error_code ec;
  m.tcp_acceptor.close(ec);
  m.unix_acceptor.close(ec);
  m.tcp_listener.pause.cancel();
  m.unix_listener.pause.cancel();
  // Removed only while it is still the socket this endpoint made.
  if (!m.options.unix_socket.empty()) RemoveSocketFileIfSame(m.options.unix_socket, m.unix_socket_id);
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
