// The first-contact DevControl methods called remotely: the server program
// started by process id in a temporary home, loading the bundled
// libtarnvale.so beside it, driving a simulated terminal.
#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "DeviceRecord.h"
#include "JsonValue.h"
#include "RpcClient.h"
#include "Simulator.h"
#include "support/SimTerminal.h"
#include "support/ChildProcess.h"
#include "support/RemoteServer.h"
#include "support/TempHome.h"

using namespace itarnvale;
using namespace itarnvale::test;
using itarnvale::sim::ChannelKind;
using itarnvale::sim::Simulator;
using itarnvale::sim::TerminalConfig;

namespace {

using itarnvale::test::SimTerminal;

// The directory record of a terminal on a loopback port.
Json RecordJson(int32_t id, int32_t comm_type, int port) { return SiteRecord(id, comm_type, port); }

// Each test runs its own server process in a fresh temporary home. Start must be called first,
// because Invoke uses the client and the object handle that Start sets. TearDown does nothing when
// no server was started.
class RemoteCycle : public ::testing::Test {
 protected:
  // The ASSERTs here only leave Start, so callers wrap it in ASSERT_NO_FATAL_FAILURE. The given
  // device settings are appended under the [Device] section, after the fixed timeout and retry
  // lines.
  void Start(const std::string& device_settings) {
    home.Write("ITarnvale.ini", "[Options]\nApiPort=0\n");
    home.Write("System.ini", "[Device]\nTimeout=1000\nRetries=3\n" + device_settings);
    server = std::make_unique<ChildProcess>(
        std::vector<std::string>{ITARNVALE_SERVER, "--home", home.path().string()});
    std::string ready = server->ReadLine();
    // rfind at position 0 is a prefix test: the first line the server prints must begin with the
    // ready text.
    ASSERT_EQ(ready.rfind("itarnvale ready port=", 0), 0u) << ready;
    client = RpcClient::ConnectUnix(home / "itarnvale.sock");
    dev = client->Call("CreateObject", {{"class", "ITarnvaleDrv.DevControl"}})["object"];
  }
  void TearDown() override {
    if (!server) return;
    // Dropping the client first closes its connection before the server is signalled. The server
    // must then exit on its own with status 0.
    client.reset();
    kill(server->pid(), SIGTERM);
    int status = server->Wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  // The member may be a name or a number, as the call by DISPID below shows. The reply carries the
  // method's result under return and its out parameters under out.
  Json Invoke(const Json& member, Json args) {
    return client->Call("Invoke", {{"object", dev}, {"member", member}, {"kind", "method"}, {"args", std::move(args)}});
  }

  TempHome home;
  std::unique_ptr<ChildProcess> server;
  std::unique_ptr<RpcClient> client;
  Json dev;
};

}  // namespace

TEST_F(RemoteCycle, FirstContactMethodsThroughTheEndpoint) {
  Simulator sim({SimTerminal(5, ChannelKind::kTcp), SimTerminal(6, ChannelKind::kUdp)});
  // Only terminal 5 is registered. The search address points at the second, UDP terminal, which
  // the search at the end must find.
  ASSERT_NO_FATAL_FAILURE(Start("SearchAddress=" + sim.Address(1) + "\n"));
  ASSERT_EQ(Invoke("AddDevice", {RecordJson(5, ctTCP, sim.Port(0))})["return"], 0);

  EXPECT_EQ(Invoke("TestConnection", {5})["return"], 0);
  EXPECT_EQ(Invoke(0xCF, {5})["return"], 0);  // by DISPID
  Json r = Invoke("ReadDeviceDateTime", {5, "x"});
  EXPECT_EQ(r["return"], 0);
  std::string text = JsonToVariant(r["out"]["vDateTime"]).ToUtf8();
  EXPECT_EQ(text.size(), 14u) << text;
  EXPECT_EQ(Invoke("SetDeviceDatetime", {5, "250815123000"})["return"], 0);
  r = Invoke("ReadDeviceDateTime", {5, ""});
  EXPECT_EQ(JsonToVariant(r["out"]["vDateTime"]).ToUtf8().substr(0, 8), "20250815");
  // A ten-digit text and a fourteen-digit text with month 13 are both refused, with the distinct
  // codes 12 and 8.
  EXPECT_EQ(Invoke("SetDeviceDatetime", {5, "2508151230"})["return"], 12);
  EXPECT_EQ(Invoke("SetDeviceDatetime", {5, "20251315123000"})["return"], 8);
  r = Invoke("ReadDeviceSerialNo", {5, 0});
  EXPECT_EQ(r["return"], 0);
  EXPECT_EQ(JsonToVariant(r["out"]["SerialNo"]).ToInt64(), 100005);
  // Not registered: an all-zero block, refused by the library.
  EXPECT_EQ(Invoke("TestConnection", {99})["return"], 5);

  // Renumbering reaches both sides: the simulated terminal takes number 7, and so does the
  // directory row, so the new number connects.
  EXPECT_EQ(Invoke("ModifyDeviceID", {5, 7})["return"], 0);
  EXPECT_EQ(sim.DeviceId(0), 7);
  EXPECT_EQ(Invoke("TestConnection", {7})["return"], 0);

  // The search runs over UDP, so only the second simulated terminal, at the configured search
  // address, answers.
  r = Invoke("AutoSearchDev", {ctUDP, 0, 0, 0, nullptr});
  EXPECT_EQ(r["return"], 0);
  EXPECT_EQ(r["out"]["Dev_Count"], 1);
  auto list = JsonToVariant(r["out"]["Dev_List"]).bytes();
  // The device list has this fixed byte length whatever the count; only its first entry is
  // decoded.
  ASSERT_EQ(list.size(), 58112u);
  EXPECT_EQ(DecodeSearchArray(list, 1)[0].conn.Dev_ID, 6);
}

TEST_F(RemoteCycle, ALibraryThatCannotBeLoadedAnswers11) {
  ASSERT_NO_FATAL_FAILURE(Start("Library=no-such-library.so\n"));
  // Only the device call fails with 11. The directory call on the next line still succeeds without
  // the library.
  EXPECT_EQ(Invoke("TestConnection", {5})["return"], 11);
  EXPECT_EQ(Invoke("AddDevice", {RecordJson(5, ctTCP, 4000)})["return"], 0) << "the directory still works";
}
