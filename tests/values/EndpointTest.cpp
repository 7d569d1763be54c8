// The remote endpoint over real sockets: a test handler on the apartment's
// main thread, clients on the test thread.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "Apartment.h"
#include "RemoteEndpoint.h"
#include "RpcClient.h"
#include "support/TempHome.h"

using namespace itarnvale;
using namespace std::chrono_literals;

namespace {

class TestHandler : public RpcHandler {
 public:
  explicit TestHandler(Apartment& a) : apartment_(a) {}

  Json Handle(RpcConnection& from, const std::string& method, const Json& params) override {
    EXPECT_TRUE(apartment_.IsMainThread());
    if (method == "echo") return params;
    if (method == "raise") throw RpcError(rpc_error::kAutomationError, "boom", {{"hresult", 0x80020009}});
    if (method == "event") {
      auto reply = from.Request("Event", {{"event", "OnTest"}, {"args", {{"Stop", false}}}},
                                std::chrono::milliseconds(params.value("timeout_ms", 5000)));
      return {{"reply", reply ? *reply : Json(nullptr)}};
    }
    if (method == "worker") {
      // A worker hands its result to the main thread while the main thread
      // waits for it.
      int flag = 0;
      std::thread worker([&] {
        std::this_thread::sleep_for(50ms);
        apartment_.RunOnMain([&] { flag = 42; });
      });
      apartment_.WaitUntil([&] { return flag != 0; });
      worker.join();
      return {{"flag", flag}};
    }
    throw RpcError(rpc_error::kMethodNotFound, "no method " + method);
  }
  void Closed(RpcConnection&) override { ++closed; }

  std::atomic<int> closed{0};

 private:
  Apartment& apartment_;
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
      {"[1,2]", rpc_error::kInvalidRequest},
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
  // Over the message limit: the connection ends, the server goes on.
  client->SendRaw(std::string(100 * 1024, ' '));
  EXPECT_FALSE(client->ReadMessage().has_value());
  EXPECT_EQ(Tcp()->Call("echo", {{"after", 1}}), (Json{{"after", 1}}));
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
