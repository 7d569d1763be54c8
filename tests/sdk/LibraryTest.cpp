// The device library's C functions against simulated terminals over real
// loopback sockets and pseudo-terminals.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <cmath>
#include <cstring>
#include <set>
#include <string>

#include "support/LoopbackPort.h"
#include "DeviceProtocol.h"
#include "Simulator.h"
#include "support/ChildProcess.h"
#include "support/TempHome.h"
#include "tarnvale.h"

using namespace itarnvale;
using itarnvale::sim::ChannelKind;
using itarnvale::sim::Simulator;
using itarnvale::sim::TerminalConfig;
namespace fn = itarnvale::sdk::fn;

extern "C" int32_t HeaderCheckConnectZeroBlock(void);  // HeaderCheck.c

namespace {

constexpr double kOneMinute = 1.0 / (24 * 60);

TerminalConfig Terminal(int32_t id, ChannelKind channel, std::string address = "") {
  TerminalConfig c;
  c.id = id;
  c.channel = channel;
  c.address = address.empty() ? "127.0.0.1:0" : address;
  return c;
}

TConnParamRec Block(int32_t id, int32_t comm_type, const std::string& ip = "127.0.0.1",
                    int32_t port = 0) {
  TConnParamRec b;
  std::memset(&b, 0, sizeof b);
  b.Dev_ID = id;
  b.CommType = comm_type;
  std::memcpy(b.IPAddress, ip.data(), std::min(ip.size(), sizeof b.IPAddress));
  b.IPPort = port;
  return b;
}

TConnParamRec BlockFor(const Simulator& sim, size_t i, int32_t id, int32_t comm_type) {
  return Block(id, comm_type, "127.0.0.1", sim.Port(i));
}

TConnParamRec SerialBlock(int32_t id, int32_t port, int32_t baud) {
  TConnParamRec b = Block(id, 0, "");
  b.ComPort = port;
  b.ComBaudrate = baud;
  return b;
}

using itarnvale::test::FreePort;

// Every test starts with no current connection and its own System.ini.
class LibraryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_STREQ(std::getenv("ITARNVALE_LOOPBACK_ONLY"), "1");
    WriteSettings("");
    ::setenv("ITARNVALE_HOME", home_.path().c_str(), 1);
    CloseDevice();
  }
  void TearDown() override {
    CloseDevice();
    ::unsetenv("ITARNVALE_HOME");
  }
  void WriteSettings(const std::string& extra) {
    home_.Write("System.ini", "[Device]\nTimeout=1000\nRetries=3\n" + extra);
  }
  std::string PtyPath(const std::string& name) const { return (home_ / name).string(); }

  test::TempHome home_;
};

// The C functions and the function table name the same set.
TEST(LibraryExports, EveryTableRowIsAnExportedFunction) {
  for (const auto& f : sdk::kFunctions)
    EXPECT_NE(::dlsym(RTLD_DEFAULT, std::string(f.name).c_str()), nullptr) << f.name;
}

TEST_F(LibraryTest, ConnectMakesTheTerminalCurrent) {
  Simulator sim({Terminal(5, ChannelKind::kTcp)});
  TConnParamRec b = BlockFor(sim, 0, 5, 1);
  ASSERT_EQ(ConnectDevice(b), 0);
  EXPECT_NE(GetDevHandle(), 0u);
  TConnParamRec cp;
  std::memset(&cp, 0xEE, sizeof cp);
  EXPECT_EQ(GetDeviceCP(&cp), 0);
  EXPECT_EQ(std::memcmp(&cp, &b, sizeof b), 0);
  EXPECT_EQ(sim.Executed(0, fn::kConnectDevice), 1u);
}

TEST_F(LibraryTest, ConnectForTheCurrentTerminalReusesItsChannel) {
  Simulator sim({Terminal(5, ChannelKind::kTcp)});
  TConnParamRec b = BlockFor(sim, 0, 5, 1);
  ASSERT_EQ(ConnectDevice(b), 0);
  uint32_t h = GetDevHandle();
  double t = 0;
  ASSERT_EQ(ReadDeviceTime(h, &t), 0);
  ASSERT_EQ(ConnectDevice(b), 0);
  EXPECT_EQ(GetDevHandle(), h);
  ASSERT_EQ(ReadDeviceTime(h, &t), 0);
  EXPECT_EQ(sim.Accepted(0), 1u);
  EXPECT_EQ(sim.Executed(0, fn::kConnectDevice), 1u);
  EXPECT_EQ(sim.Executed(0, fn::kReadDeviceTime), 2u);
}

TEST_F(LibraryTest, ConnectForAnotherTerminalReplacesTheCurrentOne) {
  Simulator sim({Terminal(5, ChannelKind::kTcp), Terminal(6, ChannelKind::kTcp)});
  ASSERT_EQ(ConnectDevice(BlockFor(sim, 0, 5, 1)), 0);
  uint32_t h5 = GetDevHandle();
  ASSERT_EQ(ConnectDevice(BlockFor(sim, 1, 6, 1)), 0);
  uint32_t h6 = GetDevHandle();
  EXPECT_NE(h5, h6);
  TConnParamRec cp;
  ASSERT_EQ(GetDeviceCP(&cp), 0);
  EXPECT_EQ(cp.Dev_ID, 6);
  double t = 0;
  EXPECT_EQ(ReadDeviceTime(h5, &t), 6) << "the replaced connection's handle is gone";
  EXPECT_EQ(ReadDeviceTime(h6, &t), 0);
  EXPECT_EQ(sim.Executed(0, fn::kReadDeviceTime), 0u);
  EXPECT_EQ(sim.Executed(1, fn::kReadDeviceTime), 1u);
  // Back to 5: its old channel was closed, so a new one is opened.
  ASSERT_EQ(ConnectDevice(BlockFor(sim, 0, 5, 1)), 0);
  EXPECT_EQ(sim.Accepted(0), 2u);
}

TEST_F(LibraryTest, UdpConnectForTheCurrentTerminalSendsNothing) {
  Simulator sim({Terminal(5, ChannelKind::kUdp)});
  TConnParamRec b = BlockFor(sim, 0, 5, 2);
  ASSERT_EQ(ConnectDevice(b), 0);
  uint32_t h = GetDevHandle();
  ASSERT_EQ(ConnectDevice(b), 0);
  EXPECT_EQ(GetDevHandle(), h);
  EXPECT_EQ(sim.Received(0, fn::kConnectDevice), 1u);
}

TEST_F(LibraryTest, ConnectNewDeviceNeverReuses) {
  Simulator sim({Terminal(5, ChannelKind::kTcp)});
  TConnParamRec b = BlockFor(sim, 0, 5, 1);
  ASSERT_EQ(ConnectDevice(b), 0);
  uint32_t h = GetDevHandle();
  ASSERT_EQ(ConnectNewDevice(b), 0);
  EXPECT_NE(GetDevHandle(), h);
  EXPECT_EQ(sim.Accepted(0), 2u);
  EXPECT_EQ(sim.Executed(0, fn::kConnectNewDevice), 1u);
}

TEST_F(LibraryTest, AfterAFailedConnectTheBlockStaysCurrentWithoutHandle) {
  Simulator sim({Terminal(5, ChannelKind::kTcp)});
  ASSERT_EQ(ConnectDevice(BlockFor(sim, 0, 5, 1)), 0);
  TConnParamRec dead = Block(7, 1, "127.0.0.1", FreePort());
  EXPECT_EQ(ConnectDevice(dead), 16);
  TConnParamRec cp;
  EXPECT_EQ(GetDeviceCP(&cp), 0);
  EXPECT_EQ(std::memcmp(&cp, &dead, sizeof dead), 0);
  EXPECT_EQ(GetDevHandle(), 0u);
  double t = 0;
  EXPECT_EQ(NewGetDeviceType(&t), 6);
  // The same block again is a new attempt, not a reuse.
  EXPECT_EQ(ConnectDevice(dead), 16);
  EXPECT_EQ(CloseDevice(), 0);
  std::memset(&cp, 0xEE, sizeof cp);
  EXPECT_EQ(GetDeviceCP(&cp), 6);
  TConnParamRec zero;
  std::memset(&zero, 0, sizeof zero);
  EXPECT_EQ(std::memcmp(&cp, &zero, sizeof zero), 0);
}

TEST_F(LibraryTest, ATerminalAnswersOnlyToItsOwnNumber) {
  Simulator sim({Terminal(5, ChannelKind::kTcp), Terminal(5, ChannelKind::kUdp)});
  EXPECT_EQ(ConnectDevice(BlockFor(sim, 0, 9, 1)), 16);
  EXPECT_EQ(ConnectDevice(BlockFor(sim, 1, 9, 2)), 16);
  EXPECT_EQ(GetDevHandle(), 0u);
  EXPECT_EQ(sim.Executed(0, fn::kConnectDevice), 0u);
  EXPECT_EQ(sim.Executed(1, fn::kConnectDevice), 0u);
}

TEST_F(LibraryTest, UnusableBlocksAnswerAStatusNotACrash) {
  WriteSettings("SerialPath1=" + (home_ / "no-such-tty").string() + "\n");
  TConnParamRec filled = Block(5, 1);
  std::memset(filled.IPAddress, '1', sizeof filled.IPAddress);  // no terminator
  filled.IPPort = 4001;
  TConnParamRec usb = Block(5, 3);
  std::strcpy(usb.USBPath, (home_ / "no-such-device").c_str());
  struct Case {
    const char* what;
    TConnParamRec block;
    int32_t want;
  } cases[] = {
      {"serial port 0", SerialBlock(5, 0, 9600), 5},
      {"serial port -3", SerialBlock(5, -3, 9600), 5},
      {"serial path missing", SerialBlock(5, 1, 9600), 5},
      {"serial port without a path of its own (/dev/ttyS4095)", SerialBlock(5, 4096, 9600), 5},
      {"all-zero block", SerialBlock(0, 0, 0), 5},
      {"unknown channel type", Block(5, 9, "127.0.0.1", 4001), 16},
      {"negative channel type", Block(5, -1, "127.0.0.1", 4001), 16},
      {"address not numeric", Block(5, 1, "terminal.local", 4001), 16},
      {"empty address", Block(5, 2, "", 4001), 16},
      {"port 0", Block(5, 1, "127.0.0.1", 0), 16},
      {"port above 65535", Block(5, 1, "127.0.0.1", 70000), 16},
      {"address outside loopback over TCP", Block(5, 1, "192.0.2.1", 4001), 16},
      {"address outside loopback over UDP", Block(5, 2, "192.0.2.1", 4001), 16},
      {"address field without terminator", filled, 16},
      {"USB path missing", usb, 5},
      {"USB path empty", Block(5, 3), 5},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ConnectDevice(c.block), c.want) << c.what;
    EXPECT_EQ(GetDevHandle(), 0u) << c.what;
  }
}

TEST_F(LibraryTest, CallersInCSeeTheSameRules) {
  EXPECT_EQ(HeaderCheckConnectZeroBlock(), 5);
  EXPECT_EQ(GetDevHandle(), 0u);
  TConnParamRec cp;
  EXPECT_EQ(GetDeviceCP(&cp), 0);
  EXPECT_EQ(cp.Dev_ID, 0);
}

TEST_F(LibraryTest, SerialSpeedTheLineCannotTakeIsRefused) {
  Simulator sim({Terminal(5, ChannelKind::kPty, PtyPath("tty5"))});
  WriteSettings("SerialPath2=" + PtyPath("tty5") + "\n");
  EXPECT_EQ(ConnectDevice(SerialBlock(5, 2, 12345)), 5);
  EXPECT_EQ(ConnectDevice(SerialBlock(5, 2, 19200)), 0);
}

// The clock round trip over every channel.
TEST_F(LibraryTest, SetDeviceTimeComesBackFromReadDeviceTime) {
  struct Case {
    const char* what;
    ChannelKind channel;
    int32_t comm_type;
  } cases[] = {
      {"tcp", ChannelKind::kTcp, 1},
      {"udp", ChannelKind::kUdp, 2},
      {"serial line", ChannelKind::kPty, 0},
      {"usb character device", ChannelKind::kPty, 3},
  };
  for (const auto& c : cases) {
    std::string pty = PtyPath(std::string("line-") + c.what[0]);
    Simulator sim({Terminal(5, c.channel, c.channel == ChannelKind::kPty ? pty : "")});
    TConnParamRec b = BlockFor(sim, 0, 5, c.comm_type);
    if (c.comm_type == 0) {
      WriteSettings("SerialPath3=" + pty + "\n");
      b = SerialBlock(5, 3, 115200);
    } else if (c.comm_type == 3) {
      std::strcpy(b.USBPath, pty.c_str());
    }
    ASSERT_EQ(ConnectDevice(b), 0) << c.what;
    const double set = 45884.5;  // 15 August 2025, 12:00
    ASSERT_EQ(SetDeviceTime(GetDevHandle(), set), 0) << c.what;
    double got = 0;
    ASSERT_EQ(ReadDeviceTime(GetDevHandle(), &got), 0) << c.what;
    EXPECT_GE(got, set) << c.what;
    EXPECT_LT(got, set + kOneMinute) << c.what;
    EXPECT_NEAR(sim.ClockOffsetDays(0), set - Simulator::HostNowDays(), kOneMinute) << c.what;
    CloseDevice();
  }
}

TEST_F(LibraryTest, ReadDeviceTimeFollowsTheHostClockUntilSet) {
  Simulator sim({Terminal(5, ChannelKind::kTcp)});
  ASSERT_EQ(ConnectDevice(BlockFor(sim, 0, 5, 1)), 0);
  double before = Simulator::HostNowDays();
  double got = 0;
  ASSERT_EQ(ReadDeviceTime(GetDevHandle(), &got), 0);
  EXPECT_GE(got, before);
  EXPECT_LT(got, before + kOneMinute);
}

TEST_F(LibraryTest, UdpReplyLostOnceIsRetriedWithoutExecutingTwice) {
  Simulator sim({Terminal(5, ChannelKind::kUdp)});
  ASSERT_EQ(ConnectDevice(BlockFor(sim, 0, 5, 2)), 0);
  sim.DropReplies(0, 1);
  ASSERT_EQ(NewSetDeviceWorkMode(77), 0);
  EXPECT_EQ(sim.Received(0, fn::kNewSetDeviceWorkMode), 2u);
  EXPECT_EQ(sim.Executed(0, fn::kNewSetDeviceWorkMode), 1u);
  int32_t mode = 0;
  ASSERT_EQ(NewReadDeviceWorkMode(&mode), 0);
  EXPECT_EQ(mode, 77);
  EXPECT_EQ(sim.Executed(0, fn::kNewReadDeviceWorkMode), 1u);
}

TEST_F(LibraryTest, UdpWithEveryReplyLostTimesOutAfterTheRetries) {
  Simulator sim({Terminal(5, ChannelKind::kUdp)});
  ASSERT_EQ(ConnectDevice(BlockFor(sim, 0, 5, 2)), 0);
  sim.DropReplies(0, 100);
  double t = 0;
  EXPECT_EQ(ReadDeviceTime(GetDevHandle(), &t), 7);
  EXPECT_EQ(t, 0.0);
  EXPECT_EQ(sim.Received(0, fn::kReadDeviceTime), 3u);
  EXPECT_EQ(sim.Executed(0, fn::kReadDeviceTime), 1u);
  // The UDP connection stays current: the next call gets through.
  sim.DropReplies(0, 0);
  EXPECT_EQ(ReadDeviceTime(GetDevHandle(), &t), 0);
}

TEST_F(LibraryTest, TcpReplyLostTimesOutAndDropsTheChannel) {
  Simulator sim({Terminal(5, ChannelKind::kTcp)});
  TConnParamRec b = BlockFor(sim, 0, 5, 1);
  ASSERT_EQ(ConnectDevice(b), 0);
  sim.DropReplies(0, 1);
  double t = 0;
  EXPECT_EQ(ReadDeviceTime(GetDevHandle(), &t), 7);
  EXPECT_EQ(GetDevHandle(), 0u);
  EXPECT_EQ(ConnectDevice(b), 0);
  EXPECT_EQ(ReadDeviceTime(GetDevHandle(), &t), 0);
  EXPECT_EQ(sim.Accepted(0), 2u);
}

// Every injected fault over every channel kind: the call answers the
// library's status (never a crash, never a hang past the time-out), a new
// connect sees the fault too, and once the faults are cleared a new connect
// and call work again.
TEST_F(LibraryTest, InjectedFaultsAnswerAStatusAndClearingThemHeals) {
  using std::chrono::milliseconds;
  using Fault = std::function<void(Simulator&)>;
  const Fault garble_once = [](Simulator& s) { s.GarbleReplies(0, 1); };
  const Fault garble_thrice = [](Simulator& s) { s.GarbleReplies(0, 3); };
  const Fault short_delay = [](Simulator& s) { s.DelayReplies(0, milliseconds(100)); };
  const Fault long_delay = [](Simulator& s) { s.DelayReplies(0, milliseconds(3000)); };
  const Fault refuse = [](Simulator& s) { s.RefuseConnects(0, true); };
  const Fault vanish = [](Simulator& s) { s.Vanish(0); };
  const Fault drop_once = [](Simulator& s) { s.DropReplies(0, 1); };
  constexpr auto kTcp = ChannelKind::kTcp, kUdp = ChannelKind::kUdp, kPty = ChannelKind::kPty;
  struct Case {
    const char* what;
    ChannelKind channel;
    int32_t comm_type;  // for the pty: 0 a serial line, 3 a USB path
    int timeout_ms;
    Fault fault;
    int32_t call;     // ReadDeviceTime on the open connection
    int32_t connect;  // then a new ConnectDevice
  } cases[] = {
      {"tcp garbage: framing lost", kTcp, 1, 300, garble_once, 1, 0},
      {"udp garbage once: the retry is answered", kUdp, 2, 300, garble_once, 0, 0},
      {"udp garbage on every try", kUdp, 2, 300, garble_thrice, 7, 0},
      {"serial line garbage", kPty, 0, 300, garble_once, 1, 0},
      {"usb line garbage", kPty, 3, 300, garble_once, 1, 0},
      {"tcp delay within the time-out", kTcp, 1, 10000, short_delay, 0, 0},
      {"udp delay within the time-out", kUdp, 2, 10000, short_delay, 0, 0},
      {"tcp delay beyond the time-out", kTcp, 1, 300, long_delay, 7, 16},
      {"udp delay beyond every try", kUdp, 2, 300, long_delay, 7, 16},
      {"serial line delay beyond the time-out", kPty, 0, 300, long_delay, 7, 16},
      {"tcp call failed", kTcp, 1, 300, [](Simulator& s) { s.FailCalls(0, 1, 11); }, 11, 0},
      {"udp calls failed twice", kUdp, 2, 300, [](Simulator& s) { s.FailCalls(0, 2, 9); }, 9, 16},
      {"tcp connects refused", kTcp, 1, 300, refuse, 0, 16},
      {"udp connects refused", kUdp, 2, 300, refuse, 0, 16},
      {"serial line connects refused", kPty, 0, 300, refuse, 0, 16},
      {"tcp terminal vanishes: its connection closes", kTcp, 1, 300, vanish, 2, 16},
      {"udp terminal vanishes", kUdp, 2, 300, vanish, 7, 16},
      {"serial line terminal vanishes", kPty, 0, 300, vanish, 7, 16},
      {"usb line terminal vanishes", kPty, 3, 300, vanish, 7, 16},
      {"serial line reply lost", kPty, 0, 300, drop_once, 7, 0},
  };
  for (const auto& c : cases) {
    const std::string pty = PtyPath("fault-line");
    Simulator sim({Terminal(5, c.channel, c.channel == kPty ? pty : "")});
    home_.Write("System.ini", "[Device]\nTimeout=" + std::to_string(c.timeout_ms) +
                                  "\nRetries=3\nSerialPath1=" + pty + "\n");
    TConnParamRec b = BlockFor(sim, 0, 5, c.comm_type);
    if (c.channel == kPty && c.comm_type == 0) b = SerialBlock(5, 1, 115200);
    if (c.channel == kPty && c.comm_type == 3) std::strcpy(b.USBPath, pty.c_str());
    ASSERT_EQ(ConnectDevice(b), 0) << c.what;
    c.fault(sim);
    double t = 0;
    EXPECT_EQ(ReadDeviceTime(GetDevHandle(), &t), c.call) << c.what;
    CloseDevice();
    EXPECT_EQ(ConnectDevice(b), c.connect) << c.what;
    sim.ClearFaults(0);
    EXPECT_FALSE(sim.Vanished(0)) << c.what;
    CloseDevice();
    ASSERT_EQ(ConnectDevice(b), 0) << c.what << ": after clearing";
    EXPECT_EQ(ReadDeviceTime(GetDevHandle(), &t), 0) << c.what << ": after clearing";
    CloseDevice();
  }
}

// A terminal away for a while comes back by itself.
TEST_F(LibraryTest, TerminalThatVanishesForAWhileComesBackByItself) {
  for (ChannelKind channel : {ChannelKind::kTcp, ChannelKind::kUdp}) {
    const bool tcp = channel == ChannelKind::kTcp;
    home_.Write("System.ini", "[Device]\nTimeout=300\nRetries=1\n");
    Simulator sim({Terminal(5, channel)});
    TConnParamRec b = BlockFor(sim, 0, 5, tcp ? 1 : 2);
    ASSERT_EQ(ConnectDevice(b), 0);
    sim.Vanish(0, std::chrono::milliseconds(3000));  // well beyond the call's time-out
    EXPECT_FALSE(sim.Vanished(0)) << "only from the next request on";
    double t = 0;
    EXPECT_EQ(ReadDeviceTime(GetDevHandle(), &t), tcp ? 2 : 7);
    // Waits for the return; the bound only catches a terminal that never comes back.
    auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (sim.Vanished(0) && std::chrono::steady_clock::now() < limit)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_FALSE(sim.Vanished(0));
    CloseDevice();
    ASSERT_EQ(ConnectDevice(b), 0) << (tcp ? "tcp" : "udp");
    EXPECT_EQ(ReadDeviceTime(GetDevHandle(), &t), 0) << (tcp ? "tcp" : "udp");
    EXPECT_EQ(sim.Executed(0, fn::kReadDeviceTime), 1u) << "the lost request was never executed";
    CloseDevice();
  }
}

TEST_F(LibraryTest, FunctionTheTerminalDoesNotKnowAnswers11) {
  TerminalConfig c = Terminal(5, ChannelKind::kTcp);
  c.generation = 4;
  Simulator sim({c});
  ASSERT_EQ(ConnectDevice(BlockFor(sim, 0, 5, 1)), 0);
  double g = 0;
  ASSERT_EQ(NewGetDeviceType(&g), 0);
  EXPECT_EQ(g, 4.0);
  sim.Unsupport(0, fn::kNewGetDeviceType);
  g = -1;
  EXPECT_EQ(NewGetDeviceType(&g), 11);
  EXPECT_EQ(g, -1.0) << "out-values stay untouched on a status";
}

TEST_F(LibraryTest, UnknownFunctionCodeOnTheWireAnswers11) {
  Simulator sim({Terminal(5, ChannelKind::kTcp)});
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(sim.Port(0));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  auto req = sdk::EncodeFrame({.sequence = 41, .device = 5, .function = 0x7ABC, .payload = {1}});
  ASSERT_EQ(::write(fd, req.data(), req.size()), static_cast<ssize_t>(req.size()));
  sdk::FrameReader reader;
  std::optional<sdk::Frame> reply;
  while (!reply) {
    uint8_t buf[256];
    ssize_t n = ::read(fd, buf, sizeof buf);
    ASSERT_GT(n, 0);
    reader.Feed(ConstBytes(buf, static_cast<size_t>(n)));
    reply = reader.Next();
  }
  ::close(fd);
  EXPECT_TRUE(reply->reply);
  EXPECT_EQ(reply->sequence, 41u);
  EXPECT_EQ(reply->function, 0x7ABC);
  EXPECT_EQ(reply->status, 11);
}

TEST_F(LibraryTest, SetFunctionsComeBackFromTheirReads) {
  Simulator sim({Terminal(5, ChannelKind::kTcp)});
  ASSERT_EQ(ConnectDevice(BlockFor(sim, 0, 5, 1)), 0);
  // Never set: zeros.
  int32_t a = -1, b = -1;
  ASSERT_EQ(NewReadCardTimeInterval(&a, &b), 0);
  EXPECT_EQ(a, 0);
  EXPECT_EQ(b, 0);
  ASSERT_EQ(NewSetCardTimeInterval(30, -2), 0);
  ASSERT_EQ(NewReadCardTimeInterval(&a, &b), 0);
  EXPECT_EQ(a, 30);
  EXPECT_EQ(b, -2);
  ASSERT_EQ(NewSetStateLampTime(3, 4), 0);
  ASSERT_EQ(NewReadStateLampTime(&a, &b), 0);
  EXPECT_EQ(a, 3);
  EXPECT_EQ(b, 4);
  ASSERT_EQ(NewSetDeviceRecordSaveMode(2), 0);
  ASSERT_EQ(NewReadDeviceRecordSaveMode(&a), 0);
  EXPECT_EQ(a, 2);
  // Texts: cut at their buffer, always terminated.
  std::string longest(TARNVALE_TEXT_SIZE + 50, 'g');
  ASSERT_EQ(NewSetDeviceGroupSetup(longest.c_str()), 0);
  std::vector<char> text(TARNVALE_TEXT_SIZE, 'x');
  ASSERT_EQ(NewReadDeviceGroupSetup(text.data()), 0);
  EXPECT_EQ(std::string(text.data()), std::string(TARNVALE_TEXT_SIZE - 1, 'g'));
  ASSERT_EQ(NewSetDeviceGroupSetup("A,B;1"), 0);
  ASSERT_EQ(NewReadDeviceGroupSetup(text.data()), 0);
  EXPECT_STREQ(text.data(), "A,B;1");
  // Blocks with a handle.
  std::vector<uint8_t> table(TARNVALE_RING_TABLE_SIZE);
  for (size_t i = 0; i < table.size(); ++i) table[i] = static_cast<uint8_t>(i * 7);
  ASSERT_EQ(SetRingTime(GetDevHandle(), 3, table.data()), 0);
  std::vector<uint8_t> back(TARNVALE_RING_TABLE_SIZE, 0);
  int32_t rings = 0;
  ASSERT_EQ(ReadRingTime(GetDevHandle(), &rings, back.data()), 0);
  EXPECT_EQ(rings, 3);
  EXPECT_EQ(back, table);
}

// Every Set/Read pair of 32-bit values, through the C functions.
TEST_F(LibraryTest, EveryNumberSettingComesBackFromItsRead) {
  using V = std::vector<int32_t>;
  struct Case {
    const char* what;
    size_t n;
    std::function<int32_t(const V&)> set;
    std::function<int32_t(V&)> read;
  };
  const Case cases[] = {
      {"WorkMode", 1, [](const V& v) { return NewSetDeviceWorkMode(v[0]); },
       [](V& v) { return NewReadDeviceWorkMode(&v[0]); }},
      {"CardTimeInterval", 2, [](const V& v) { return NewSetCardTimeInterval(v[0], v[1]); },
       [](V& v) { return NewReadCardTimeInterval(&v[0], &v[1]); }},
      {"StateLampTime", 2, [](const V& v) { return NewSetStateLampTime(v[0], v[1]); },
       [](V& v) { return NewReadStateLampTime(&v[0], &v[1]); }},
      {"RecordSaveMode", 1, [](const V& v) { return NewSetDeviceRecordSaveMode(v[0]); },
       [](V& v) { return NewReadDeviceRecordSaveMode(&v[0]); }},
      {"WorkTime", 6,
       [](const V& v) { return NewSetDeviceWorkTime(v[0], v[1], v[2], v[3], v[4], v[5]); },
       [](V& v) { return NewReadDeviceWorkTime(&v[0], &v[1], &v[2], &v[3], &v[4], &v[5]); }},
      {"InterfaceParam", 3, [](const V& v) { return NewSetInterfaceParam(v[0], v[1], v[2]); },
       [](V& v) { return NewReadInterfaceParam(&v[0], &v[1], &v[2]); }},
      {"ExtraInterMode", 1, [](const V& v) { return NewSetDeviceExtraInterMode(v[0]); },
       [](V& v) { return NewReadDeviceExtraInterMode(&v[0]); }},
      {"RingControlMode", 1, [](const V& v) { return NewSetDeviceRingControlMode(v[0]); },
       [](V& v) { return NewReadDeviceRingControlMode(&v[0]); }},
      {"AttendMachineMode", 1, [](const V& v) { return NewSetAttendMachineMode(v[0]); },
       [](V& v) { return NewReadAttendMachineMode(&v[0]); }},
      {"DoorMachineMode", 1, [](const V& v) { return NewSetDoorMachineMode(v[0]); },
       [](V& v) { return NewReadDoorMachineMode(&v[0]); }},
      {"ConsumeMachineMode", 1, [](const V& v) { return NewSetConsumeMachineMode(v[0]); },
       [](V& v) { return NewReadConsumeMachineMode(&v[0]); }},
      {"ClockApplicationMode", 1,
       [](const V& v) { return SetClockApplicationMode(GetDevHandle(), v[0]); },
       [](V& v) { return ReadClockApplicationMode(GetDevHandle(), &v[0]); }},
  };
  Simulator sim({Terminal(5, ChannelKind::kUdp)});
  ASSERT_EQ(ConnectDevice(BlockFor(sim, 0, 5, 2)), 0);
  int32_t salt = 1;
  for (const auto& c : cases) {
    V got(c.n, -7);
    ASSERT_EQ(c.read(got), 0) << c.what;
    EXPECT_EQ(got, V(c.n, 0)) << c.what << " before any Set";
    V want;
    for (size_t i = 0; i < c.n; ++i) want.push_back(salt++ * (i % 2 ? -1 : 1000));
    ASSERT_EQ(c.set(want), 0) << c.what;
    ASSERT_EQ(c.read(got), 0) << c.what;
    EXPECT_EQ(got, want) << c.what;
  }
  // Each pair kept its own value: read them all again.
  salt = 1;
  for (const auto& c : cases) {
    V want;
    for (size_t i = 0; i < c.n; ++i) want.push_back(salt++ * (i % 2 ? -1 : 1000));
    V got(c.n, -7);
    ASSERT_EQ(c.read(got), 0) << c.what;
    EXPECT_EQ(got, want) << c.what << " after the others were set";
  }
}

TEST_F(LibraryTest, CallersOnSeveralThreadsAreServedOneAtATime) {
  Simulator sim({Terminal(5, ChannelKind::kTcp)});
  ASSERT_EQ(ConnectDevice(BlockFor(sim, 0, 5, 1)), 0);
  constexpr int kThreads = 4, kCalls = 50;
  std::atomic<int> failures{0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        for (int i = 0; i < kCalls; ++i) {
          if (NewSetDeviceWorkMode(t * 1000 + i) != 0) ++failures;
          double time = 0;
          if (ReadDeviceTime(GetDevHandle(), &time) != 0) ++failures;
        }
      });
  }
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(sim.Executed(0, fn::kNewSetDeviceWorkMode), uint64_t{kThreads * kCalls});
  EXPECT_EQ(sim.Executed(0, fn::kReadDeviceTime), uint64_t{kThreads * kCalls});
  EXPECT_EQ(sim.Accepted(0), 1u);
}

TEST_F(LibraryTest, StoreIsPerTerminal) {
  Simulator sim({Terminal(5, ChannelKind::kTcp), Terminal(6, ChannelKind::kTcp)});
  ASSERT_EQ(ConnectDevice(BlockFor(sim, 0, 5, 1)), 0);
  ASSERT_EQ(NewSetDeviceWorkMode(55), 0);
  ASSERT_EQ(ConnectDevice(BlockFor(sim, 1, 6, 1)), 0);
  int32_t mode = -1;
  ASSERT_EQ(NewReadDeviceWorkMode(&mode), 0);
  EXPECT_EQ(mode, 0);
}

TEST_F(LibraryTest, SetDeviceIdRenumbersTerminalAndConnection) {
  Simulator sim({Terminal(5, ChannelKind::kTcp)});
  TConnParamRec b5 = BlockFor(sim, 0, 5, 1);
  ASSERT_EQ(ConnectDevice(b5), 0);
  ASSERT_EQ(SetDeviceID(GetDevHandle(), 9), 0);
  EXPECT_EQ(sim.DeviceId(0), 9);
  TConnParamRec cp;
  ASSERT_EQ(GetDeviceCP(&cp), 0);
  EXPECT_EQ(cp.Dev_ID, 9);
  double t = 0;
  EXPECT_EQ(ReadDeviceTime(GetDevHandle(), &t), 0);
  // The old number is no longer answered.
  CloseDevice();
  EXPECT_EQ(ConnectDevice(b5), 16);
  EXPECT_EQ(ConnectDevice(BlockFor(sim, 0, 9, 1)), 0);
}

TEST_F(LibraryTest, StateFileCarriesTerminalsAcrossRestarts) {
  const std::string state = (home_ / "sim.state").string();
  TerminalConfig c = Terminal(5, ChannelKind::kTcp);
  const double set = 45884.5;
  {
    Simulator sim({c}, state);
    ASSERT_EQ(ConnectDevice(BlockFor(sim, 0, 5, 1)), 0);
    ASSERT_EQ(SetDeviceTime(GetDevHandle(), set), 0);
    ASSERT_EQ(NewSetDeviceGroupSetup("kept"), 0);
    ASSERT_EQ(SetDeviceID(GetDevHandle(), 8), 0);
    CloseDevice();
  }
  Simulator sim({c}, state);
  EXPECT_EQ(sim.DeviceId(0), 8);
  ASSERT_EQ(ConnectDevice(BlockFor(sim, 0, 8, 1)), 0);
  double got = 0;
  ASSERT_EQ(ReadDeviceTime(GetDevHandle(), &got), 0);
  EXPECT_GE(got, set);
  EXPECT_LT(got, set + kOneMinute);
  std::vector<char> text(TARNVALE_TEXT_SIZE);
  ASSERT_EQ(NewReadDeviceGroupSetup(text.data()), 0);
  EXPECT_STREQ(text.data(), "kept");
}

TEST_F(LibraryTest, UnreadableStateFileIsRefused) {
  const std::string state = (home_ / "bad.state").string();
  home_.Write("bad.state", "terminal 5 id=x clock=0\n");
  EXPECT_THROW(Simulator({Terminal(5, ChannelKind::kTcp)}, state), std::runtime_error);
  home_.Write("bad.state", "store 5 WorkMode 0g\n");
  EXPECT_THROW(Simulator({Terminal(5, ChannelKind::kTcp)}, state), std::runtime_error);
}

TEST_F(LibraryTest, SerialNumberAndGeneration) {
  TerminalConfig c = Terminal(5, ChannelKind::kUdp);
  c.serial = 123456789012LL;
  c.generation = 3.5;
  Simulator sim({c});
  ASSERT_EQ(ConnectDevice(BlockFor(sim, 0, 5, 2)), 0);
  int32_t size = 0;
  int64_t serial = 0;
  ASSERT_EQ(InsideNewReadDeviceSerial(&size, &serial), 0);
  EXPECT_EQ(serial, 123456789012LL);
  EXPECT_EQ(size, 8);
  double g = 0;
  ASSERT_EQ(NewGetDeviceType(&g), 0);
  EXPECT_EQ(g, 3.5);
}

TEST_F(LibraryTest, ArgumentsRefusedBeforeAnyTraffic) {
  Simulator sim({Terminal(5, ChannelKind::kTcp)});
  ASSERT_EQ(ConnectDevice(BlockFor(sim, 0, 5, 1)), 0);
  uint32_t h = GetDevHandle();
  int32_t x = 0;
  EXPECT_EQ(ReadDeviceTime(h, nullptr), 12);
  EXPECT_EQ(InsideNewReadDeviceSerial(&x, nullptr), 12);
  EXPECT_EQ(NewSetDeviceGroupSetup(nullptr), 12);
  EXPECT_EQ(NewReadDeviceGroupSetup(nullptr), 12);
  EXPECT_EQ(SetRingTime(h, 1, nullptr), 12);
  EXPECT_EQ(GetDeviceCP(nullptr), 12);
  EXPECT_EQ(SearchDev(nullptr, 10, 1, 0), 0);
  double t = 0;
  EXPECT_EQ(ReadDeviceTime(h + 1, &t), 6);
  EXPECT_EQ(SetDeviceTime(0, 45000.0), 6);
  EXPECT_EQ(sim.Executed(0, fn::kReadDeviceTime), 0u);
  EXPECT_EQ(sim.Executed(0, fn::kSetDeviceTime), 0u);
}

TEST_F(LibraryTest, NoConnectionMeansNoHandle) {
  double t = 0;
  int32_t x = 0;
  EXPECT_EQ(GetDevHandle(), 0u);
  EXPECT_EQ(ReadDeviceTime(0, &t), 6);
  EXPECT_EQ(NewReadDeviceWorkMode(&x), 6);
}

// The program, started by path, waited for by its ready line, driven through
// the C functions.
TEST_F(LibraryTest, DrivesTheSimulatorProgram) {
  test::ChildProcess sim({TARNVALE_SIM, "--terminal", "id=12,udp=127.0.0.1:0,generation=5",
                          "--terminal", "id=13,tcp=127.0.0.1:0"});
  std::string line = sim.ReadLine();
  ASSERT_EQ(line.rfind("tarnvale-sim ready ", 0), 0u) << line;
  auto port_after = [&](const std::string& key) {
    size_t at = line.find(key);
    return at == std::string::npos ? 0 : std::stoi(line.substr(at + key.size()));
  };
  int udp = port_after("id=12 udp=127.0.0.1:");
  int tcp = port_after("id=13 tcp=127.0.0.1:");
  ASSERT_GT(udp, 0) << line;
  ASSERT_GT(tcp, 0) << line;
  ASSERT_EQ(ConnectDevice(Block(12, 2, "127.0.0.1", udp)), 0);
  double g = 0;
  ASSERT_EQ(NewGetDeviceType(&g), 0);
  EXPECT_EQ(g, 5.0);
  ASSERT_EQ(ConnectDevice(Block(13, 1, "127.0.0.1", tcp)), 0);
  ASSERT_EQ(SetDeviceTime(GetDevHandle(), 45000.25), 0);
  double t = 0;
  ASSERT_EQ(ReadDeviceTime(GetDevHandle(), &t), 0);
  EXPECT_GE(t, 45000.25);
  EXPECT_LT(t, 45000.25 + kOneMinute);
  // The terminal goes away: the next call reports the lost channel, and a
  // connect fails instead of reusing it.
  sim.Kill();
  EXPECT_NE(ReadDeviceTime(GetDevHandle(), &t), 0);
  EXPECT_EQ(GetDevHandle(), 0u);
  EXPECT_EQ(ConnectDevice(Block(13, 1, "127.0.0.1", tcp)), 16);
}

TEST_F(LibraryTest, SearchDevCollectsTheTerminalsThatAnswer) {
  Simulator sim({Terminal(1, ChannelKind::kUdp), Terminal(2, ChannelKind::kUdp),
                 Terminal(3, ChannelKind::kUdp), Terminal(4, ChannelKind::kTcp)});
  std::string list;
  for (size_t i = 0; i < 3; ++i) list += (i ? "," : "") + sim.Address(i);
  // Addresses outside loopback are skipped in loopback-only mode.
  WriteSettings("SearchAddress=192.0.2.1:5010, " + list + "\n");
  struct Case {
    const char* what;
    int32_t max, min, flag;
    std::set<int32_t> want;
  } cases[] = {
      {"all terminals", 0, 0, 0, {1, 2, 3}},
      {"range 2..3", 3, 2, 1, {2, 3}},
      {"range given the other way round", 2, 3, 1, {2, 3}},
      {"range without terminals", 99, 50, 1, {}},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> buf(TARNVALE_SEARCH_BUFFER_SIZE, 0xEE);
    int32_t n = SearchDev(buf.data(), c.max, c.min, c.flag);
    ASSERT_EQ(n, static_cast<int32_t>(c.want.size())) << c.what;
    std::set<int32_t> ids;
    for (int32_t e = 0; e < n; ++e) {
      ConstBytes entry(buf.data() + e * TARNVALE_SEARCH_ENTRY_SIZE, TARNVALE_SEARCH_ENTRY_SIZE);
      int32_t id = DecodeInt32(entry, 91);
      ids.insert(id);
      EXPECT_EQ(DecodeInt32(entry, 91 + 132), 2) << c.what;  // CommType UDP
      EXPECT_EQ(DecodeText(entry, {91 + 12, 16}), "127.0.0.1") << c.what;
      EXPECT_EQ(DecodeText(entry, {16, 16}), std::to_string(100000 + id)) << c.what;
    }
    EXPECT_EQ(ids, c.want) << c.what;
    for (size_t i = static_cast<size_t>(n) * TARNVALE_SEARCH_ENTRY_SIZE; i < buf.size(); ++i)
      ASSERT_EQ(buf[i], 0) << c.what << " byte " << i;
  }
}

TEST_F(LibraryTest, SearchUSBDeviceAsksEachPath) {
  const std::string a = PtyPath("usb-a"), b = PtyPath("usb-b"), missing = PtyPath("usb-none");
  Simulator sim({Terminal(21, ChannelKind::kPty, a), Terminal(22, ChannelKind::kPty, b)});
  WriteSettings("USBPaths=" + a + ", " + missing + "," + b + "\n");
  std::vector<uint8_t> buf(TARNVALE_SEARCH_BUFFER_SIZE, 0xEE);
  int32_t count = -1;
  EXPECT_EQ(SearchUSBDevice(buf.data(), &count), 2);
  ASSERT_EQ(count, 2);
  const struct {
    int32_t id;
    std::string path;
  } want[] = {{21, a}, {22, b}};
  for (int e = 0; e < 2; ++e) {
    ConstBytes entry(buf.data() + e * TARNVALE_SEARCH_ENTRY_SIZE, TARNVALE_SEARCH_ENTRY_SIZE);
    EXPECT_EQ(DecodeInt32(entry, 91), want[e].id);
    EXPECT_EQ(DecodeInt32(entry, 91 + 132), 3);  // CommType USB
    EXPECT_EQ(DecodeText(entry, {91 + 32, 100}), want[e].path);
  }
  for (size_t i = 2 * TARNVALE_SEARCH_ENTRY_SIZE; i < buf.size(); ++i) ASSERT_EQ(buf[i], 0);
  // An entry connects as it is.
  TConnParamRec found;
  std::memcpy(&found, buf.data() + TARNVALE_SEARCH_ENTRY_SIZE + 91, sizeof found);
  ASSERT_EQ(ConnectDevice(found), 0);
  double t = 0;
  EXPECT_EQ(ReadDeviceTime(GetDevHandle(), &t), 0);
  EXPECT_EQ(sim.Executed(1, fn::kReadDeviceTime), 1u);
  EXPECT_EQ(SearchUSBDevice(nullptr, &count), 0);
  EXPECT_EQ(SearchUSBDevice(buf.data(), nullptr), 0);
}

TEST_F(LibraryTest, SearchDevToNowhereFindsNothing) {
  WriteSettings("SearchAddress=192.0.2.1:5010,255.255.255.255:5010\n");
  std::vector<uint8_t> buf(TARNVALE_SEARCH_BUFFER_SIZE, 0xEE);
  EXPECT_EQ(SearchDev(buf.data(), 10, 1, 0), 0);
  EXPECT_EQ(buf, std::vector<uint8_t>(TARNVALE_SEARCH_BUFFER_SIZE, 0));
}

}  // namespace
