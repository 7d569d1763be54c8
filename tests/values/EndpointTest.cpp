// The remote endpoint over real sockets: a test handler on the apartment's
// main thread, clients on the test thread.
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <atomic>
#include <future>
#include <limits>
#include <map>
#include <vector>
#include <thread>

#include "Apartment.h"
#include "RemoteEndpoint.h"
#include "RpcClient.h"
#include "support/JsonShapes.h"
#include "support/TempHome.h"

using namespace itarnvale;
using namespace std::chrono_literals;

namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;

// A bare WebSocket client over TCP, for what RpcClient does not show: the
// close codes of the closing handshake.
struct RawClient {
  RawClient(uint16_t port, const std::string& token) {
    boost::asio::ip::tcp::resolver resolver(io);
    boost::asio::connect(ws.next_layer(), resolver.resolve("127.0.0.1", std::to_string(port)));
    ws.set_option(websocket::stream_base::decorator([token](websocket::request_type& req) {
      req.set(beast::http::field::authorization, "Bearer " + token);
    }));
    ws.handshake("127.0.0.1:" + std::to_string(port), "/automation");
  }
  boost::asio::io_context io;
  websocket::stream<boost::asio::ip::tcp::socket> ws{io};
};

using itarnvale::test::ArrayOfZeros;
using itarnvale::test::Nested;
using itarnvale::test::ObjectOfKeys;

class TestHandler : public RpcHandler {
 public:
  explicit TestHandler(Apartment& a) : apartment_(a) {}

  void Handle(RpcConnection& from, const std::string& method, const Json& params, Respond respond) override {
    EXPECT_TRUE(apartment_.IsMainThread());
    if (method == "echo") return respond({params, std::nullopt});
    if (method == "raise") throw RpcError(rpc_error::kAutomationError, "boom", {{"hresult", 0x80020009}});
    if (method == "event") {
      // The reply goes out when the client's answer (or the time-out) comes.
      from.Request("Event", {{"event", "OnTest"}, {"args", {{"Stop", false}}}},
                   std::chrono::milliseconds(params.value("timeout_ms", 5000)),
                   [respond](std::optional<Json> reply) {
                     respond({{{"reply", reply ? *reply : Json(nullptr)}}, std::nullopt});
                   });
      return;
    }
    if (method == "worker") {
      // A worker's result reaches the main thread, which answers then.
      workers_.emplace_back([this, respond] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        apartment_.Post([respond] { respond({{{"flag", 42}}, std::nullopt}); });
      });
      return;
    }
    if (method == "later") {
      // Answered after `ms` milliseconds: later requests may overtake it.
      int ms = params.value("ms", 200);
      workers_.emplace_back([this, respond, ms] {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        apartment_.Post([respond, ms] { respond({{{"slept", ms}}, std::nullopt}); });
      });
      return;
    }
    throw RpcError(rpc_error::kMethodNotFound, "no method " + method);
  }
  void Closed(RpcConnection&) override { ++closed; }

  std::atomic<int> closed{0};

 private:
  Apartment& apartment_;
  std::vector<std::jthread> workers_;  // main thread only; joined with the handler
};

class EndpointTest : public ::testing::Test {
 protected:
  void SetUp() override {
    EndpointOptions o;
    o.port = 0;
    o.unix_socket = home / "itarnvale.sock";
    o.token = "secret-token";
    o.max_message = 64 * 1024;
    std::promise<uint16_t> bound;
    auto port = bound.get_future();
    main_ = std::thread([this, o, &bound] {
      endpoint_ = std::make_unique<RemoteEndpoint>(apartment_, handler_, o);
      endpoint_->Start();
      bound.set_value(endpoint_->port());
      apartment_.Run();
      endpoint_.reset();
    });
    port_ = port.get();
  }
  void TearDown() override {
    apartment_.Post([this] { endpoint_->Stop(); apartment_.Stop(); });
    main_.join();
  }
  std::unique_ptr<RpcClient> Tcp() { return RpcClient::ConnectTcp("127.0.0.1", port_, "secret-token"); }

  itarnvale::test::TempHome home;
  Apartment apartment_;
  TestHandler handler_{apartment_};
  std::unique_ptr<RemoteEndpoint> endpoint_;
  std::thread main_;
  uint16_t port_ = 0;
};

}  // namespace

TEST_F(EndpointTest, CallsOverTcpAndTheUnixSocket) {
  auto tcp = Tcp();
  Json params = {{"n", 9007199254740993LL}, {"text", "门禁"}};
  EXPECT_EQ(tcp->Call("echo", params), params);
  auto local = RpcClient::ConnectUnix(home / "itarnvale.sock");
  EXPECT_EQ(local->Call("echo", {{"x", 1}}), (Json{{"x", 1}}));
  try {
    tcp->Call("raise");
    ADD_FAILURE() << "no error";
  } catch (const RpcError& e) {
    EXPECT_EQ(e.code(), rpc_error::kAutomationError);
    EXPECT_EQ(std::string(e.what()), "boom");
    EXPECT_EQ(e.data()["hresult"], 0x80020009);
  }
  EXPECT_THROW(tcp->Call("nothing"), RpcError);
}

TEST_F(EndpointTest, TcpWithoutTheTokenIsRefused) {
  EXPECT_ANY_THROW(RpcClient::ConnectTcp("127.0.0.1", port_, ""));
  EXPECT_ANY_THROW(RpcClient::ConnectTcp("127.0.0.1", port_, "wrong-token"));
  EXPECT_NO_THROW(Tcp()->Call("echo"));
}

TEST_F(EndpointTest, EventReplyCarriesOutValuesAndHandlersMayCallBack) {
  auto client = Tcp();
  int callbacks = 0;
  client->OnRequest([&](const std::string& method, const Json& params) {
    EXPECT_EQ(method, "Event");
    EXPECT_EQ(params["args"]["Stop"], false);
    // A call into the server from inside the event handler.
    EXPECT_EQ(client->Call("echo", {{"inner", true}}), (Json{{"inner", true}}));
    ++callbacks;
    return Json{{"out", {{"Stop", true}}}};
  });
  Json r = client->Call("event");
  EXPECT_EQ(callbacks, 1);
  EXPECT_EQ(r["reply"]["out"]["Stop"], true);
}

TEST_F(EndpointTest, ASilentClientTimesOutWhileOthersAreServed) {
  auto silent = Tcp();
  silent->SendRaw(R"({"jsonrpc":"2.0","id":7,"method":"event","params":{"timeout_ms":800}})");
  // The server waits for the silent client's reply and serves another
  // client meanwhile.
  auto other = Tcp();
  for (int i = 0; i < 5; ++i) EXPECT_EQ(other->Call("echo", {{"i", i}}), (Json{{"i", i}}));
  EXPECT_EQ(other->Call("worker"), (Json{{"flag", 42}}));
  auto event = silent->ReadMessage();
  ASSERT_TRUE(event);
  EXPECT_EQ((*event)["method"], "Event");
  auto reply = silent->ReadMessage();
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["id"], 7);
  EXPECT_TRUE((*reply)["result"]["reply"].is_null());
}

TEST_F(EndpointTest, MalformedAndOversizedMessages) {
  auto client = Tcp();
  struct Case {
    const char* text;
    int code;
  } cases[] = {
      {"{not json", rpc_error::kParseError},
      {R"({"jsonrpc":"2.0","id":1})", rpc_error::kInvalidRequest},
      {R"({"jsonrpc":"2.0","id":1,"method":5})", rpc_error::kInvalidRequest},
      {R"({"jsonrpc":"2.0","id":1,"method":"echo","params":"x"})", rpc_error::kInvalidRequest},
      {R"({"jsonrpc":"2.0","id":{"a":1},"method":"echo"})", rpc_error::kInvalidRequest},
  };
  for (const auto& c : cases) {
    client->SendRaw(c.text);
    auto reply = client->ReadMessage();
    ASSERT_TRUE(reply) << c.text;
    EXPECT_EQ((*reply)["error"]["code"], c.code) << c.text;
  }
  EXPECT_EQ(client->Call("echo", {{"still", "here"}}), (Json{{"still", "here"}}));
  // A batch of things that are no requests: one error each, in one array;
  // an empty batch is one error.
  client->SendRaw("[1,2]");
  auto batch = client->ReadMessage();
  ASSERT_TRUE(batch && batch->is_array() && batch->size() == 2) << (batch ? batch->dump() : "nothing");
  for (const Json& r : *batch) EXPECT_EQ(r["error"]["code"], rpc_error::kInvalidRequest);
  client->SendRaw("[]");
  batch = client->ReadMessage();
  ASSERT_TRUE(batch && batch->is_object());
  EXPECT_EQ((*batch)["error"]["code"], rpc_error::kInvalidRequest);
  // Over the message limit: the connection ends, the server goes on.
  client->SendRaw(std::string(100 * 1024, ' '));
  EXPECT_FALSE(client->ReadMessage().has_value());
  EXPECT_EQ(Tcp()->Call("echo", {{"after", 1}}), (Json{{"after", 1}}));
}

// A message is the whole frame: one JSON value with whitespace around it. A
// NUL byte does not end the text (JSONTestSuite n_multidigit_number_then_00),
// and anything but whitespace after the value makes the message a parse
// error, with id null, and nothing of it is carried out.
TEST_F(EndpointTest, AMessageIsTheWholeFrame) {
  auto client = Tcp();
  const std::string request = R"({"jsonrpc":"2.0","id":1,"method":"echo","params":{"n":1}})";
  const std::string nul(1, '\0');
  const std::string cases[] = {
      request + nul + "garbage",
      "123" + nul,
      request + nul,
      nul + request,
      R"({"jsonrpc":"2.0","id":1,)" + nul + R"("method":"echo"})",
      "[" + request + "]" + nul + "]",
      request + " x",
      request + request,
      request + "]",
      "123 4",
  };
  for (const std::string& text : cases) {
    client->SendRaw(text);
    auto reply = client->ReadMessage();
    ASSERT_TRUE(reply) << Json(text).dump();
    EXPECT_EQ((*reply)["error"]["code"], rpc_error::kParseError) << Json(text).dump() << " -> " << reply->dump();
    EXPECT_TRUE((*reply)["id"].is_null()) << Json(text).dump() << " -> " << reply->dump();
  }
  // Whitespace around the value is no part of it.
  client->SendRaw(" \t\r\n" + request + "\n \t\r");
  auto reply = client->ReadMessage();
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["id"], 1);
  EXPECT_EQ((*reply)["result"], (Json{{"n", 1}})) << reply->dump();
}

// An Invalid Request reply names the request by its id only when the id is
// one the server takes (a string, an integer of up to 64 bits, null); any
// other id (true, an object, an array, a fraction, an integer beyond 64 bits
// that reads as a double) gets null.
TEST_F(EndpointTest, AnInvalidRequestEchoesOnlyAnIdTheServerTakes) {
  auto client = Tcp();
  struct Case {
    const char* id;
    Json expected;
    bool with_method;  // with "method", so that only the id makes it invalid
  } cases[] = {
      {"true", nullptr, true},
      {"false", nullptr, true},
      {R"({"a":1})", nullptr, true},
      {"[]", nullptr, true},
      {"[7]", nullptr, true},
      {"1.5", nullptr, true},
      {"1e2", nullptr, true},
      {"18446744073709551616", nullptr, true},
      {"-9223372036854775809", nullptr, true},
      {"123456789012345678901234567890", nullptr, true},
      // Ids the server takes, on requests invalid for another reason.
      {"7", 7, false},
      {R"("s-1")", "s-1", false},
      {"null", nullptr, false},
      {"18446744073709551615", Json(18446744073709551615ULL), false},
      {"-9223372036854775808", Json(std::numeric_limits<int64_t>::min()), false},
  };
  for (const Case& c : cases) {
    const std::string text = std::string(R"({"jsonrpc":"2.0","id":)") + c.id +
                             (c.with_method ? R"(,"method":"echo","params":{}})" : "}");
    client->SendRaw(text);
    auto reply = client->ReadMessage();
    ASSERT_TRUE(reply) << text;
    EXPECT_EQ((*reply)["error"]["code"], rpc_error::kInvalidRequest) << text << " -> " << reply->dump();
    EXPECT_EQ((*reply)["id"], c.expected) << text << " -> " << reply->dump();
    // The same request alone in a batch: the entry has the same id.
    client->SendRaw("[" + text + "]");
    auto batch = client->ReadMessage();
    ASSERT_TRUE(batch && batch->is_array() && batch->size() == 1) << (batch ? batch->dump() : "nothing");
    EXPECT_EQ((*batch)[0]["id"], c.expected) << text << " -> " << batch->dump();
  }
  // The ids the server takes name a served request's reply as they came.
  for (const char* id : {"7", R"("s-1")", "18446744073709551615", "-9223372036854775808"}) {
    client->SendRaw(std::string(R"({"jsonrpc":"2.0","id":)") + id + R"(,"method":"echo","params":{"k":2}})");
    auto reply = client->ReadMessage();
    ASSERT_TRUE(reply) << id;
    EXPECT_EQ((*reply)["id"], Json::parse(id)) << reply->dump();
    EXPECT_EQ((*reply)["result"], (Json{{"k", 2}})) << reply->dump();
  }
}

TEST_F(EndpointTest, ClosedConnectionsAreReported) {
  {
    auto a = Tcp();
    a->Call("echo");
    auto b = RpcClient::ConnectUnix(home / "itarnvale.sock");
    b->Call("echo");
  }
  for (int i = 0; i < 100 && handler_.closed < 2; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(handler_.closed, 2);
}

// Replies leave when their work ends, in any order; a batch is served as if
// each request came alone and answered as one array once all are done.
TEST_F(EndpointTest, RepliesLeaveWhenReadyAndBatchesComeBackWhole) {
  auto client = Tcp();
  client->SendRaw(R"({"jsonrpc":"2.0","id":1,"method":"later","params":{"ms":400}})");
  client->SendRaw(R"({"jsonrpc":"2.0","id":2,"method":"echo","params":{"fast":true}})");
  auto first = client->ReadMessage();
  auto second = client->ReadMessage();
  ASSERT_TRUE(first && second);
  EXPECT_EQ((*first)["id"], 2) << "the quick reply overtakes the slow one";
  EXPECT_EQ((*second)["id"], 1);
  EXPECT_EQ((*second)["result"]["slept"], 400);

  client->SendRaw(R"([{"jsonrpc":"2.0","id":"a","method":"later","params":{"ms":100}},
                      {"jsonrpc":"2.0","method":"echo","params":{}},
                      {"jsonrpc":"2.0","id":"b","method":"nothing"},
                      {"jsonrpc":"2.0","id":"c","method":"echo","params":{"c":3}}])");
  auto batch = client->ReadMessage();
  ASSERT_TRUE(batch && batch->is_array()) << (batch ? batch->dump() : "nothing");
  std::map<std::string, Json> by_id;
  for (const Json& r : *batch) by_id[r["id"].get<std::string>()] = r;
  ASSERT_EQ(by_id.size(), 3u) << "the notification gets no reply";
  EXPECT_EQ(by_id["a"]["result"]["slept"], 100);
  EXPECT_EQ(by_id["b"]["error"]["code"], rpc_error::kMethodNotFound);
  EXPECT_EQ(by_id["c"]["result"]["c"], 3);
}

// A message nested more than 64 levels deep, wherever the nesting sits, is
// refused while it is parsed: −32602, with the id when it was read before the
// refusal; the connection goes on.
TEST_F(EndpointTest, DeepMessagesAreRefusedAndTheConnectionServesOn) {
  auto client = Tcp();
  const std::string deep = Nested(14500, "[", "", "]");
  struct Case {
    const char* what;
    std::string text;
    Json id;
  } cases[] = {
      {"deep in the arguments", R"({"jsonrpc":"2.0","id":5,"method":"echo","params":{"args":[)" + deep + "]}}", 5},
      {"deep inside the id", R"({"jsonrpc":"2.0","id":)" + deep + R"(,"method":"echo"})", nullptr},
      {"deep params before the id", R"({"jsonrpc":"2.0","method":"echo","params":{"a":)" + deep + R"(},"id":6})", nullptr},
      {"deep in a member of no meaning", R"({"jsonrpc":"2.0","id":"x","method":"echo","extra":)" + deep + "}", "x"},
      {"objects in objects", R"({"jsonrpc":"2.0","id":8,"method":"echo","params":)" + Nested(8000, R"({"a":)", "1", "}") + "}", 8},
      {"a batch holding a deep request", R"([{"jsonrpc":"2.0","id":9,"method":"echo","params":)" + deep + "}]", nullptr},
      {"65 levels in all", R"({"jsonrpc":"2.0","id":10,"method":"echo","params":{"p":)" + Nested(63, "[", "", "]") + "}}", 10},
  };
  int n = 0;
  for (const auto& c : cases) {
    client->SendRaw(c.text);
    auto reply = client->ReadMessage();
    ASSERT_TRUE(reply) << c.what;
    ASSERT_TRUE(reply->is_object()) << c.what << ": " << reply->dump().substr(0, 200);
    EXPECT_EQ((*reply)["error"]["code"], rpc_error::kInvalidParams) << c.what;
    EXPECT_NE((*reply)["error"]["message"].get<std::string>().find("64 levels"), std::string::npos)
        << c.what << ": " << (*reply)["error"]["message"];
    EXPECT_EQ((*reply)["id"], c.id) << c.what;
    ++n;
    EXPECT_EQ(client->Call("echo", {{"after", n}}), (Json{{"after", n}})) << c.what;
  }
  // 64 levels in all are served.
  Json params = Json::parse(R"({"p":)" + Nested(62, "[", "", "]") + "}");
  EXPECT_EQ(client->Call("echo", params), params);
}

// An object of more than 1024 keys is refused while it is parsed (−32602);
// one of 1024 is served.
TEST_F(EndpointTest, ObjectsOfMoreThan1024KeysAreRefused) {
  auto client = Tcp();
  Json within = Json::parse(ObjectOfKeys(1024));
  EXPECT_EQ(client->Call("echo", within), within);
  std::string repeated = "{";
  for (int i = 0; i < 1025; ++i) repeated += i ? R"(,"a":1)" : R"("a":1)";
  repeated += "}";
  for (const std::string& params : {ObjectOfKeys(1025), repeated, "{\"x\":[" + ObjectOfKeys(1025) + "]}"}) {
    client->SendRaw(R"({"jsonrpc":"2.0","id":"w","method":"echo","params":)" + params + "}");
    auto reply = client->ReadMessage();
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)["id"], "w");
    EXPECT_EQ((*reply)["error"]["code"], rpc_error::kInvalidParams) << reply->dump().substr(0, 200);
    EXPECT_NE((*reply)["error"]["message"].get<std::string>().find("1024 keys"), std::string::npos)
        << (*reply)["error"]["message"];
  }
  EXPECT_EQ(client->Call("echo", {{"still", "here"}}), (Json{{"still", "here"}}));
}

// "jsonrpc" must be exactly "2.0": otherwise the request is invalid (−32600),
// alone or in a batch, and a reply to an event is not taken as the reply.
TEST_F(EndpointTest, TheVersionMustBeExactly2_0) {
  auto client = Tcp();
  for (const char* version : {"", R"("jsonrpc":"1.0",)", R"("jsonrpc":2.0,)", R"("jsonrpc":"2.0 ",)",
                              R"("jsonrpc":null,)", R"("jsonrpc":"2",)", R"("jsonrpc":["2.0"],)"}) {
    client->SendRaw(std::string("{") + version + R"("id":3,"method":"echo","params":{}})");
    auto reply = client->ReadMessage();
    ASSERT_TRUE(reply) << version;
    EXPECT_EQ((*reply)["error"]["code"], rpc_error::kInvalidRequest) << version;
    EXPECT_EQ((*reply)["id"], 3) << version;
  }
  client->SendRaw(R"([{"id":1,"method":"echo","params":{}},{"jsonrpc":"2.0","id":2,"method":"echo","params":{"b":2}}])");
  auto batch = client->ReadMessage();
  ASSERT_TRUE(batch && batch->is_array() && batch->size() == 2) << (batch ? batch->dump() : "nothing");
  std::map<int, Json> by_id;
  for (const Json& r : *batch) by_id[r["id"].get<int>()] = r;
  EXPECT_EQ(by_id[1]["error"]["code"], rpc_error::kInvalidRequest);
  EXPECT_EQ(by_id[2]["result"], (Json{{"b", 2}}));

  // An event answered without the version: an invalid request, and the
  // event goes on waiting, here until its time-out.
  client->SendRaw(R"({"jsonrpc":"2.0","id":7,"method":"event","params":{"timeout_ms":1500}})");
  auto event = client->ReadMessage();
  ASSERT_TRUE(event);
  ASSERT_EQ((*event)["method"], "Event");
  client->SendRaw(Json{{"id", (*event)["id"]}, {"result", {{"out", {{"Stop", true}}}}}}.dump());
  auto refused = client->ReadMessage();
  ASSERT_TRUE(refused);
  EXPECT_EQ((*refused)["error"]["code"], rpc_error::kInvalidRequest) << refused->dump();
  auto reply = client->ReadMessage();
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["id"], 7);
  EXPECT_TRUE((*reply)["result"]["reply"].is_null()) << reply->dump();
}

// The closing handshake: a defined close code comes back as it was sent; an
// undefined one (below 1000, reserved, or 5000 and above) is a protocol
// error, answered with 1002.
TEST_F(EndpointTest, CloseCodesFrom5000UpAreAnsweredWith1002) {
  struct Case {
    uint16_t sent;
    uint16_t answered;
  } cases[] = {
      {1000, 1000}, {1001, 1001}, {3000, 3000}, {4999, 4999},
      {5000, 1002}, {5001, 1002}, {65535, 1002},
      {999, 1002}, {2999, 1002},
  };
  for (const auto& c : cases) {
    RawClient raw(port_, "secret-token");
    beast::error_code ec;
    raw.ws.close(websocket::close_reason(c.sent), ec);
    EXPECT_FALSE(ec) << c.sent << ": " << ec.message();
    EXPECT_EQ(raw.ws.reason().code, c.answered) << c.sent;
  }
  EXPECT_EQ(Tcp()->Call("echo", {{"after", 1}}), (Json{{"after", 1}}));
}

// A message over the limit ends the connection with close code 1009.
TEST_F(EndpointTest, AMessageOverTheLimitIsClosedWith1009) {
  RawClient raw(port_, "secret-token");
  raw.ws.text(true);
  raw.ws.write(boost::asio::buffer(std::string(64 * 1024 + 1, ' ')));
  beast::flat_buffer buffer;
  beast::error_code ec;
  raw.ws.read(buffer, ec);
  EXPECT_EQ(ec, websocket::error::closed) << ec.message();
  EXPECT_EQ(raw.ws.reason().code, websocket::close_code::too_big);
  // At the limit the message is read (and is no JSON).
  RawClient at(port_, "secret-token");
  at.ws.text(true);
  at.ws.write(boost::asio::buffer(std::string(64 * 1024, ' ')));
  buffer.clear();
  at.ws.read(buffer);
  EXPECT_EQ(Json::parse(beast::buffers_to_string(buffer.data()))["error"]["code"], rpc_error::kParseError);
}
