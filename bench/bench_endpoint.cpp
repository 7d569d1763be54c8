// Remote round trips per second of a trivial automation call
// (DevControl.DeviceID, which does nothing) through the endpoint, against a
// raw WebSocket echo of a message of the same size, both on loopback in the
// same run. Goal: at least half of the raw echo. The echo server uses the
// endpoint's I/O model (asynchronous Beast on one io_context thread), so the
// ratio is the cost of the automation layer: JSON-RPC, dispatch through the
// type library, argument conversion.
//
// Then the refusal of an oversized argument (an object of 16,000 and of
// 160,000 keys, 0.2 and 1.8 MB) against the raw echo of the same bytes: a
// parse linear in the message's size keeps the two ratios alike, while one
// quadratic in the keys makes the larger about ten times worse.
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <thread>

#include "Apartment.h"
#include "AutomationServer.h"
#include "DataController.h"
#include "RemoteEndpoint.h"
#include "RpcClient.h"
#include "TarnvaleDevControl.h"
#include "support/JsonShapes.h"

using namespace itarnvale;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kCalls = 20000;

// The baseline: a WebSocket server that sends every message back, with the
// same I/O model as the endpoint (asynchronous, one io_context thread).
class EchoServer {
 public:
  EchoServer() : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}), ws_(io_) {
    acceptor_.async_accept(ws_.next_layer(), [this](beast::error_code ec) {
      if (ec) return;
      ws_.next_layer().set_option(asio::ip::tcp::no_delay(true), ec);
      ws_.async_accept([this](beast::error_code ec) {
        if (!ec) Read();
      });
    });
    thread_ = std::thread([this] { io_.run(); });
  }
  ~EchoServer() { thread_.join(); }
  uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  void Read() {
    ws_.async_read(buffer_, [this](beast::error_code ec, size_t) {
      if (ec) return;
      ws_.text(true);
      ws_.async_write(buffer_.data(), [this](beast::error_code ec, size_t) {
        if (ec) return;
        buffer_.consume(buffer_.size());
        Read();
      });
    });
  }
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  websocket::stream<asio::ip::tcp::socket> ws_;
  beast::flat_buffer buffer_;
  std::thread thread_;
};

struct DevControlObject {
  explicit DevControlObject(TDataController& d) : dev(d) {}
  TDevControl dev;
};

}  // namespace

int main() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "itv-bench.XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) return 1;
  std::filesystem::path home = tmpl;

  // The server side on its own main thread.
  TDataController data(home);
  Apartment apartment;
  AutomationServer server(automation::TypeLibrary::Embedded(), apartment);
  // DeviceID: a member with no behaviour, answered on the main thread.
  static const BoundObject<DevControlObject>::Table table = {
      {BoundObject<DevControlObject>::Key("DeviceID", automation::MemberKind::PropGet),
       [](DevControlObject&, Call& c) { (void)c.frame().Arg("Index").ToInt32(); }}};
  server.Register("DevControl", [&](const std::shared_ptr<EventChannel>&) {
    return std::make_unique<BoundObject<DevControlObject>>(std::make_unique<DevControlObject>(data), table);
  });
  EndpointOptions opts;
  opts.port = 0;
  opts.token = "bench";
  std::promise<uint16_t> bound;
  std::unique_ptr<RemoteEndpoint> endpoint;
  std::thread main_thread([&] {
    endpoint = std::make_unique<RemoteEndpoint>(apartment, server, opts);
    endpoint->Start();
    bound.set_value(endpoint->port());
    apartment.Run();
    endpoint.reset();
  });
  uint16_t port = bound.get_future().get();

  auto client = RpcClient::ConnectTcp("127.0.0.1", port, "bench");
  Json obj = client->Call("CreateObject", {{"class", "DevControl"}})["object"];
  Json params = {{"object", obj}, {"member", "DeviceID"}, {"kind", "get"}, {"args", {1}}};
  std::string request = Json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "Invoke"}, {"params", params}}.dump();

  EchoServer echo;
  asio::io_context io;
  websocket::stream<asio::ip::tcp::socket> raw(io);
  raw.next_layer().connect({asio::ip::make_address("127.0.0.1"), echo.port()});
  raw.next_layer().set_option(asio::ip::tcp::no_delay(true));
  raw.handshake("127.0.0.1", "/");
  raw.text(true);

  double ours = 1e9, base = 1e9;
  for (int round = 0; round < 3; ++round) {
    auto t0 = Clock::now();
    for (int i = 0; i < kCalls; ++i) client->Call("Invoke", params);
    ours = std::min(ours, std::chrono::duration<double>(Clock::now() - t0).count());
    t0 = Clock::now();
    beast::flat_buffer b;
    for (int i = 0; i < kCalls; ++i) {
      raw.write(asio::buffer(request));
      raw.read(b);
      b.consume(b.size());
    }
    base = std::min(base, std::chrono::duration<double>(Clock::now() - t0).count());
  }
  double refusal_ratio[2] = {0, 0};
  const size_t key_counts[2] = {16000, 160000};
  for (int k = 0; k < 2; ++k) {
    const std::string big = R"({"jsonrpc":"2.0","id":7,"method":"Invoke","params":{"object":)" + obj.dump() +
                            R"(,"member":"DeviceID","kind":"get","args":[)" + test::ObjectOfKeys(key_counts[k]) +
                            "]}}";
    double refuse = 1e9, echo_time = 1e9;
    for (int round = 0; round < 5; ++round) {
      auto t0 = Clock::now();
      client->SendRaw(big);
      auto reply = client->ReadMessage();
      refuse = std::min(refuse, std::chrono::duration<double>(Clock::now() - t0).count());
      if (!reply || !reply->contains("error")) {
        std::printf("the %zu-key argument was not refused\n", key_counts[k]);
        return 1;
      }
      t0 = Clock::now();
      beast::flat_buffer b;
      raw.write(asio::buffer(big));
      raw.read(b);
      echo_time = std::min(echo_time, std::chrono::duration<double>(Clock::now() - t0).count());
    }
    refusal_ratio[k] = refuse / echo_time;
    std::printf("an argument of %zu keys (%zu bytes): refused in %.1f ms; raw echo %.1f ms; refusal / echo = %.2f\n",
                key_counts[k], big.size(), refuse * 1e3, echo_time * 1e3, refusal_ratio[k]);
  }
  std::printf("growth of refusal / echo from 16,000 to 160,000 keys = %.2f  (goal: at most 2; quadratic: about 10)\n",
              refusal_ratio[1] / refusal_ratio[0]);
  raw.close(websocket::close_code::normal);
  client->Close();
  apartment.Post([&] {
    endpoint->Stop();
    apartment.Stop();
  });
  main_thread.join();
  std::filesystem::remove_all(home);

  double ours_rate = kCalls / ours, base_rate = kCalls / base;
  std::printf("remote calls (DevControl.DeviceID): %.0f round trips/s; raw WebSocket echo of %zu bytes: %.0f/s\n",
              ours_rate, request.size(), base_rate);
  std::printf("remote calls / raw echo = %.2f  (goal: at least 0.5)\n", ours_rate / base_rate);
  return 0;
}
