// The fixture of the remote member tests: the server program started by
// process id in a temporary home, one simulated terminal over loopback
// entered into its directory through a DevControl, the bundled
// libtarnvale.so seen through the counting library (which writes down every
// connect and close), one worker thread (so the counted connects and closes
// are those of one connection) and short time-outs.
//
// The test's target defines ITARNVALE_SERVER and COUNTING_LIBRARY.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "DeviceProtocol.h"
#include "HexText.h"
#include "JsonValue.h"
#include "NameCase.h"
#include "RpcClient.h"
#include "Simulator.h"
#include "support/RemoteServer.h"
#include "support/SimTerminal.h"

namespace itarnvale::test {

// n zero bytes as hex digits.
inline std::string Z(size_t n) { return std::string(2 * n, '0'); }

// Bytes as lower-case hex digits, as the simulator shows them.
using ::itarnvale::sim::Hex;

// A byte-array argument from lower-case hex digits (anything else is a
// mistake in the test, and throws), and the expectation of one (see
// ExpectOuts and ExpectReceived).
inline Json B(const std::string& hex) {
  std::optional<std::vector<uint8_t>> bytes = ::itarnvale::sim::FromHex(hex);
  if (!bytes) throw std::invalid_argument("not lower-case hex digits: " + hex);
  return VariantToJson(Variant::Bytes(*bytes));
}
inline Json H(const std::string& hex) { return Json{{"hex", hex}}; }

class OneTerminalSite : public ::testing::Test {
 protected:
  // Terminal 5 over TCP unless the fixture passes its own; `device` goes
  // into System.ini's [Device] section besides the time-outs and the
  // library.
  void StartSite(const std::string& device = "",
                 ::itarnvale::sim::TerminalConfig terminal = SimTerminal(5, ::itarnvale::sim::ChannelKind::kTcp)) {
    sim = std::make_unique<::itarnvale::sim::Simulator>(std::vector<::itarnvale::sim::TerminalConfig>{terminal});
    StartServer(device);
  }
  // A server of its own (a fresh home) on the same simulator.
  void StartServer(const std::string& device = "") {
    dev = Json();
    client.reset();
    server.reset();
    server = std::make_unique<RemoteServer>(ITARNVALE_SERVER, "DeviceThreads=1\n",
                                            "Timeout=300\nRetries=1\n" + device + "Library=" COUNTING_LIBRARY "\n");
    client = server->Connect();
    dev = Create("DevControl");
    RegisterSite(*client, dev, *sim);
  }

  Json Create(const std::string& cls) {
    return client->Call("CreateObject", {{"class", "ITarnvaleDrv." + cls}})["object"];
  }
  Json Invoke(const Json& object, const std::string& member, Json args) {
    return client->Call("Invoke", InvokeParams(object, member, std::move(args)));
  }
  // Makes terminal 5 the server's open connection.
  void Connected() { ASSERT_EQ(Invoke(dev, "TestConnection", {5})["return"], 0); }

  // The library's connects and closes so far, one line each.
  std::vector<std::string> LibraryCalls() const {
    std::ifstream in(server->home() / "library-calls.log");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  struct Cycle {
    int connects = 0;
    int closes_after_connect = 0;
    int closes = 0;
  };
  // What the library was asked since LibraryCalls() had `from` lines.
  Cycle CycleSince(size_t from) const {
    std::vector<std::string> lines = LibraryCalls();
    Cycle c;
    for (size_t i = from; i < lines.size(); ++i) {
      if (lines[i].rfind("ConnectDevice", 0) == 0) ++c.connects;
      if (lines[i] == "CloseDevice") {
        ++c.closes;
        if (c.connects > 0) ++c.closes_after_connect;
      }
    }
    return c;
  }

  // The in-values the terminal received in the last request of `code`,
  // against `want`: a number, a text (its bytes exactly) or H(hex) for a
  // block that starts with those bytes and is zero after them.
  void ExpectReceived(uint16_t code, const Json& want, const std::string& what) {
    std::optional<sdk::Values> got = sim->LastRequest(0, code);
    ASSERT_TRUE(got.has_value()) << what << ": nothing received";
    ASSERT_EQ(got->size(), want.size()) << what;
    for (size_t i = 0; i < want.size(); ++i) {
      const Json& w = want[i];
      const sdk::Value& v = (*got)[i];
      if (w.is_number()) {
        EXPECT_EQ(v.i, w.get<int64_t>()) << what << ", value " << i;
      } else if (w.is_string()) {
        EXPECT_EQ(std::string(v.bytes.begin(), v.bytes.end()), w.get<std::string>()) << what << ", value " << i;
      } else {
        const std::string hex = w["hex"];
        const std::string all = Hex(v.bytes);
        EXPECT_EQ(all.substr(0, hex.size()), hex) << what << ", block " << i;
        EXPECT_EQ(all.substr(std::min(hex.size(), all.size())), Z((all.size() - std::min(hex.size(), all.size())) / 2))
            << what << ", block " << i << " after its first " << hex.size() / 2 << " bytes";
      }
    }
  }
  // The outs of a reply against `want` (by name): JSON values (floating-
  // point ones to within rounding), H(hex) for a byte array of exactly
  // those bytes.
  static void ExpectOuts(const Json& reply, const Json& want, const std::string& what) {
    EXPECT_EQ(reply["out"].size(), want.size()) << what << ": " << reply["out"].dump();
    for (const auto& [name, w] : want.items()) {
      ASSERT_TRUE(reply["out"].contains(name)) << what << ": no out " << name;
      const Json& got = reply["out"][name];
      if (w.is_object() && w.contains("hex")) {
        EXPECT_EQ(Hex(JsonToVariant(got).bytes()), w["hex"].get<std::string>()) << what << ", " << name;
      } else if (w.is_number_float()) {
        EXPECT_DOUBLE_EQ(got.get<double>(), w.get<double>()) << what << ", " << name;
      } else {
        EXPECT_EQ(got, w) << what << ", " << name;
      }
    }
  }
  // The terminal's settings by name against `want` (name -> the text
  // Simulator::Setting shows), letter case aside.
  void ExpectState(const Json& want, const std::string& what) {
    for (const auto& [name, w] : want.items()) {
      std::string got;
      try {
        got = sim->Setting(0, name);
      } catch (const std::exception& e) {
        ADD_FAILURE() << what << ": " << name << ": " << e.what();
        continue;
      }
      EXPECT_EQ(automation::FoldName(got), automation::FoldName(w.get<std::string>())) << what << ", " << name;
    }
  }

  std::unique_ptr<::itarnvale::sim::Simulator> sim;
  std::unique_ptr<RemoteServer> server;
  std::unique_ptr<RpcClient> client;
  Json dev;
};

}  // namespace itarnvale::test
