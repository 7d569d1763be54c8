// The device library's C functions against simulated terminals over real
// loopback sockets and pseudo-terminals.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <functional>
#include <fstream>
#include <latch>
#include <sstream>
#include <thread>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numeric>
#include <map>
#include <set>
#include <string>

#include "support/LoopbackPort.h"
#include "DeviceProtocol.h"
#include "ICRecord.h"
#include "PushTerminal.h"
#include "Simulator.h"
#include "support/ChildProcess.h"
#include "support/LibraryHome.h"
#include "support/SimTerminal.h"
#include "support/TempHome.h"
#include "tarnvale.h"

using namespace itarnvale;
using itarnvale::sim::ChannelKind;
using itarnvale::sim::Simulator;
using itarnvale::sim::TerminalConfig;
namespace fn = itarnvale::sdk::fn;

// Defined in the C file beside this one and compiled as C against tarnvale.h. It zeroes a
// TConnParamRec and passes it by value to ConnectDevice, so calling it here drives the 136-byte
// block through a C caller.
extern "C" int32_t HeaderCheckConnectZeroBlock(void);  // HeaderCheck.c

namespace {

// Clock values are days, with the time of day as the fraction. One minute is therefore 1/1440 ≈
// 0.000694 of a day, and the clock checks use it as the tolerance for time that passes between
// setting and reading.
constexpr double kOneMinute = 1.0 / (24 * 60);

using test::Block;
using test::BlockFor;
using test::SimTerminal;

// Builds a serial-line block: Block gets channel type 0, the type the fault cases use for a serial
// line, and an empty address. The library looks the port number up through a SerialPathN setting,
// e.g. port 2 through SerialPath2=... in System.ini.
TConnParamRec SerialBlock(int32_t id, int32_t port, int32_t baud) {
  TConnParamRec b = Block(id, 0, "");
  b.ComPort = port;
  b.ComBaudrate = baud;
  return b;
}

using itarnvale::test::FreePort;

// Every test starts with no current connection and its own System.ini.
class LibraryTest : public test::LibraryHomeTest {
 protected:
  // Pseudo-terminals and fake device files go into the per-test home folder, so every path is
  // unique to the test.
  std::string PtyPath(const std::string& name) const { return (home_ / name).string(); }
};

// The C functions and the function table name the same set.
TEST(LibraryExports, EveryTableRowIsAnExportedFunction) {
  // RTLD_DEFAULT searches every object already loaded into the process. Each row name of the table
  // must therefore resolve in the library linked into this binary; a missing export gives nullptr,
  // and the name is printed.
  for (const auto& f : sdk::kFunctions)
    EXPECT_NE(::dlsym(RTLD_DEFAULT, std::string(f.name).c_str()), nullptr) << f.name;
}

// GetDeviceCP must copy the block back byte for byte. Filling cp with 0xEE first makes any byte it
// leaves unwritten show up in the memcmp. The terminal sees exactly one ConnectDevice.
TEST_F(LibraryTest, ConnectMakesTheTerminalCurrent) {
  Simulator sim({SimTerminal(5, ChannelKind::kTcp)});
  TConnParamRec b = BlockFor(sim, 0, 5, 1);
  ASSERT_EQ(ConnectDevice(b), 0);
  EXPECT_NE(GetDevHandle(), 0u);
  TConnParamRec cp;
  std::memset(&cp, 0xEE, sizeof cp);
  EXPECT_EQ(GetDeviceCP(&cp), 0);
  EXPECT_EQ(std::memcmp(&cp, &b, sizeof b), 0);
  EXPECT_EQ(sim.Executed(0, fn::kConnectDevice), 1u);
}

// A second ConnectDevice with an identical block keeps the handle and the TCP stream. The
// simulator accepted one stream and executed ConnectDevice once, while both ReadDeviceTime calls
// reached it.
TEST_F(LibraryTest, ConnectForTheCurrentTerminalReusesItsChannel) {
  Simulator sim({SimTerminal(5, ChannelKind::kTcp)});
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

// Only one connection is current per thread. After connecting to 6, the handle of 5 answers 6 and
// no ReadDeviceTime reaches terminal 0; terminal 1 executes exactly the one call made with h6.
TEST_F(LibraryTest, ConnectForAnotherTerminalReplacesTheCurrentOne) {
  Simulator sim({SimTerminal(5, ChannelKind::kTcp), SimTerminal(6, ChannelKind::kTcp)});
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
  // Accepted counts the TCP streams the terminal took, so 2 proves that a fresh stream was opened
  // rather than the first one revived.
  EXPECT_EQ(sim.Accepted(0), 2u);
}

// Over UDP, reuse shows in Received, which counts request datagrams that arrived whether executed
// or not. One ConnectDevice request for two calls means the second call sent nothing.
TEST_F(LibraryTest, UdpConnectForTheCurrentTerminalSendsNothing) {
  Simulator sim({SimTerminal(5, ChannelKind::kUdp)});
  TConnParamRec b = BlockFor(sim, 0, 5, 2);
  ASSERT_EQ(ConnectDevice(b), 0);
  uint32_t h = GetDevHandle();
  ASSERT_EQ(ConnectDevice(b), 0);
  EXPECT_EQ(GetDevHandle(), h);
  EXPECT_EQ(sim.Received(0, fn::kConnectDevice), 1u);
}

// ConnectNewDevice opens a second stream to the same terminal and takes a new handle, even though
// the block matches the current one.
TEST_F(LibraryTest, ConnectNewDeviceNeverReuses) {
  Simulator sim({SimTerminal(5, ChannelKind::kTcp)});
  TConnParamRec b = BlockFor(sim, 0, 5, 1);
  ASSERT_EQ(ConnectDevice(b), 0);
  uint32_t h = GetDevHandle();
  ASSERT_EQ(ConnectNewDevice(b), 0);
  EXPECT_NE(GetDevHandle(), h);
  EXPECT_EQ(sim.Accepted(0), 2u);
  EXPECT_EQ(sim.Executed(0, fn::kConnectNewDevice), 1u);
}

// A failed connect still replaces the current block. GetDeviceCP reports the dead block with
// status 0, but there is no handle, so a function without a handle argument answers 6. CloseDevice
// then clears the block: GetDeviceCP answers 6 and writes an all-zero record over the 0xEE fill.
TEST_F(LibraryTest, AfterAFailedConnectTheBlockStaysCurrentWithoutHandle) {
  Simulator sim({SimTerminal(5, ChannelKind::kTcp)});
  ASSERT_EQ(ConnectDevice(BlockFor(sim, 0, 5, 1)), 0);
  // FreePort yields a local port the test expects nothing to listen on, so the TCP connect is
  // refused and ConnectDevice answers 16.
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

// Both simulated terminals carry number 5. Asking for 9 at their addresses fails with 16 over TCP
// and over UDP, and neither terminal executes ConnectDevice.
TEST_F(LibraryTest, ATerminalAnswersOnlyToItsOwnNumber) {
  Simulator sim({SimTerminal(5, ChannelKind::kTcp), SimTerminal(5, ChannelKind::kUdp)});
  EXPECT_EQ(ConnectDevice(BlockFor(sim, 0, 9, 1)), 16);
  EXPECT_EQ(ConnectDevice(BlockFor(sim, 1, 9, 2)), 16);
  EXPECT_EQ(GetDevHandle(), 0u);
  EXPECT_EQ(sim.Executed(0, fn::kConnectDevice), 0u);
  EXPECT_EQ(sim.Executed(1, fn::kConnectDevice), 0u);
}

// Each block below must yield a status and leave no handle: the serial and USB cases answer 5, the
// network cases 16. SerialPath1 names a missing file, so serial port 1 exists in the settings but
// cannot be opened.
TEST_F(LibraryTest, UnusableBlocksAnswerAStatusNotACrash) {
  WriteSettings("SerialPath1=" + (home_ / "no-such-tty").string() + "\n");
  TConnParamRec filled = Block(5, 1);
  // All 16 address bytes are '1' with no NUL, so the library has to bound its read of IPAddress by
  // the field size. The case expects 16.
  std::memset(filled.IPAddress, '1', sizeof filled.IPAddress);  // no terminator
  filled.IPPort = 4001;
  TConnParamRec usb = Block(5, 3);
  std::strcpy(usb.USBPath, (home_ / "no-such-device").c_str());
  // A USB path naming a file or a FIFO is no terminal's line: nothing is
  // written into it.
  const std::filesystem::path plain = home_ / "not-a-device";
  { std::ofstream(plain) << "kept"; }
  // The regular file and the FIFO sit at paths that exist, so opening the path alone does not
  // refuse them. The content check after the loop shows that nothing was written into the file.
  TConnParamRec usb_file = Block(5, 3);
  std::strcpy(usb_file.USBPath, plain.c_str());
  const std::filesystem::path fifo = home_ / "a-fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  TConnParamRec usb_fifo = Block(5, 3);
  std::strcpy(usb_fifo.USBPath, fifo.c_str());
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
      {"USB path a regular file", usb_file, 5},
      {"USB path a FIFO", usb_fifo, 5},
  };
  // Every case also checks that GetDevHandle stays 0, so no case may leave a half-open connection
  // behind.
  for (const auto& c : cases) {
    EXPECT_EQ(ConnectDevice(c.block), c.want) << c.what;
    EXPECT_EQ(GetDevHandle(), 0u) << c.what;
  }
  // The regular file still holds exactly "kept": opening it as a USB line neither truncated nor
  // wrote it.
  std::ifstream in(plain);
  std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(kept, "kept");
}

// The C caller gets the same 5 as the all-zero SerialBlock case. The zero block then stays
// current, so GetDeviceCP succeeds and reports Dev_ID 0, as after any failed connect.
TEST_F(LibraryTest, CallersInCSeeTheSameRules) {
  EXPECT_EQ(HeaderCheckConnectZeroBlock(), 5);
  EXPECT_EQ(GetDevHandle(), 0u);
  TConnParamRec cp;
  EXPECT_EQ(GetDeviceCP(&cp), 0);
  EXPECT_EQ(cp.Dev_ID, 0);
}

// The same pseudo-terminal refuses an arbitrary speed such as 12345 with 5 and takes a standard
// speed such as 19200.
TEST_F(LibraryTest, SerialSpeedTheLineCannotTakeIsRefused) {
  Simulator sim({SimTerminal(5, ChannelKind::kPty, PtyPath("tty5"))});
  WriteSettings("SerialPath2=" + PtyPath("tty5") + "\n");
  EXPECT_EQ(ConnectDevice(SerialBlock(5, 2, 12345)), 5);
  EXPECT_EQ(ConnectDevice(SerialBlock(5, 2, 19200)), 0);
}

// The clock round trip over every channel.
TEST_F(LibraryTest, SetDeviceTimeComesBackFromReadDeviceTime) {
  // comm_type is the block's CommType: 1 TCP, 2 UDP, 0 a serial line reached through SerialPath3,
  // 3 a USB path naming the pty directly.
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
    // The pty name takes the first letter of the case name. "udp" and "usb..." share 'u', but the
    // UDP case opens no pty, and each iteration's simulator is destroyed before the next one
    // starts.
    std::string pty = PtyPath(std::string("line-") + c.what[0]);
    Simulator sim({SimTerminal(5, c.channel, c.channel == ChannelKind::kPty ? pty : "")});
    TConnParamRec b = BlockFor(sim, 0, 5, c.comm_type);
    if (c.comm_type == 0) {
      WriteSettings("SerialPath3=" + pty + "\n");
      // For the serial case BlockFor's block is replaced: the library reaches the pty only through
      // port 3 and the SerialPath3 setting just written.
      b = SerialBlock(5, 3, 115200);
    } else if (c.comm_type == 3) {
      std::strcpy(b.USBPath, pty.c_str());
    }
    ASSERT_EQ(ConnectDevice(b), 0) << c.what;
    const double set = 45884.5;  // 15 August 2025, 12:00
    ASSERT_EQ(SetDeviceTime(GetDevHandle(), set), 0) << c.what;
    double got = 0;
    ASSERT_EQ(ReadDeviceTime(GetDevHandle(), &got), 0) << c.what;
    // The terminal's clock runs on after being set, so the read value lies in [set, set + one
    // minute). For example, set 45884.5 and read a second later gives about 45884.50001.
    EXPECT_GE(got, set) << c.what;
    EXPECT_LT(got, set + kOneMinute) << c.what;
    // The simulator keeps the set time as an offset from the host clock, so set minus host now, in
    // days, must match that offset within a minute.
    EXPECT_NEAR(sim.ClockOffsetDays(0), set - Simulator::HostNowDays(), kOneMinute) << c.what;
    // Closes the connection before this iteration's simulator is destroyed at the end of the loop
    // body.
    CloseDevice();
  }
}

// A terminal whose clock was never set reports host time: the read is at or after the host time
// taken just before, and within one minute of it.
TEST_F(LibraryTest, ReadDeviceTimeFollowsTheHostClockUntilSet) {
  Simulator sim({SimTerminal(5, ChannelKind::kTcp)});
  ASSERT_EQ(ConnectDevice(BlockFor(sim, 0, 5, 1)), 0);
  double before = Simulator::HostNowDays();
  double got = 0;
  ASSERT_EQ(ReadDeviceTime(GetDevHandle(), &got), 0);
  EXPECT_GE(got, before);
  EXPECT_LT(got, before + kOneMinute);
}

// One lost UDP reply makes the library send the request again. Received 2 but Executed 1 shows the
// terminal recognised the repeat and did not apply the mode twice, and the read afterwards sees
// 77.
TEST_F(LibraryTest, UdpReplyLostOnceIsRetriedWithoutExecutingTwice) {
  Simulator sim({SimTerminal(5, ChannelKind::kUdp)});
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

// With every reply dropped, the library gives up after three requests, answers 7 and leaves t at
// 0.0. The terminal executed the call once and did not execute the two repeats. The UDP connection
// survives the time-out.
TEST_F(LibraryTest, UdpWithEveryReplyLostTimesOutAfterTheRetries) {
  Simulator sim({SimTerminal(5, ChannelKind::kUdp)});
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

// Over TCP a time-out ends the connection and the handle becomes 0. The next ConnectDevice with
// the same block opens a second stream (Accepted 2).
TEST_F(LibraryTest, TcpReplyLostTimesOutAndDropsTheChannel) {
  Simulator sim({SimTerminal(5, ChannelKind::kTcp)});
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
  // Each Fault acts on terminal 0 after the connect has succeeded: garble corrupts replies, the
  // delays hold them back by 100 or 3000 ms, refuse rejects new connects, vanish takes the
  // terminal away, and drop loses one reply.
  const Fault garble_once = [](Simulator& s) { s.GarbleReplies(0, 1); };
  const Fault garble_thrice = [](Simulator& s) { s.GarbleReplies(0, 3); };
  const Fault short_delay = [](Simulator& s) { s.DelayReplies(0, milliseconds(100)); };
  const Fault long_delay = [](Simulator& s) { s.DelayReplies(0, milliseconds(3000)); };
  const Fault refuse = [](Simulator& s) { s.RefuseConnects(0, true); };
  const Fault vanish = [](Simulator& s) { s.Vanish(0); };
  const Fault drop_once = [](Simulator& s) { s.DropReplies(0, 1); };
  constexpr auto kTcp = ChannelKind::kTcp, kUdp = ChannelKind::kUdp, kPty = ChannelKind::kPty;
  // call is the status ReadDeviceTime must answer while the fault is active; connect is the status
  // of a fresh ConnectDevice still under the fault. For example, a 3000 ms delay against
  // Timeout=300 gives 7 and 16, while a 100 ms delay against Timeout=10000 gives 0 for both.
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
    Simulator sim({SimTerminal(5, c.channel, c.channel == kPty ? pty : "")});
    // Each case writes its own System.ini: the time-out, three tries, and SerialPath1 naming the
    // pty, which the serial cases reach as port 1.
    home_.Write("System.ini", "[Device]\nTimeout=" + std::to_string(c.timeout_ms) +
                                  "\nRetries=3\nSerialPath1=" + pty + "\n");
    TConnParamRec b = BlockFor(sim, 0, 5, c.comm_type);
    if (c.channel == kPty && c.comm_type == 0) b = SerialBlock(5, 1, 115200);
    if (c.channel == kPty && c.comm_type == 3) std::strcpy(b.USBPath, pty.c_str());
    ASSERT_EQ(ConnectDevice(b), 0) << c.what;
    c.fault(sim);
    double t = 0;
    EXPECT_EQ(ReadDeviceTime(GetDevHandle(), &t), c.call) << c.what;
    // The connection is closed first, so the following ConnectDevice must open a new channel and
    // meets the fault rather than reusing the current channel.
    CloseDevice();
    EXPECT_EQ(ConnectDevice(b), c.connect) << c.what;
    // ClearFaults also ends a vanish, as Vanished confirms, so the connect after it must succeed
    // in every case.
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
  // Both channels run with a one-second time-out and a single try, so a three-second absence
  // outlasts the call.
  for (ChannelKind channel : {ChannelKind::kTcp, ChannelKind::kUdp}) {
    const bool tcp = channel == ChannelKind::kTcp;
    home_.Write("System.ini", "[Device]\nTimeout=1000\nRetries=1\n");
    Simulator sim({SimTerminal(5, channel)});
    TConnParamRec b = BlockFor(sim, 0, 5, tcp ? 1 : 2);
    ASSERT_EQ(ConnectDevice(b), 0);
    sim.Vanish(0, std::chrono::milliseconds(3000));  // well beyond the call's time-out
    // Vanish takes effect from the next request on, so the terminal still counts as present right
    // after the call.
    EXPECT_FALSE(sim.Vanished(0)) << "only from the next request on";
    double t = 0;
    // The vanished TCP terminal closes its stream, which the call reports as 2. UDP has no stream,
    // so the call times out with 7.
    EXPECT_EQ(ReadDeviceTime(GetDevHandle(), &t), tcp ? 2 : 7);
    // Waits for the return; the bound only catches a terminal that never comes back.
    auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (sim.Vanished(0) && std::chrono::steady_clock::now() < limit)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_FALSE(sim.Vanished(0));
    CloseDevice();
    ASSERT_EQ(ConnectDevice(b), 0) << (tcp ? "tcp" : "udp");
    EXPECT_EQ(ReadDeviceTime(GetDevHandle(), &t), 0) << (tcp ? "tcp" : "udp");
    // The request sent while the terminal was away was lost, not queued: only the call made after
    // its return is executed.
    EXPECT_EQ(sim.Executed(0, fn::kReadDeviceTime), 1u) << "the lost request was never executed";
    CloseDevice();
  }
}

// NewGetDeviceType reports the generation set in TerminalConfig. After Unsupport, the terminal
// answers 11 for that function and the library leaves g at the -1 written before the call.
TEST_F(LibraryTest, FunctionTheTerminalDoesNotKnowAnswers11) {
  TerminalConfig c = SimTerminal(5, ChannelKind::kTcp);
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

// Talks to the TCP terminal without the library: a frame with function code 0x7ABC, which no row
// uses, sent over a raw socket.
TEST_F(LibraryTest, UnknownFunctionCodeOnTheWireAnswers11) {
  Simulator sim({SimTerminal(5, ChannelKind::kTcp)});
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
  // A TCP read may deliver part of a frame. FrameReader collects the bytes and Next yields a frame
  // only once it is complete, so the loop reads until then; a read of 0 or -1 fails the test
  // instead of looping.
  while (!reply) {
    uint8_t buf[256];
    ssize_t n = ::read(fd, buf, sizeof buf);
    ASSERT_GT(n, 0);
    reader.Feed(ConstBytes(buf, static_cast<size_t>(n)));
    reply = reader.Next();
  }
  ::close(fd);
  // The reply echoes the request's sequence 41 and function code, marks itself a reply and carries
  // status 11.
  EXPECT_TRUE(reply->reply);
  EXPECT_EQ(reply->sequence, 41u);
  EXPECT_EQ(reply->function, 0x7ABC);
  EXPECT_EQ(reply->status, 11);
}

TEST_F(LibraryTest, SetFunctionsComeBackFromTheirReads) {
  Simulator sim({SimTerminal(5, ChannelKind::kTcp)});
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
  // i * 7 cast to uint8_t wraps modulo 256. The table has no runs, so an offset or a truncation in
  // the round trip shows in the comparison.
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
  // n is how many int32 values the pair carries; set takes them from the vector in order, and read
  // writes them back into it.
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
  // All pairs share one UDP connection, so each Set must land in a slot of its own in the
  // terminal's store.
  Simulator sim({SimTerminal(5, ChannelKind::kUdp)});
  ASSERT_EQ(ConnectDevice(BlockFor(sim, 0, 5, 2)), 0);
  // salt is a counter running across all pairs: value i of a pair is salt * 1000 for even i and
  // -salt for odd i. WorkMode gets {1000}, CardTimeInterval {2000, -3}, StateLampTime {4000, -5},
  // and no two slots share a value.
  int32_t salt = 1;
  for (const auto& c : cases) {
    // Filled with -7, so a read that writes nothing cannot pass as the zeros of a value never set.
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

// ---------------------------------------------------------------------------
// Threads: every calling thread has its own current connection.

// Several threads, each connected to the same terminal over a channel of its
// own, call at once: every call is executed once and answered on its own
// thread; each thread got its own handle, and the main thread's connection
// is left as it was.
TEST_F(LibraryTest, CallersOnSeveralThreadsEachUseTheirOwnConnection) {
  // The main thread connects first. Its handle must still be current and working after the worker
  // threads have connected, called and ended.
  Simulator sim({SimTerminal(5, ChannelKind::kTcp)});
  ASSERT_EQ(ConnectDevice(BlockFor(sim, 0, 5, 1)), 0);
  const uint32_t main_handle = GetDevHandle();
  constexpr int kThreads = 4, kCalls = 50;
  std::atomic<int> failures{0};
  std::vector<uint32_t> handles(kThreads, 0);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        // A thread started after the main thread connected begins with handle 0: the current
        // connection belongs to the thread, not to the process.
        if (GetDevHandle() != 0) ++failures;  // a new thread has no connection yet
        if (ConnectDevice(BlockFor(sim, 0, 5, 1)) != 0) ++failures;
        handles[static_cast<size_t>(t)] = GetDevHandle();
        for (int i = 0; i < kCalls; ++i) {
          if (NewSetDeviceWorkMode(t * 1000 + i) != 0) ++failures;
          double time = 0;
          if (ReadDeviceTime(GetDevHandle(), &time) != 0) ++failures;
        }
      });
  }
  EXPECT_EQ(failures.load(), 0);
  // 4 threads × 50 calls = 200 executions of each function: no call was lost or executed twice
  // while the threads shared the terminal.
  EXPECT_EQ(sim.Executed(0, fn::kNewSetDeviceWorkMode), uint64_t{kThreads * kCalls});
  EXPECT_EQ(sim.Executed(0, fn::kReadDeviceTime), uint64_t{kThreads * kCalls});
  // Five streams, the main thread's plus one per worker: no worker reused another thread's
  // channel.
  EXPECT_EQ(sim.Accepted(0), uint64_t{1 + kThreads}) << "one channel per thread";
  std::set<uint32_t> distinct(handles.begin(), handles.end());
  distinct.insert(main_handle);
  // With the main handle included there are five distinct values and none is 0: handles are unique
  // across threads, and 0 never stands for a connection.
  EXPECT_EQ(distinct.size(), size_t{1 + kThreads}) << "handles are unique across the process";
  EXPECT_EQ(distinct.count(0u), 0u);
  EXPECT_EQ(GetDevHandle(), main_handle);
  double t = 0;
  EXPECT_EQ(ReadDeviceTime(main_handle, &t), 0);
  EXPECT_EQ(sim.Accepted(0), uint64_t{1 + kThreads}) << "the main thread's channel stayed open";
}

// Two threads connected at the same time to two terminals: each sees its own
// block, handle and kept bytes; its calls reach its own terminal only; the
// other thread's handle answers 6 without traffic, and a CloseDevice on one
// thread leaves the other's connection alone.
TEST_F(LibraryTest, TwoThreadsConnectedAtOnceKeepTheirOwnConnections) {
  constexpr auto kTcp = ChannelKind::kTcp, kUdp = ChannelKind::kUdp;
  struct Case {
    const char* what;
    ChannelKind first, second;
  } cases[] = {{"tcp and tcp", kTcp, kTcp}, {"udp and udp", kUdp, kUdp}, {"tcp and udp", kTcp, kUdp}};
  constexpr int kCalls = 30;
  for (const auto& c : cases) {
    Simulator sim({SimTerminal(5, c.first), SimTerminal(6, c.second)});
    const std::string marks[2] = {"mark of five", "the longer mark of terminal six"};
    for (size_t i = 0; i < 2; ++i) {
      const std::string& m = marks[i];
      // Terminal i answers NewReadClockMark with mask 5 + i and its own mark. The two marks differ
      // in length, so a thread reading the other's bytes would notice.
      sim.Answer(i, fn::kNewReadClockMark,
                 {sdk::Value{.i = static_cast<int64_t>(5 + i)},
                  sdk::Value{.bytes = std::vector<uint8_t>(m.begin(), m.end())}});
    }
    // Each thread fills in its record; the main thread checks it after both have joined. Fields
    // start at -1 or 0, so a step never reached is visible.
    struct Seen {
      int32_t connect = -1, block = -1, block_id = -1, mark = -1, mode = -1;
      uint32_t handle = 0;
      uint8_t mask = 0;
      std::string kept_mark;  // read through the kept pointer after the other thread's read
      int failures = 0;
      int32_t other_handle = -1;  // a call with the other thread's handle
      int32_t after_close = -1;   // a call after thread 0 closed its connection
      uint32_t handle_after_close = 0;
    } seen[2];
    // The two threads meet three times at the barrier: after both have connected and read their
    // marks, after both have made their calls, and after thread 0 has closed.
    std::barrier sync(2);
    auto run = [&](size_t i) {
      Seen& s = seen[i];
      const int32_t id = static_cast<int32_t>(5 + i);
      s.connect = ConnectDevice(BlockFor(sim, i, id));
      TConnParamRec cp;
      std::memset(&cp, 0, sizeof cp);
      s.block = GetDeviceCP(&cp);
      s.block_id = cp.Dev_ID;
      s.handle = GetDevHandle();
      char* mark = nullptr;
      // mark receives a pointer to bytes the library keeps. It is only dereferenced after the
      // other thread has read its own mark and both have made 30 more calls, which shows that each
      // thread's kept bytes survive the other's use.
      s.mark = NewReadClockMark(&s.mask, &mark);
      sync.arrive_and_wait();  // both connected, both marks read
      for (int k = 0; k < kCalls; ++k) {
        if (NewSetDeviceWorkMode(id * 100 + k) != 0) ++s.failures;
        double t = 0;
        if (ReadDeviceTime(GetDevHandle(), &t) != 0) ++s.failures;
      }
      s.kept_mark = mark == nullptr ? "" : mark;
      s.mode = -1;
      if (NewReadDeviceWorkMode(&s.mode) != 0) ++s.failures;
      double t = 0;
      // seen[1 - i].handle is safe to read here, because the other thread stored it before
      // arriving at the first barrier. A call with it must answer 6 without reaching any terminal.
      s.other_handle = ReadDeviceTime(seen[1 - i].handle, &t);
      sync.arrive_and_wait();
      if (i == 0) CloseDevice();
      sync.arrive_and_wait();  // thread 0 has closed its connection
      // After CloseDevice, thread 0 gets 6 and handle 0 for its own old handle, while thread 1's
      // connection is still current and answers 0.
      s.after_close = ReadDeviceTime(s.handle, &t);
      s.handle_after_close = GetDevHandle();
    };
    {
      std::jthread first(run, 0), second(run, 1);
    }
    for (size_t i = 0; i < 2; ++i) {
      const Seen& s = seen[i];
      const int32_t id = static_cast<int32_t>(5 + i);
      SCOPED_TRACE(std::string(c.what) + ", terminal " + std::to_string(id));
      EXPECT_EQ(s.connect, 0);
      EXPECT_EQ(s.block, 0);
      EXPECT_EQ(s.block_id, id);
      EXPECT_NE(s.handle, 0u);
      EXPECT_EQ(s.mark, 0);
      EXPECT_EQ(s.mask, id);
      EXPECT_EQ(s.kept_mark, marks[i]) << "the bytes kept for this thread are its own";
      EXPECT_EQ(s.failures, 0);
      // A thread's last NewSetDeviceWorkMode wrote id * 100 + 29, e.g. 529 for terminal 5, and the
      // terminal kept it.
      EXPECT_EQ(s.mode, id * 100 + kCalls - 1);
      EXPECT_EQ(s.other_handle, 6) << "the other thread's handle is not this thread's connection";
      EXPECT_EQ(sim.Executed(i, fn::kNewSetDeviceWorkMode), uint64_t{kCalls});
      EXPECT_EQ(sim.DeviceId(i), id);
    }
    EXPECT_NE(seen[0].handle, seen[1].handle);
    EXPECT_EQ(seen[0].after_close, 6);
    EXPECT_EQ(seen[0].handle_after_close, 0u);
    EXPECT_EQ(seen[1].after_close, 0) << c.what << ": untouched by the other thread's CloseDevice";
    EXPECT_EQ(seen[1].handle_after_close, seen[1].handle) << c.what;
    // Only the calls made with a thread's own handle reached its terminal.
    EXPECT_EQ(sim.Executed(0, fn::kReadDeviceTime), uint64_t{kCalls}) << c.what;
    EXPECT_EQ(sim.Executed(1, fn::kReadDeviceTime), uint64_t{kCalls + 1}) << c.what;
    EXPECT_EQ(GetDevHandle(), 0u) << c.what << ": the main thread never connected";
  }
}

// A call waiting for a slow terminal holds nothing another thread needs: with
// one terminal's replies delayed by a second, calls on another thread to
// another terminal complete while the slow call is still waiting.
TEST_F(LibraryTest, CallsOnAnotherThreadCompleteWhileOneWaitsForItsTerminal) {
  // A 20-second time-out keeps the one-second delay well inside it, so the slow call is expected
  // to succeed.
  home_.Write("System.ini", "[Device]\nTimeout=20000\nRetries=1\n");
  struct Case {
    const char* what;
    ChannelKind slow, fast;
  } cases[] = {{"tcp", ChannelKind::kTcp, ChannelKind::kTcp},
               {"udp", ChannelKind::kUdp, ChannelKind::kUdp}};
  for (const auto& c : cases) {
    Simulator sim({SimTerminal(5, c.slow), SimTerminal(6, c.fast)});
    // The main thread holds the fast connection to terminal 6. The slow thread connects to
    // terminal 5 itself and only then delays its replies, so its connect is not slowed.
    ASSERT_EQ(ConnectDevice(BlockFor(sim, 1, 6)), 0) << c.what;
    std::atomic<bool> slow_returned{false};
    int32_t slow_status = -1;
    std::jthread slow([&] {
      slow_status = ConnectDevice(BlockFor(sim, 0, 5));
      if (slow_status == 0) {
        sim.DelayReplies(0, std::chrono::milliseconds(1000));
        double t = 0;
        slow_status = ReadDeviceTime(GetDevHandle(), &t);
      }
      slow_returned = true;
    });
    // Waits until the slow request has reached its terminal; the bound only
    // catches a request that never arrives.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Stops waiting as soon as terminal 5 has received the request. slow_returned also ends the
    // wait if the slow thread failed early, and the assert below then fails instead of hanging.
    while (sim.Received(0, fn::kReadDeviceTime) == 0 && !slow_returned &&
           std::chrono::steady_clock::now() < limit)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(sim.Received(0, fn::kReadDeviceTime), 1u) << c.what;
    int fast_failures = 0;
    for (int k = 0; k < 3; ++k) {
      double t = 0;
      if (ReadDeviceTime(GetDevHandle(), &t) != 0) ++fast_failures;
    }
    // Read before the join: had the fast calls waited for the slow call to finish, slow_returned
    // would already be true here.
    const bool slow_returned_first = slow_returned;
    slow.join();
    EXPECT_EQ(fast_failures, 0) << c.what;
    EXPECT_FALSE(slow_returned_first) << c.what << ": the fast calls waited for the slow one";
    EXPECT_EQ(slow_status, 0) << c.what;
    EXPECT_EQ(sim.Executed(1, fn::kReadDeviceTime), 3u) << c.what;
    EXPECT_EQ(sim.Executed(0, fn::kReadDeviceTime), 1u) << c.what;
    CloseDevice();
  }
}

// The simulator's side of TCP streams to `port` that are still open: sockets
// whose local port is `port` in state ESTABLISHED (01) or CLOSE_WAIT (08, the
// peer closed and the simulator has not yet), from the kernel's tables.
size_t OpenStreamsAt(uint16_t port) {
  // Reads the kernel's TCP tables for IPv4 and IPv6. Each data line gives the slot, the local
  // address as hex IP:port, the remote address and the state in hex.
  size_t n = 0;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the column heads
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state;
      fields >> slot >> local >> remote >> state;
      // The port follows the last colon in hex; "0100007F:1F90", for example, is port 8080. Only
      // sockets whose local port is the simulator's count: the library's client sockets have other
      // local ports, and the listening socket is in state 0A.
      const size_t colon = local.rfind(':');
      if (colon == std::string::npos) continue;
      if (std::stoul(local.substr(colon + 1), nullptr, 16) != port) continue;
      if (state == "01" || state == "08") ++n;
    }
  }
  return n;
}

// A thread that ends closes its connection: the terminal sees the stream
// closed while the main thread's connection to it stays open and usable, and
// the ended thread's handle is no connection anywhere.
TEST_F(LibraryTest, AThreadThatEndsClosesItsConnection) {
  Simulator sim({SimTerminal(5, ChannelKind::kTcp)});
  const uint16_t port = sim.Port(0);
  ASSERT_EQ(ConnectDevice(BlockFor(sim, 0, 5, 1)), 0);
  const uint32_t main_handle = GetDevHandle();
  uint32_t ended_handle = 0;
  int32_t call = -1;
  size_t open_while_running = 0;
  {
    // The jthread is joined at the end of this block, so the worker, and its connection with it,
    // has ended before the checks.
    std::jthread worker([&] {
      if (ConnectDevice(BlockFor(sim, 0, 5, 1)) != 0) return;
      ended_handle = GetDevHandle();
      double t = 0;
      call = ReadDeviceTime(ended_handle, &t);
      open_while_running = OpenStreamsAt(port);
    });
  }
  ASSERT_EQ(call, 0);
  // While the worker ran, the simulator held two established streams at its port.
  EXPECT_EQ(open_while_running, 2u) << "the main thread's stream and the worker's";
  EXPECT_EQ(sim.Accepted(0), 2u);
  // The terminal closes its side once it has read the end of the stream;
  // the bound only catches a stream that is never closed.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Once the worker has ended, the simulator must see its stream close and close its own side,
  // leaving one stream. That reaches the simulator asynchronously, so the loop waits for it.
  while (OpenStreamsAt(port) != 1 && std::chrono::steady_clock::now() < limit)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(OpenStreamsAt(port), 1u) << "the ended thread's stream was closed";
  double t = 0;
  EXPECT_EQ(ReadDeviceTime(ended_handle, &t), 6);
  EXPECT_EQ(GetDevHandle(), main_handle);
  EXPECT_EQ(ReadDeviceTime(main_handle, &t), 0);
  EXPECT_EQ(sim.Accepted(0), 2u) << "the main thread's stream was never replaced";
  EXPECT_EQ(sim.Executed(0, fn::kReadDeviceTime), 2u);
  // Another thread connects afresh and works.
  int32_t again = -1;
  // A temporary jthread, joined at once. Its connect must open a third stream: the ended worker's
  // connection is gone, and the main thread's belongs to the main thread.
  std::jthread([&] {
    if ((again = ConnectDevice(BlockFor(sim, 0, 5, 1))) == 0)
      again = ReadDeviceTime(GetDevHandle(), &t);
  }).join();
  EXPECT_EQ(again, 0);
  EXPECT_EQ(sim.Accepted(0), 3u);
}

// Searches on several threads at once: each call collects the answers to its
// own request only, and they overlap (each waits out the one-second time-out,
// one after the other they would take four seconds).
TEST_F(LibraryTest, SearchesOnSeveralThreadsRunAtOnce) {
  // Three UDP terminals serve SearchDev and one pty terminal serves SearchUSBDevice. The settings
  // list the three addresses and the pty path, with an empty USBFolder so that only the listed
  // path is asked.
  const std::string usb = PtyPath("usb-4");
  Simulator sim({SimTerminal(1, ChannelKind::kUdp), SimTerminal(2, ChannelKind::kUdp),
                 SimTerminal(3, ChannelKind::kUdp), SimTerminal(4, ChannelKind::kPty, usb)});
  WriteSettings("SearchAddress=" + sim.Address(0) + "," + sim.Address(1) + "," + sim.Address(2) +
                "\nUSBPaths=" + usb + "\nUSBFolder=\n");
  struct Search {
    int32_t max, min, flag;
    std::set<int32_t> want;
    std::set<int32_t> got;
    int32_t found = -1;
  } searches[] = {
      {1, 1, 1, {1}}, {2, 2, 1, {2}}, {3, 3, 1, {3}}, {0, 0, 0, {1, 2, 3}},
  };
  const size_t n = std::size(searches);
  int32_t usb_found = -1, usb_count = -1, usb_id = -1;
  // The latch counts the four SearchDev threads plus the USB thread, so every search starts only
  // once all five are ready.
  std::latch go(static_cast<std::ptrdiff_t>(n + 1));
  const auto start = std::chrono::steady_clock::now();
  {
    std::vector<std::jthread> threads;
    for (size_t i = 0; i < n; ++i)
      threads.emplace_back([&, i] {
        Search& s = searches[i];
        std::vector<uint8_t> buf(TARNVALE_SEARCH_BUFFER_SIZE, 0xEE);
        go.arrive_and_wait();
        s.found = SearchDev(buf.data(), s.max, s.min, s.flag);
        // Each 0xEE-filled buffer is read entry by entry. The terminal id is the int32 at offset
        // 91 of an entry, where the connection block starts with Dev_ID as its first field.
        for (int32_t e = 0; e < s.found; ++e)
          s.got.insert(DecodeInt32(
              ConstBytes(buf.data() + e * TARNVALE_SEARCH_ENTRY_SIZE, TARNVALE_SEARCH_ENTRY_SIZE), 91));
      });
    threads.emplace_back([&] {
      std::vector<uint8_t> buf(TARNVALE_SEARCH_BUFFER_SIZE, 0xEE);
      go.arrive_and_wait();
      usb_found = SearchUSBDevice(buf.data(), &usb_count);
      usb_id = DecodeInt32(ConstBytes(buf.data(), TARNVALE_SEARCH_ENTRY_SIZE), 91);
    });
  }
  const auto took = std::chrono::steady_clock::now() - start;
  for (const Search& s : searches) {
    EXPECT_EQ(s.found, static_cast<int32_t>(s.want.size())) << s.min << ".." << s.max;
    EXPECT_EQ(s.got, s.want) << s.min << ".." << s.max;
  }
  EXPECT_EQ(usb_found, 1);
  EXPECT_EQ(usb_count, 1);
  EXPECT_EQ(usb_id, 4);
  // Each search waits out the one-second time-out, so below three seconds they cannot have run one
  // after another.
  EXPECT_LT(took, std::chrono::milliseconds(3000)) << "the searches ran one after the other";
}

// The capability answered by the library alone: 1 from libtarnvale.so; the
// reduced library, standing for a replacement written to the
// one-connection-per-process rule, does not export it.
TEST(LibraryExports, ConnectionPerThreadIsExportedByThisLibraryOnly) {
  struct Case {
    const char* path;
    bool exported;
  } cases[] = {{TARNVALE_LIBRARY, true}, {TARNVALE_REDUCED_LIBRARY, false}};
  for (const auto& c : cases) {
    // RTLD_LOCAL keeps each opened library's symbols out of the global namespace, and dlsym with
    // the returned handle looks in that library. Both libraries must export ConnectDevice.
    void* lib = ::dlopen(c.path, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << c.path << ": " << ::dlerror();
    EXPECT_NE(::dlsym(lib, "ConnectDevice"), nullptr) << c.path;
    void* f = ::dlsym(lib, "ConnectionPerThread");
    EXPECT_EQ(f != nullptr, c.exported) << c.path;
    if (f != nullptr) {
      // The symbol is called as a function with no arguments returning int32_t, the form in which
      // ConnectionPerThread is called directly below.
      EXPECT_EQ(reinterpret_cast<int32_t (*)(void)>(f)(), 1) << c.path;
    }
    ::dlclose(lib);
  }
  EXPECT_EQ(ConnectionPerThread(), 1);
}

// The settings store belongs to a terminal: the work mode set on 5 is not seen on 6, which still
// reads 0.
TEST_F(LibraryTest, StoreIsPerTerminal) {
  Simulator sim({SimTerminal(5, ChannelKind::kTcp), SimTerminal(6, ChannelKind::kTcp)});
  ASSERT_EQ(ConnectDevice(BlockFor(sim, 0, 5, 1)), 0);
  ASSERT_EQ(NewSetDeviceWorkMode(55), 0);
  ASSERT_EQ(ConnectDevice(BlockFor(sim, 1, 6, 1)), 0);
  int32_t mode = -1;
  ASSERT_EQ(NewReadDeviceWorkMode(&mode), 0);
  EXPECT_EQ(mode, 0);
}

// SetDeviceID changes the number both in the simulator and in the current block, so calls keep
// working on the same handle. Afterwards the old number 5 fails with 16, and 9 connects.
TEST_F(LibraryTest, SetDeviceIdRenumbersTerminalAndConnection) {
  Simulator sim({SimTerminal(5, ChannelKind::kTcp)});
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
  TerminalConfig c = SimTerminal(5, ChannelKind::kTcp);
  const double set = 45884.5;
  {
    // Both simulators are given the same state file. The second one starts from what the first
    // left in it, so number 8, the clock and the group text come from the file, not from the
    // config.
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
  // The clock was kept as an offset from the host clock, so after the restart it still reads
  // within a minute after the set value.
  EXPECT_GE(got, set);
  EXPECT_LT(got, set + kOneMinute);
  std::vector<char> text(TARNVALE_TEXT_SIZE);
  ASSERT_EQ(NewReadDeviceGroupSetup(text.data()), 0);
  EXPECT_STREQ(text.data(), "kept");
}

TEST_F(LibraryTest, UnreadableStateFileIsRefused) {
  const std::string state = (home_ / "bad.state").string();
  // Each malformed state file must make the Simulator constructor throw std::runtime_error.
  home_.Write("bad.state", "terminal 5 id=x clock=0\n");
  EXPECT_THROW(Simulator({SimTerminal(5, ChannelKind::kTcp)}, state), std::runtime_error);
  home_.Write("bad.state", "store 5 WorkMode 0g\n");
  EXPECT_THROW(Simulator({SimTerminal(5, ChannelKind::kTcp)}, state), std::runtime_error);
  for (const char* line : {"records 5 next=x deleted-cursor=0", "records 5 next=1",
                           "record 5 1 q 5 2024-01-01 00:00:00 100001",
                           "record 5 1 n 5 2024-01-01 00:00:00 10-01",
                           "record 5 2 n 5 2024-01-01 00:00:00 1\nrecord 5 2 n 5 2024-01-01 00:00:00 2"}) {
    home_.Write("bad.state", std::string(line) + "\n");
    EXPECT_THROW(Simulator({SimTerminal(5, ChannelKind::kTcp)}, state), std::runtime_error) << line;
  }
}

TEST_F(LibraryTest, SerialNumberAndGeneration) {
  TerminalConfig c = SimTerminal(5, ChannelKind::kUdp);
  // A serial above 32 bits checks that InsideNewReadDeviceSerial carries the full int64 and
  // reports its size as 8 bytes.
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
  Simulator sim({SimTerminal(5, ChannelKind::kTcp)});
  ASSERT_EQ(ConnectDevice(BlockFor(sim, 0, 5, 1)), 0);
  uint32_t h = GetDevHandle();
  int32_t x = 0;
  // A null out-pointer, text, table or block pointer answers 12. SearchDev with a null buffer
  // answers 0 entries.
  EXPECT_EQ(ReadDeviceTime(h, nullptr), 12);
  EXPECT_EQ(InsideNewReadDeviceSerial(&x, nullptr), 12);
  EXPECT_EQ(NewSetDeviceGroupSetup(nullptr), 12);
  EXPECT_EQ(NewReadDeviceGroupSetup(nullptr), 12);
  EXPECT_EQ(SetRingTime(h, 1, nullptr), 12);
  EXPECT_EQ(GetDeviceCP(nullptr), 12);
  EXPECT_EQ(SearchDev(nullptr, 10, 1, 0), 0);
  double t = 0;
  // A handle that is not the thread's current one, h + 1 or 0, answers 6. The Executed counts show
  // that none of these calls reached the terminal.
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
  // Starts the simulator program with one UDP and one TCP terminal on port 0, so the system picks
  // the ports and the ready line reports them.
  test::ChildProcess sim({TARNVALE_SIM, "--terminal", "id=12,udp=127.0.0.1:0,generation=5",
                          "--terminal", "id=13,tcp=127.0.0.1:0"});
  std::string line = sim.ReadLine();
  ASSERT_EQ(line.rfind("tarnvale-sim ready ", 0), 0u) << line;
  // port_after finds a key in the ready line and parses the decimal number after it. An absent key
  // gives 0, which the ASSERT_GT checks then reject.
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
  // After the kill, the TCP call fails with a nonzero status and drops the handle. The following
  // connect to the dead port answers 16.
  EXPECT_NE(ReadDeviceTime(GetDevHandle(), &t), 0);
  EXPECT_EQ(GetDevHandle(), 0u);
  EXPECT_EQ(ConnectDevice(Block(13, 1, "127.0.0.1", tcp)), 16);
}

TEST_F(LibraryTest, SearchDevCollectsTheTerminalsThatAnswer) {
  Simulator sim({SimTerminal(1, ChannelKind::kUdp), SimTerminal(2, ChannelKind::kUdp),
                 SimTerminal(3, ChannelKind::kUdp), SimTerminal(4, ChannelKind::kTcp)});
  std::string list;
  // Builds a comma-separated list of the three UDP terminals' addresses. Terminal 4 is TCP and not
  // listed, so it is never found.
  for (size_t i = 0; i < 3; ++i) list += (i ? "," : "") + sim.Address(i);
  // In loopback-only mode an address outside loopback asks this host at its
  // port: here terminal 1 a second time, which is listed once.
  WriteSettings("SearchAddress=192.0.2.1:" + std::to_string(sim.Port(0)) + ", " + list + "\n");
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
      // The block starts at 91 within an entry, so CommType sits at 91 + 132 and IPAddress at 91 +
      // 12. Bytes 16 to 31 hold the text of 100000 + id, e.g. "100002" for terminal 2.
      EXPECT_EQ(DecodeInt32(entry, 91 + 132), 2) << c.what;  // CommType UDP
      EXPECT_EQ(DecodeText(entry, {91 + 12, 16}), "127.0.0.1") << c.what;
      EXPECT_EQ(DecodeText(entry, {16, 16}), std::to_string(100000 + id)) << c.what;
    }
    EXPECT_EQ(ids, c.want) << c.what;
    // The buffer was filled with 0xEE, so zeros after the last entry show that the library clears
    // the rest of it up to TARNVALE_SEARCH_BUFFER_SIZE.
    for (size_t i = static_cast<size_t>(n) * TARNVALE_SEARCH_ENTRY_SIZE; i < buf.size(); ++i)
      ASSERT_EQ(buf[i], 0) << c.what << " byte " << i;
  }
}

TEST_F(LibraryTest, SearchUSBDeviceAsksEachPath) {
  const std::string a = PtyPath("usb-a"), b = PtyPath("usb-b"), missing = PtyPath("usb-none");
  Simulator sim({SimTerminal(21, ChannelKind::kPty, a), SimTerminal(22, ChannelKind::kPty, b)});
  // The listed paths are asked in order. The missing path between them is skipped without ending
  // the search, which gives two entries.
  WriteSettings("USBPaths=" + a + ", " + missing + "," + b + "\nUSBFolder=\n");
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
    // USBPath sits at 91 + 32 in an entry and holds the path that was asked, up to 100 bytes.
    EXPECT_EQ(DecodeText(entry, {91 + 32, 100}), want[e].path);
  }
  for (size_t i = 2 * TARNVALE_SEARCH_ENTRY_SIZE; i < buf.size(); ++i) ASSERT_EQ(buf[i], 0);
  // An entry connects as it is.
  TConnParamRec found;
  // The block of the second entry is copied out from offset 91 and connected unchanged; only
  // terminal 22, at index 1, executes the following call.
  std::memcpy(&found, buf.data() + TARNVALE_SEARCH_ENTRY_SIZE + 91, sizeof found);
  ASSERT_EQ(ConnectDevice(found), 0);
  double t = 0;
  EXPECT_EQ(ReadDeviceTime(GetDevHandle(), &t), 0);
  EXPECT_EQ(sim.Executed(1, fn::kReadDeviceTime), 1u);
  EXPECT_EQ(SearchUSBDevice(nullptr, &count), 0);
  EXPECT_EQ(SearchUSBDevice(buf.data(), nullptr), 0);
}

// USB terminals present themselves as character devices in a folder: every
// one whose name has the prefix is asked, in name order, after the listed
// paths and never twice.
TEST_F(LibraryTest, SearchUSBDeviceAsksTheCharacterDevicesOfTheFolder) {
  // The folder holds three ptys named ttyACM0, ttyACM1 and ttyUSB0, plus ttyACM9 as a regular
  // file, which is never found because it is no character device.
  std::filesystem::create_directories(PtyPath("usb"));
  const std::string acm0 = PtyPath("usb/ttyACM0"), acm1 = PtyPath("usb/ttyACM1"),
                    other = PtyPath("usb/ttyUSB0"), listed = PtyPath("listed");
  Simulator sim({SimTerminal(31, ChannelKind::kPty, acm1), SimTerminal(32, ChannelKind::kPty, acm0),
                 SimTerminal(33, ChannelKind::kPty, other), SimTerminal(34, ChannelKind::kPty, listed)});
  home_.Write("usb/ttyACM9", "a plain file is no device");
  struct Case {
    std::string settings;
    std::vector<std::pair<int32_t, std::string>> want;
  } cases[] = {
      {"USBFolder=" + PtyPath("usb") + "\n", {{32, acm0}, {31, acm1}}},
      {"USBFolder=" + PtyPath("usb") + "\nUSBPrefix=tty\n", {{32, acm0}, {31, acm1}, {33, other}}},
      {"USBPaths=" + listed + "," + acm1 + "\nUSBFolder=" + PtyPath("usb") + "\n",
       {{34, listed}, {31, acm1}, {32, acm0}}},
      {"USBFolder=\n", {}},
      {"USBFolder=" + PtyPath("no-such-folder") + "\n", {}},
  };
  for (const auto& c : cases) {
    WriteSettings(c.settings);
    std::vector<uint8_t> buf(TARNVALE_SEARCH_BUFFER_SIZE, 0xEE);
    int32_t count = -1;
    EXPECT_EQ(SearchUSBDevice(buf.data(), &count), static_cast<int32_t>(c.want.size())) << c.settings;
    ASSERT_EQ(count, static_cast<int32_t>(c.want.size())) << c.settings;
    for (size_t e = 0; e < c.want.size(); ++e) {
      ConstBytes entry(buf.data() + e * TARNVALE_SEARCH_ENTRY_SIZE, TARNVALE_SEARCH_ENTRY_SIZE);
      EXPECT_EQ(DecodeInt32(entry, 91), c.want[e].first) << c.settings;
      EXPECT_EQ(DecodeText(entry, {91 + 32, 100}), c.want[e].second) << c.settings;
    }
  }
}

// Loopback-only: the LAN broadcast a real site searches with goes to this
// host at the same port instead; nothing listening there finds nothing.
TEST_F(LibraryTest, SearchDevForTheLanAsksThisHostInLoopbackOnlyMode) {
  // nobody is a free UDP port the test expects no socket on, so in the third case neither the
  // broadcast nor the unicast address is answered.
  Simulator sim({SimTerminal(7, ChannelKind::kUdp)});
  const std::string port = std::to_string(sim.Port(0));
  const std::string nobody = std::to_string(FreePort(SOCK_DGRAM));
  struct Case {
    std::string addresses;
    int32_t want;
  } cases[] = {
      {"255.255.255.255:" + port, 1},
      {"192.0.2.255:" + port + ",198.51.100.255:" + port, 1},
      {"255.255.255.255:" + nobody + ",192.0.2.1:" + nobody, 0},
  };
  for (const auto& c : cases) {
    WriteSettings("SearchAddress=" + c.addresses + "\n");
    std::vector<uint8_t> buf(TARNVALE_SEARCH_BUFFER_SIZE, 0xEE);
    EXPECT_EQ(SearchDev(buf.data(), 10, 1, 0), c.want) << c.addresses;
    if (c.want == 1) {
      EXPECT_EQ(DecodeInt32(ConstBytes(buf.data(), TARNVALE_SEARCH_ENTRY_SIZE), 91), 7);
    }
    for (size_t i = static_cast<size_t>(c.want) * TARNVALE_SEARCH_ENTRY_SIZE; i < buf.size(); ++i)
      ASSERT_EQ(buf[i], 0) << c.addresses << " byte " << i;
  }
}

// A simulator's search socket answers for every terminal on the network,
// as a site's terminals answer the broadcast; the library's LAN broadcast
// reaches it in loopback-only mode.
TEST_F(LibraryTest, SearchBroadcastIsAnsweredByTheSimulatorsSearchSocket) {
  // The third constructor argument opens a search socket on loopback port 0, which answers the
  // broadcast on behalf of the simulator's terminals.
  Simulator sim({SimTerminal(5, ChannelKind::kTcp), SimTerminal(6, ChannelKind::kUdp),
                 SimTerminal(7, ChannelKind::kPty, PtyPath("tty7")), SimTerminal(8, ChannelKind::kUdp)},
                {}, "127.0.0.1:0");
  const std::string search = sim.SearchAddress();
  ASSERT_EQ(search.rfind("127.0.0.1:", 0), 0u) << search;
  EXPECT_NE(sim.ReadyLine().find(" search=" + search), std::string::npos) << sim.ReadyLine();
  // The broadcast goes to the search socket's port, taken from the text after the last colon of
  // its address.
  WriteSettings("SearchAddress=255.255.255.255:" + search.substr(search.rfind(':') + 1) + "\n");
  sim.Vanish(3);  // an absent terminal does not answer
  std::vector<uint8_t> buf(TARNVALE_SEARCH_BUFFER_SIZE, 0xEE);
  // Of the four terminals, only 5 (TCP) and 6 (UDP) answer. Terminal 7, on a pty, is not among
  // them, and terminal 8 has vanished.
  ASSERT_EQ(SearchDev(buf.data(), 0, 0, 0), 2);
  std::map<int32_t, std::pair<int32_t, int32_t>> found;  // id -> CommType, port
  for (int e = 0; e < 2; ++e) {
    ConstBytes entry(buf.data() + e * TARNVALE_SEARCH_ENTRY_SIZE, TARNVALE_SEARCH_ENTRY_SIZE);
    // IPPort sits at 91 + 28 in an entry. Each found terminal reports its own channel type and
    // port, not the search socket's.
    found[DecodeInt32(entry, 91)] = {DecodeInt32(entry, 91 + 132), DecodeInt32(entry, 91 + 28)};
  }
  const std::map<int32_t, std::pair<int32_t, int32_t>> want{{5, {1, sim.Port(0)}}, {6, {2, sim.Port(1)}}};
  EXPECT_EQ(found, want);
  // The range asks only terminal 6; the entry found connects as it is.
  ASSERT_EQ(SearchDev(buf.data(), 6, 6, 1), 1);
  TConnParamRec entry;
  std::memcpy(&entry, buf.data() + 91, sizeof entry);
  ASSERT_EQ(ConnectDevice(entry), 0);
  double t = 0;
  EXPECT_EQ(ReadDeviceTime(GetDevHandle(), &t), 0);
  EXPECT_EQ(sim.Executed(1, fn::kReadDeviceTime), 1u);
}

// ---------------------------------------------------------------------------
// Stored records.

// A batch buffer followed by a guard region the library must never touch.
class GuardedBatch {
 public:
  // 512 guard bytes of 0xEE follow the batch, so any write past TARNVALE_BATCH_SIZE changes a
  // guard byte.
  static constexpr size_t kGuard = 512;
  GuardedBatch() : bytes_(TARNVALE_BATCH_SIZE + kGuard, 0xEE) {}
  uint8_t* data() { return bytes_.data(); }
  bool GuardIntact() const {
    return std::all_of(bytes_.begin() + TARNVALE_BATCH_SIZE, bytes_.end(),
                       [](uint8_t b) { return b == 0xEE; });
  }
  ConstBytes Record(int32_t i) const {
    return ConstBytes(bytes_.data() + i * TARNVALE_RECORD_SIZE, TARNVALE_RECORD_SIZE);
  }
  // Returns the POS_Sequ number of each of the first count records, read at
  // icrecord_layout::kPosSequ within each TARNVALE_RECORD_SIZE record.
  std::vector<int32_t> Sequences(int32_t count) const {
    std::vector<int32_t> out;
    for (int32_t i = 0; i < count; ++i)
      out.push_back(DecodeInt32(Record(i), icrecord_layout::kPosSequ));
    return out;
  }
  // The bytes after the last valid record are all zero.
  bool ZeroAfter(int32_t count) const {
    return std::all_of(bytes_.begin() + count * TARNVALE_RECORD_SIZE,
                       bytes_.begin() + TARNVALE_BATCH_SIZE, [](uint8_t b) { return b == 0; });
  }

 private:
  std::vector<uint8_t> bytes_;
};

// The inclusive run first..last, empty when first is greater; Range(17, 20), for example, is {17,
// 18, 19, 20}.
std::vector<int32_t> Range(int32_t first, int32_t last) {
  std::vector<int32_t> v;
  for (int32_t i = first; i <= last; ++i) v.push_back(i);
  return v;
}

constexpr const char* kReturnFormat = "CardNo,Dev_ID,Card_time,POS_Sequ";

// One collection run: batch reads (the first with isFirst 1) until a read
// hands out nothing. Returns the POS_Sequ numbers in the order received.
std::vector<int32_t> CollectAll(int* calls = nullptr) {
  std::vector<int32_t> got;
  GuardedBatch b;
  for (int n = 0;; ++n) {
    int32_t count = -1;
    // Every read reuses the same guarded buffer. The guard must stay intact and the bytes after
    // the count records must be zero, so stale records of an earlier, longer batch cannot remain.
    EXPECT_EQ(NewBatchReadRecord(kReturnFormat, &count, b.data(), n == 0 ? 1 : 0), 0);
    EXPECT_TRUE(b.GuardIntact());
    EXPECT_TRUE(b.ZeroAfter(count));
    if (calls) *calls = n + 1;
    // An empty batch ends the run. The bound of 100001 calls stops a terminal that never runs dry
    // from looping for ever.
    if (count <= 0 || n > 100000) return got;
    EXPECT_LE(count, 16);
    for (int32_t s : b.Sequences(count)) got.push_back(s);
  }
}

TEST_F(LibraryTest, CollectionRunReadsEveryRecordOnceInOrder) {
  struct Case {
    const char* what;
    ChannelKind channel;
    int32_t comm_type;
  } cases[] = {{"tcp", ChannelKind::kTcp, 1}, {"udp", ChannelKind::kUdp, 2}};
  for (const auto& c : cases) {
    TerminalConfig config = SimTerminal(5, c.channel);
    // 40 records from the card pattern "77####" and version 2.5, made when the simulator starts.
    config.records = 40;
    config.cards = "77####";
    config.version = 2.5;
    Simulator sim({config});
    ASSERT_EQ(sim.RecordSequences(0), Range(1, 40)) << c.what;
    ASSERT_EQ(ConnectDevice(BlockFor(sim, 0, 5, c.comm_type)), 0) << c.what;
    int calls = 0;
    EXPECT_EQ(CollectAll(&calls), Range(1, 40)) << c.what;
    EXPECT_EQ(calls, 4) << c.what << ": 16 + 16 + 8, then nothing";
    EXPECT_EQ(sim.Records(0), (sim::RecordCounts{.fresh = 0, .read = 40, .deleted = 0}))
        << c.what;
    EXPECT_EQ(CollectAll(), std::vector<int32_t>{}) << c.what << ": a second run finds nothing";
    // Four reads in the first run and one empty read in the second make five NewBatchReadRecord
    // executions in all.
    EXPECT_EQ(sim.Executed(0, fn::kNewBatchReadRecord), 5u) << c.what;
    // The records carry the terminal's fields, oldest first.
    GuardedBatch b;
    int32_t count = 0;
    ASSERT_EQ(NewReadRecordNotDel(kReturnFormat, 1, &count, b.data()), 0) << c.what;
    ASSERT_EQ(count, 16) << c.what;
    std::string previous;
    for (int32_t i = 0; i < count; ++i) {
      ConstBytes r = b.Record(i);
      EXPECT_EQ(DecodeText(r, icrecord_layout::kCardNo), sim::CardNumber("77####", i + 1));
      EXPECT_EQ(DecodeInt32(r, icrecord_layout::kDevId), 5);
      // The version 2.5 is stored in the record as 250, the version times 100.
      EXPECT_EQ(DecodeInt32(r, icrecord_layout::kDevVer), 250);
      std::string when = DecodeText(r, icrecord_layout::kCardTime);
      ASSERT_EQ(when.size(), 19u) << when;
      // Card_time is a 19-character text with '-' at positions 4 and 7, ' ' at 10 and ':' at 13
      // and 16. The times must grow strictly from record to record, oldest first.
      EXPECT_EQ(when.substr(4, 1) + when.substr(7, 1) + when.substr(10, 1) + when.substr(13, 1) +
                    when.substr(16, 1),
                "-- ::")
          << when;
      EXPECT_LT(previous, when);
      previous = when;
    }
    CloseDevice();
  }
}

// A batch read hands records out once: when its UDP reply is lost, the
// library's retry carries the same sequence number and gets the kept reply,
// so the records of the lost reply are neither lost nor handed out twice.
TEST_F(LibraryTest, LostBatchReplyOverUdpLosesAndRepeatsNoRecord) {
  Simulator sim({SimTerminal(5, ChannelKind::kUdp)});
  ASSERT_EQ(sim.AddRecords(0, 50), 50u);
  const std::vector<int32_t> stored = sim.RecordSequences(0);
  ASSERT_EQ(ConnectDevice(BlockFor(sim, 0, 5, 2)), 0);
  std::vector<int32_t> got;
  GuardedBatch b;
  int calls = 0;
  // Every read has its reply dropped once, so each batch arrives only through the retry. The loop
  // ends on the first empty batch, and the assert stops it after ten calls.
  for (int32_t count = -1; count != 0; ++calls) {
    ASSERT_LT(calls, 10);
    sim.DropReplies(0, 1);
    ASSERT_EQ(NewBatchReadRecord(kReturnFormat, &count, b.data(), calls == 0 ? 1 : 0), 0);
    ASSERT_TRUE(b.GuardIntact());
    for (int32_t s : b.Sequences(count)) got.push_back(s);
  }
  EXPECT_EQ(got, stored);
  EXPECT_EQ(calls, 5);  // 16 + 16 + 16 + 2, then nothing
  EXPECT_EQ(sim.Executed(0, fn::kNewBatchReadRecord), static_cast<uint64_t>(calls));
  // Each call was received twice, once as the request and once as its retry, but executed once: 5
  // calls give 10 received and 5 executed.
  EXPECT_EQ(sim.Received(0, fn::kNewBatchReadRecord), static_cast<uint64_t>(2 * calls));
  EXPECT_EQ(sim.Records(0), (sim::RecordCounts{.fresh = 0, .read = 50, .deleted = 0}));
}

// Exactly once: a handed-out batch stays the terminal's until a read with
// isFirst 0 acknowledges it; isFirst 1 hands it out again, as often as asked.
TEST_F(LibraryTest, HandedOutBatchStaysUntilAcknowledged) {
  struct Step {
    int32_t is_first;
    std::vector<int32_t> want;
    // after holds the expected counts after the step. fresh counts records not yet handed out,
    // handed those handed out but not acknowledged, read those acknowledged, and deleted those
    // removed.
    sim::RecordCounts after;
  };
  struct Case {
    const char* what;
    ChannelKind channel;
    int32_t comm_type;
    // The number of oldest records NewDelRecord deletes after a first read with isFirst 1, before
    // the steps run.
    int deleted_first;  // NewDelRecord after the first read
    std::vector<Step> steps;
  } cases[] = {
      {"tcp: again, again, acknowledged",
       ChannelKind::kTcp, 1, 0,
       {{1, Range(1, 16), {.fresh = 4, .read = 0, .deleted = 0, .handed = 16}},
        {1, Range(1, 16), {.fresh = 4, .read = 0, .deleted = 0, .handed = 16}},
        {0, Range(17, 20), {.fresh = 0, .read = 16, .deleted = 0, .handed = 4}},
        {1, Range(17, 20), {.fresh = 0, .read = 16, .deleted = 0, .handed = 4}},
        {0, {}, {.fresh = 0, .read = 20, .deleted = 0, .handed = 0}},
        {1, {}, {.fresh = 0, .read = 20, .deleted = 0, .handed = 0}}}},
      {"udp: the first read of a run continues nothing",
       ChannelKind::kUdp, 2, 0,
       {{0, Range(1, 16), {.fresh = 4, .read = 0, .deleted = 0, .handed = 16}},
        {0, Range(17, 20), {.fresh = 0, .read = 16, .deleted = 0, .handed = 4}},
        {0, {}, {.fresh = 0, .read = 20, .deleted = 0, .handed = 0}}}},
      {"tcp: records deleted while handed out are not handed out again",
       ChannelKind::kTcp, 1, 3,
       {{1, Range(4, 16), {.fresh = 4, .read = 0, .deleted = 3, .handed = 13}},
        {0, Range(17, 20), {.fresh = 0, .read = 13, .deleted = 3, .handed = 4}}}},
      {"tcp: a wholly deleted batch gives way to the next new records",
       ChannelKind::kTcp, 1, 16,
       {{1, Range(17, 20), {.fresh = 0, .read = 0, .deleted = 16, .handed = 4}},
        {0, {}, {.fresh = 0, .read = 4, .deleted = 16, .handed = 0}}}},
  };
  for (const auto& c : cases) {
    Simulator sim({SimTerminal(5, c.channel)});
    ASSERT_EQ(sim.AddRecords(0, 20), 20u) << c.what;
    ASSERT_EQ(ConnectDevice(BlockFor(sim, 0, 5, c.comm_type)), 0) << c.what;
    GuardedBatch b;
    int32_t count = -1;
    // With a deletion, the first batch 1..16 is handed out before NewDelRecord removes the oldest
    // records, so the removed records were among those handed out. Deleting 3, for example, leaves
    // 4..16 handed.
    if (c.deleted_first > 0) {
      ASSERT_EQ(NewBatchReadRecord(kReturnFormat, &count, b.data(), 1), 0) << c.what;
      ASSERT_EQ(b.Sequences(count), Range(1, 16)) << c.what;
      ASSERT_EQ(NewDelRecord(c.deleted_first), 0) << c.what;
    }
    int n = 0;
    for (const Step& step : c.steps) {
      count = -1;
      // Each step checks the records returned, that no stale bytes follow them, the guard, and the
      // counts the terminal holds afterwards.
      ASSERT_EQ(NewBatchReadRecord(kReturnFormat, &count, b.data(), step.is_first), 0) << c.what << " #" << n;
      EXPECT_EQ(b.Sequences(count), step.want) << c.what << " #" << n;
      EXPECT_TRUE(b.ZeroAfter(count)) << c.what << " #" << n;
      EXPECT_TRUE(b.GuardIntact()) << c.what << " #" << n;
      EXPECT_EQ(sim.Records(0), step.after) << c.what << " #" << n;
      ++n;
    }
    CloseDevice();
  }
}

TEST_F(LibraryTest, ReadingWithoutDeleteLeavesMarksAlone) {
  Simulator sim({SimTerminal(5, ChannelKind::kTcp)});
  ASSERT_EQ(sim.AddRecords(0, 20), 20u);
  ASSERT_EQ(ConnectDevice(BlockFor(sim, 0, 5, 1)), 0);
  GuardedBatch b;
  int32_t count = 0;
  ASSERT_EQ(NewBatchReadRecord(kReturnFormat, &count, b.data(), 1), 0);
  ASSERT_EQ(count, 16);
  // After one unacknowledged batch out of 20 records, 16 are handed and 4 fresh.
  // NewReadRecordNotDel must leave these counts exactly as they are.
  const sim::RecordCounts marks{.fresh = 4, .read = 0, .deleted = 0, .handed = 16};
  ASSERT_EQ(sim.Records(0), marks);
  struct Case {
    int32_t start;
    std::vector<int32_t> want;
  } cases[] = {
      {1, Range(1, 16)}, {0, Range(1, 16)},  {-5, Range(1, 16)}, {5, Range(5, 20)},
      {17, Range(17, 20)}, {20, {20}},       {21, {}},           {INT32_MAX, {}},
  };
  for (const auto& c : cases) {
    GuardedBatch nd;
    count = -1;
    ASSERT_EQ(NewReadRecordNotDel(kReturnFormat, c.start, &count, nd.data()), 0) << c.start;
    EXPECT_EQ(nd.Sequences(count), c.want) << c.start;
    EXPECT_TRUE(nd.ZeroAfter(count)) << c.start;
    EXPECT_TRUE(nd.GuardIntact()) << c.start;
    EXPECT_EQ(sim.Records(0), marks) << c.start;
  }
  // The first batch was never acknowledged: a run starting with isFirst 1
  // gets it again, then the rest.
  EXPECT_EQ(CollectAll(), Range(1, 20));
}

TEST_F(LibraryTest, DeletedRecordsComeBackFromTheDeletedRead) {
  Simulator sim({SimTerminal(5, ChannelKind::kUdp)});
  ASSERT_EQ(sim.AddRecords(0, 30), 30u);
  ASSERT_EQ(ConnectDevice(BlockFor(sim, 0, 5, 2)), 0);
  GuardedBatch b;
  int32_t count = 0;
  ASSERT_EQ(NewBatchReadRecord(kReturnFormat, &count, b.data(), 1), 0);  // 1..16 handed out
  // The 20 oldest records are deleted whether handed out or fresh, leaving 21..30 fresh.
  ASSERT_EQ(NewDelRecord(20), 0);  // the 20 oldest, handed out or new
  EXPECT_EQ(sim.Records(0), (sim::RecordCounts{.fresh = 10, .read = 0, .deleted = 20}));
  struct Case {
    int32_t control;
    std::vector<int32_t> want;
  } cases[] = {
      {1, Range(1, 16)}, {0, Range(17, 20)}, {0, {}}, {1, Range(1, 16)}, {1, Range(1, 16)},
  };
  for (const auto& c : cases) {
    GuardedBatch del;
    count = -1;
    ASSERT_EQ(NewBatchReadDelRecord(kReturnFormat, c.control, &count, del.data()), 0);
    EXPECT_EQ(del.Sequences(count), c.want) << "Control " << c.control;
    EXPECT_TRUE(del.GuardIntact());
  }
  EXPECT_EQ(sim.Records(0), (sim::RecordCounts{.fresh = 10, .read = 0, .deleted = 20}));
  count = -1;
  // Control 2 and NewDelRecord(-1) are refused with 12, and the refused read leaves count at -1.
  EXPECT_EQ(NewBatchReadDelRecord(kReturnFormat, 2, &count, b.data()), 12);
  EXPECT_EQ(count, -1);
  EXPECT_EQ(NewDelRecord(-1), 12);
  // Deleted records are not collected; the others are.
  EXPECT_EQ(CollectAll(), Range(21, 30));
  // Asking to delete more records than remain deletes all of them: the ten left bring the deleted
  // total to 30.
  ASSERT_EQ(NewDelRecord(1000), 0);
  EXPECT_EQ(sim.Records(0), (sim::RecordCounts{.fresh = 0, .read = 0, .deleted = 30}));
}

TEST_F(LibraryTest, ClearAllRemovesEveryRecordAndNumberingCarriesOn) {
  Simulator sim({SimTerminal(5, ChannelKind::kTcp)});
  ASSERT_EQ(sim.AddRecords(0, 20), 20u);
  ASSERT_EQ(ConnectDevice(BlockFor(sim, 0, 5, 1)), 0);
  ASSERT_EQ(NewDelRecord(5), 0);
  ASSERT_EQ(NewClearAllReadCard(), 0);
  // A default RecordCounts is all zero: after NewClearAllReadCard the terminal holds no record of
  // any kind.
  EXPECT_EQ(sim.Records(0), sim::RecordCounts{});
  int32_t max = -1, held = -1;
  ASSERT_EQ(ReadDeviceRecordTotal(GetDevHandle(), &max, &held), 0);
  EXPECT_EQ(max, 100000);
  EXPECT_EQ(held, 0);
  GuardedBatch b;
  int32_t count = -1;
  ASSERT_EQ(NewBatchReadDelRecord(kReturnFormat, 1, &count, b.data()), 0);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(CollectAll(), std::vector<int32_t>{});
  ASSERT_EQ(sim.AddRecords(0, 3), 3u);
  // Numbering carries on after the 20 cleared records, so the three new swipes are 21..23.
  EXPECT_EQ(CollectAll(), Range(21, 23));
}

TEST_F(LibraryTest, DeleteRecrodBeforeDateMarksTheOlderRecords) {
  Simulator sim({SimTerminal(5, ChannelKind::kTcp)});
  ASSERT_EQ(ConnectDevice(BlockFor(sim, 0, 5, 1)), 0);
  // Swipes on three days: the terminal stamps them with its own clock.
  const struct {
    double when;
    int n;
  } swipes[] = {{45301.5, 3}, {45302 + 8.0 / 24, 2}, {45351 + 23.5 / 24, 4}};
  for (const auto& s : swipes) {
    ASSERT_EQ(SetDeviceTime(GetDevHandle(), s.when), 0);
    ASSERT_EQ(sim.AddRecords(0, s.n), static_cast<size_t>(s.n));
  }
  struct Case {
    int32_t y, m, d;
    // status is the expected return and count the expected number deleted; -1 marks a call that
    // must leave count untouched.
    int32_t status, count;
  } cases[] = {
      {2024, 1, 10, 0, 0},   // before the first day
      {2024, 1, 11, 0, 3},   // the first day's three
      {2024, 1, 11, 0, 0},   // already deleted
      {2024, 2, 29, 0, 2},   // the second day's two; 29 February itself is not before
      {2024, 2, 30, 12, -1}, {2023, 2, 29, 12, -1}, {2024, 13, 1, 12, -1}, {2024, 0, 1, 12, -1},
      {0, 1, 1, 12, -1},     {2024, 3, 1, 0, 4},
  };
  int32_t deleted = 0;
  for (const auto& c : cases) {
    int32_t count = -1;
    EXPECT_EQ(DeleteRecrodBeforeDate(GetDevHandle(), c.y, c.m, c.d, &count), c.status)
        << c.y << "-" << c.m << "-" << c.d;
    EXPECT_EQ(count, c.count) << c.y << "-" << c.m << "-" << c.d;
    // deleted accumulates the counts so far, so each step checks the terminal's total; a repeated
    // date that deletes 0 adds nothing.
    if (count > 0) deleted += count;
    EXPECT_EQ(sim.Records(0).deleted, deleted) << c.y << "-" << c.m << "-" << c.d;
  }
  int32_t count = 0;
  EXPECT_EQ(DeleteRecrodBeforeDate(GetDevHandle() + 1, 2030, 1, 1, &count), 6);
  EXPECT_EQ(DeleteRecrodBeforeDate(GetDevHandle(), 2030, 1, 1, nullptr), 12);
}

TEST_F(LibraryTest, RecordTotalsAndAFullStore) {
  TerminalConfig c = SimTerminal(5, ChannelKind::kUdp);
  c.capacity = 25;
  c.records = 10;
  Simulator sim({c});
  ASSERT_EQ(ConnectDevice(BlockFor(sim, 0, 5, 2)), 0);
  int32_t max = -1, held = -1;
  ASSERT_EQ(ReadDeviceRecordTotal(GetDevHandle(), &max, &held), 0);
  EXPECT_EQ(max, 25);
  EXPECT_EQ(held, 10);
  // With capacity 25 and 10 records held, only 15 of the 20 swipes are kept.
  EXPECT_EQ(sim.AddRecords(0, 20), 15u) << "a full store keeps no more swipes";
  ASSERT_EQ(ReadDeviceRecordTotal(GetDevHandle(), &max, &held), 0);
  EXPECT_EQ(held, 25);
  // Deleted records make room, oldest first.
  ASSERT_EQ(NewDelRecord(5), 0);
  // NewDelRecord(5) frees room for exactly five records: of eight swipes, five are kept.
  EXPECT_EQ(sim.AddRecords(0, 8), 5u);
  // A swipe the terminal did not keep took no number.
  EXPECT_EQ(sim.RecordSequences(0), Range(6, 30));
  EXPECT_EQ(ReadDeviceRecordTotal(GetDevHandle(), nullptr, &held), 12);
}

TEST_F(LibraryTest, BatchReadArgumentsAreCheckedBeforeTheRecordsMove) {
  Simulator sim({SimTerminal(5, ChannelKind::kTcp)});
  ASSERT_EQ(sim.AddRecords(0, 3), 3u);
  ASSERT_EQ(ConnectDevice(BlockFor(sim, 0, 5, 1)), 0);
  GuardedBatch b;
  int32_t count = -1;
  // An isFirst outside 0..1 is refused with 12, and count keeps -1.
  EXPECT_EQ(NewBatchReadRecord(kReturnFormat, &count, b.data(), 2), 12);
  EXPECT_EQ(NewBatchReadRecord(kReturnFormat, &count, b.data(), -1), 12);
  EXPECT_EQ(count, -1);
  EXPECT_EQ(NewBatchReadRecord(nullptr, &count, b.data(), 1), 12);
  EXPECT_EQ(NewBatchReadRecord(kReturnFormat, nullptr, b.data(), 1), 12);
  EXPECT_EQ(NewBatchReadRecord(kReturnFormat, &count, nullptr, 1), 12);
  EXPECT_EQ(NewReadRecordNotDel(kReturnFormat, 1, &count, nullptr), 12);
  EXPECT_EQ(NewBatchReadDelRecord(kReturnFormat, 1, nullptr, b.data()), 12);
  // The refused calls moved no record: all three are still fresh.
  EXPECT_EQ(sim.Records(0), (sim::RecordCounts{.fresh = 3, .read = 0, .deleted = 0}));
  // Any format text is taken; the layout stays the record layout.
  std::string longest(TARNVALE_TEXT_SIZE + 10, 'f');
  ASSERT_EQ(NewBatchReadRecord(longest.c_str(), &count, b.data(), 1), 0);
  EXPECT_EQ(b.Sequences(count), Range(1, 3));
  EXPECT_TRUE(b.GuardIntact());
}

// Each format description is one value in the terminal: what one Set of its
// pair wrote, both of its Reads return.
TEST_F(LibraryTest, FormatsRoundTripBetweenByteAndTextForms) {
  struct Format {
    int32_t len;
    std::string text;
  };
  struct Case {
    const char* what;
    std::function<int32_t()> set;
    Format storage, ret;
  };
  const Case cases[] = {
      {"never set", [] { return 0; }, {658, ""}, {658, ""}},
      {"storage as bytes", [] { return NewSetRecordSaveFormat("CardNo,Dev_ID,Card_time", 23); },
       {658, "CardNo,Dev_ID,Card_time"}, {658, ""}},
      {"storage as bytes, length shorter than the text",
       [] { return NewSetRecordSaveFormat("ABCDEF", 3); }, {658, "ABC"}, {658, ""}},
      {"storage as bytes, length longer than the text",
       [] { return NewSetRecordSaveFormat("ABCDEF", 300); }, {658, "ABCDEF"}, {658, ""}},
      {"storage as text", [] { return NewSetRecordStorageFormatEx("X;Y"); }, {658, "X;Y"},
       {658, ""}},
      {"return as bytes", [] { return NewSetRecordReturnFormat(96, "CardNo,Card_time"); },
       {658, "X;Y"}, {96, "CardNo,Card_time"}},
      {"return as text keeps RecordLen", [] { return NewSetRecordReturnFormatEx("Z"); },
       {658, "X;Y"}, {96, "Z"}},
      {"empty text", [] { return NewSetRecordStorageFormatEx(""); }, {658, ""}, {96, "Z"}},
  };
  using Read = int32_t (*)(int32_t*, char*);
  const struct {
    const char* name;
    Read read;
    bool storage;
  } reads[] = {{"NewReadRecordSaveFormat", NewReadRecordSaveFormat, true},
               {"NewReadRecordStorageFormatEx", NewReadRecordStorageFormatEx, true},
               {"NewReadRecordReturnFormat", NewReadRecordReturnFormat, false},
               {"NewReadRecordReturnFormatEx", NewReadRecordReturnFormatEx, false}};
  Simulator sim({SimTerminal(5, ChannelKind::kUdp)});
  ASSERT_EQ(ConnectDevice(BlockFor(sim, 0, 5, 2)), 0);
  for (const auto& c : cases) {
    ASSERT_EQ(c.set(), 0) << c.what;
    for (const auto& r : reads) {
      const Format& want = r.storage ? c.storage : c.ret;
      int32_t len = -1;
      std::vector<char> text(TARNVALE_TEXT_SIZE, 'x');
      ASSERT_EQ(r.read(&len, text.data()), 0) << c.what << " " << r.name;
      EXPECT_EQ(len, want.len) << c.what << " " << r.name;
      EXPECT_EQ(std::string(text.data()), want.text) << c.what << " " << r.name;
    }
  }
  // A negative length or a null text is refused with 12.
  EXPECT_EQ(NewSetRecordSaveFormat("ABC", -1), 12);
  EXPECT_EQ(NewSetRecordSaveFormat(nullptr, 3), 12);
  // A text longer than its buffer is cut to 1023 bytes.
  std::string longest(TARNVALE_TEXT_SIZE + 50, 'q');
  ASSERT_EQ(NewSetRecordReturnFormatEx(longest.c_str()), 0);
  // The buffer is 64 bytes larger than TARNVALE_TEXT_SIZE. Those 64 'x' bytes must stay, so the
  // library writes at most TARNVALE_TEXT_SIZE bytes.
  std::vector<char> text(TARNVALE_TEXT_SIZE + 64, 'x');
  int32_t len = 0;
  ASSERT_EQ(NewReadRecordReturnFormat(&len, text.data()), 0);
  EXPECT_EQ(std::string(text.data()), std::string(TARNVALE_TEXT_SIZE - 1, 'q'));
  EXPECT_EQ(std::string(text.begin() + TARNVALE_TEXT_SIZE, text.end()), std::string(64, 'x'));
}

TEST_F(LibraryTest, GetLineValueFindsKeysWithoutATerminal) {
  struct Case {
    const char* line;
    const char* key;
    int32_t found;
    const char* value;
  } cases[] = {
      {"Name=Anna,Dept=Sales", "Dept", 1, "Sales"},
      {"Name=Anna,Dept=Sales", "dEPT", 1, "Sales"},
      {"a=1; b = two ;c=3", "B", 1, "two"},
      {"Name=Anna", "Age", 0, ""},
      {"Empty=,Other=x", "Empty", 1, ""},
      {"CardNo=123,Card=9", "Card", 1, "9"},
      {"Card=9,CardNo=123", "CardNo", 1, "123"},
      {"Card=9", "Car", 0, ""},
      {"noequals,k=v", "noequals", 0, ""},
      {"k=v1,k=v2", "k", 1, "v1"},
      {"k=a=b", "k", 1, "a=b"},
      {"", "k", 0, ""},
      {"k=v,=w", "", 0, ""},
  };
  for (const auto& c : cases) {
    // The 'x' fill checks that a miss writes an empty text rather than leaving the buffer as it
    // was.
    std::vector<char> value(TARNVALE_TEXT_SIZE, 'x');
    EXPECT_EQ(GetLineValue(c.line, c.key, value.data()), c.found) << c.line << " / " << c.key;
    EXPECT_STREQ(value.data(), c.value) << c.line << " / " << c.key;
  }
  // A value longer than the buffer: cut to 1023 bytes and terminated, the
  // guard after the 1024 bytes untouched.
  std::string line = "short=1,big=" + std::string(5000, 'v') + ",after=2";
  // A 5000-character value goes into a buffer of TARNVALE_TEXT_SIZE + 256 bytes; the 256 bytes
  // after TARNVALE_TEXT_SIZE must remain 'x'.
  std::vector<char> value(TARNVALE_TEXT_SIZE + 256, 'x');
  EXPECT_EQ(GetLineValue(line.c_str(), "BIG", value.data()), 1);
  EXPECT_EQ(std::string(value.data()), std::string(TARNVALE_TEXT_SIZE - 1, 'v'));
  EXPECT_EQ(std::string(value.begin() + TARNVALE_TEXT_SIZE, value.end()), std::string(256, 'x'));
  EXPECT_EQ(GetLineValue(line.c_str(), "after", value.data()), 1);
  EXPECT_STREQ(value.data(), "2");
  // A null line, key or value buffer answers 0, not found.
  EXPECT_EQ(GetLineValue(nullptr, "k", value.data()), 0);
  EXPECT_EQ(GetLineValue("k=v", nullptr, value.data()), 0);
  EXPECT_EQ(GetLineValue("k=v", "k", nullptr), 0);
}

TEST_F(LibraryTest, RecordsAndFormatsSurviveARestartWithState) {
  const std::string state = (home_ / "records.state").string();
  TerminalConfig c = SimTerminal(5, ChannelKind::kTcp);
  c.records = 20;  // made at the first start only
  {
    Simulator sim({c}, state);
    ASSERT_EQ(ConnectDevice(BlockFor(sim, 0, 5, 1)), 0);
    GuardedBatch b;
    int32_t count = 0;
    // Before the restart: 1..16 are handed out and 1..2 deleted, a deleted-record read takes 1..2,
    // and a return format with RecordLen 120 is set.
    ASSERT_EQ(NewBatchReadRecord(kReturnFormat, &count, b.data(), 1), 0);
    ASSERT_EQ(count, 16);
    ASSERT_EQ(NewDelRecord(2), 0);
    ASSERT_EQ(NewBatchReadDelRecord(kReturnFormat, 1, &count, b.data()), 0);
    ASSERT_EQ(NewSetRecordReturnFormat(120, kReturnFormat), 0);
    CloseDevice();
  }
  Simulator sim({c}, state);
  EXPECT_EQ(sim.RecordSequences(0), Range(1, 20));
  // The restart kept every mark: 14 still handed, 2 deleted, 4 fresh, and numbering unchanged.
  EXPECT_EQ(sim.Records(0), (sim::RecordCounts{.fresh = 4, .read = 0, .deleted = 2, .handed = 14}));
  ASSERT_EQ(ConnectDevice(BlockFor(sim, 0, 5, 1)), 0);
  int32_t len = 0;
  std::vector<char> text(TARNVALE_TEXT_SIZE);
  ASSERT_EQ(NewReadRecordReturnFormatEx(&len, text.data()), 0);
  EXPECT_EQ(len, 120);
  EXPECT_STREQ(text.data(), kReturnFormat);
  // The deleted-record cursor carried over too: nothing after 1..2.
  GuardedBatch b;
  int32_t count = -1;
  ASSERT_EQ(NewBatchReadDelRecord(kReturnFormat, 0, &count, b.data()), 0);
  EXPECT_EQ(count, 0);
  // The batch handed out before the restart was never acknowledged: it comes
  // again, less its two records deleted since.
  EXPECT_EQ(CollectAll(), Range(3, 20));
  ASSERT_EQ(sim.AddRecords(0, 1), 1u);
  EXPECT_EQ(CollectAll(), std::vector<int32_t>{21});
}

TEST_F(LibraryTest, SwipeGeneratorAddsRecordsWhileRunning) {
  TerminalConfig c = SimTerminal(5, ChannelKind::kTcp);
  // swipes turns on the simulator's generator, which adds records while the simulator runs; cards
  // gives the pattern of their card numbers.
  c.swipes = 500;
  c.cards = "55##";
  Simulator sim({c});
  ASSERT_EQ(ConnectDevice(BlockFor(sim, 0, 5, 1)), 0);
  // Waits for swipes to arrive (bounded by the test's time-out, not timed).
  int32_t max = 0, held = 0;
  while (held < 20) {
    ASSERT_EQ(ReadDeviceRecordTotal(GetDevHandle(), &max, &held), 0);
    if (held < 20) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  GuardedBatch b;
  int32_t count = 0;
  ASSERT_EQ(NewReadRecordNotDel(kReturnFormat, 1, &count, b.data()), 0);
  ASSERT_EQ(count, 16);
  EXPECT_EQ(b.Sequences(count), Range(1, 16));
  for (int32_t i = 0; i < count; ++i)
    EXPECT_EQ(DecodeText(b.Record(i), icrecord_layout::kCardNo), sim::CardNumber("55##", i + 1));
  std::vector<int32_t> got = CollectAll();
  ASSERT_GE(got.size(), 20u);
  // Collecting while the generator runs must still give one unbroken run 1..n, with no gap or
  // repeat.
  EXPECT_EQ(got, Range(1, static_cast<int32_t>(got.size())));
}


// ---------------------------------------------------------------------------
// Every row of the function table through its exported C function.

// The rows are called through their names. Every argument of a row called
// this way is an int32, an int64 or a pointer, which the C calling
// conventions of the supported targets (x86-64, AArch64) pass in one integer
// register or one 8-byte stack slot each, exactly as an intptr_t; so each
// function is called through one pointer type with twelve intptr_t
// parameters, the unused ones being ignored by the callee.
using AnyFunction = int32_t (*)(intptr_t, intptr_t, intptr_t, intptr_t, intptr_t, intptr_t,
                                intptr_t, intptr_t, intptr_t, intptr_t, intptr_t, intptr_t);
// AnyFunction's twelve slots must match the largest argument count of any row.
static_assert(sdk::kMaxArgs == 12);

// Rows that take a structure or a double by value, or that renumber the
// terminal, are called directly by their own tests.
bool CallableByName(const sdk::FunctionSpec& f) {
  // Only rows routed over the current connection are called by name. The excluded rows take a
  // structure or a double by value, renumber the terminal, or pass records holding pointers.
  if (f.route != sdk::Route::kConnected) return false;
  if (f.name == "CheckDeviceType" || f.name == "SetM1CardFormatParam" || f.name == "SetDeviceID")
    return false;
  // A record by value, and a table of records holding pointers: their own
  // test, IdentifierRecordsComeBackFromTheirRead.
  if (f.name == "SetClockAIDData" || f.name == "ReadClockAIDData") return false;
  for (size_t a = 0; a < sdk::ArgCount(f); ++a)
    if (f.args[a].kind == sdk::ArgKind::kInDouble || f.args[a].kind == sdk::ArgKind::kConnBlock)
      return false;
  return true;
}

// Bytes filled with 0xEE after each argument buffer, which a row must never write.
constexpr size_t kGuard = 16;
constexpr uint8_t kUntouched = 0xEE;

// The arguments of one call: every pointer points into a buffer of its own
// followed by a guard region the library must leave alone.
class RowArgs {
 public:
  // salt varies the values from call to call, so that two calls of a row, or two rows, send
  // different arguments. sent_ records, for each in-argument, what the terminal should receive.
  RowArgs(const sdk::FunctionSpec& f, int salt) : f_(f) {
    using sdk::ArgKind;
    const size_t n = sdk::ArgCount(f);
    buffers_.resize(n);
    values_.assign(n, 0);
    for (size_t a = 0; a < n; ++a) {
      const sdk::ArgSpec& s = f.args[a];
      // One letter per argument: 'a' plus (salt + a) mod 26; salt 3 with argument 1, for example,
      // gives 'e'.
      const auto letter = static_cast<uint8_t>('a' + (salt + a) % 26);
      switch (s.kind) {
        case ArgKind::kHandle: values_[a] = GetDevHandle(); break;
        // Small enough for the rows whose C parameter is 8 bits wide.
        case ArgKind::kInInt32: values_[a] = (13 * salt + static_cast<int>(a)) % 120 + 1; break;
        // salt shifted 40 bits, plus a, needs more than 32 bits, so a row that cut the int64 would
        // send a different value.
        case ArgKind::kInInt64: values_[a] = (int64_t{salt} << 40) + static_cast<int64_t>(a); break;
        case ArgKind::kInText:  // longer than the buffer: the library reads size - 1
          // (a whole text, which the library refuses rather than cut, fills it)
          Fill(a, std::vector<uint8_t>(s.whole ? s.size - 1 : s.size + 10, letter), 1);
          Sent(a).bytes.assign(s.size - 1, letter);
          break;
        case ArgKind::kInWideText: {
          std::vector<uint8_t> units;
          for (uint32_t u = 0; u < s.size + 10; ++u) {
            units.push_back(letter);
            // Each UTF-16 unit has the letter as its low byte and 0x4E as its high byte. size + 10
            // units are followed by a two-byte NUL, and the terminal must receive only the first
            // size - 1 units, 2 × (size - 1) bytes.
            units.push_back(0x4E);  // a CJK unit
          }
          Fill(a, units, 2);
          Sent(a).bytes.assign(units.begin(), units.begin() + 2 * (s.size - 1));
          break;
        }
        case ArgKind::kInBlock:
          Fill(a, std::vector<uint8_t>(s.size, letter), 0);
          Sent(a).bytes.assign(s.size, letter);
          break;
        case ArgKind::kInBytes: {
          // A run with a NUL inside; its length argument says how long.
          std::vector<uint8_t> run = {letter, 0, letter, 0x86};
          Fill(a, run, 0);
          Sent(a).bytes = run;
          break;
        }
        case ArgKind::kInOutInt32: {
          // -100 × salt - a, e.g. -201 for salt 2 and argument 1. It is sent as the in-value and
          // overwritten by the reply.
          int32_t v = -100 * salt - static_cast<int>(a);
          Fill(a, std::vector<uint8_t>(reinterpret_cast<uint8_t*>(&v),
                                       reinterpret_cast<uint8_t*>(&v) + 4), 0);
          Sent(a).i = v;
          break;
        }
        case ArgKind::kInOutText: {
          std::vector<uint8_t> text(s.size, 'z');
          // An in-out text starts with "asked" and its NUL, followed by 'z' to the end of the
          // buffer; only "asked" must reach the terminal.
          std::memcpy(text.data(), "asked", 6);
          Fill(a, text, 0);
          Sent(a).bytes = {'a', 's', 'k', 'e', 'd'};
          break;
        }
        // Out-arguments start as 0xEE so that Reply can tell what the library wrote.
        case ArgKind::kOutInt32: Fill(a, std::vector<uint8_t>(4, kUntouched), 0); break;
        case ArgKind::kOutInt64:
        case ArgKind::kOutDouble: Fill(a, std::vector<uint8_t>(8, kUntouched), 0); break;
        case ArgKind::kOutInt8: Fill(a, std::vector<uint8_t>(1, kUntouched), 0); break;
        case ArgKind::kOutRef: Fill(a, std::vector<uint8_t>(sizeof(void*), kUntouched), 0); break;
        case ArgKind::kOutText:
        case ArgKind::kOutBlock: Fill(a, std::vector<uint8_t>(s.size, kUntouched), 0); break;
        default: ADD_FAILURE() << f.name << ": kind not covered"; break;
      }
    }
    // A byte run's length argument says how long the run is.
    for (size_t a = 0; a < n; ++a)
      if (f.args[a].kind == ArgKind::kInBytes)
        values_[f.args[a].length_arg] = static_cast<intptr_t>(sent_[a].bytes.size());
    // The integer values are recorded last, so a length argument set just above is recorded as 4.
    for (size_t a = 0; a < n; ++a)
      if (f.args[a].kind == ArgKind::kInInt32 || f.args[a].kind == ArgKind::kInInt64)
        Sent(a).i = values_[a];
  }

  // Replaces argument a (a pointer) by nullptr, or an int32 by `v`.
  void Set(size_t a, intptr_t v) { values_[a] = v; }

  int32_t Call() const {
    // Looks the row up by name across the whole process and calls it with all twelve slots; the
    // unused slots are 0.
    void* sym = ::dlsym(RTLD_DEFAULT, std::string(f_.name).c_str());
    if (sym == nullptr) {
      ADD_FAILURE() << f_.name << " is not exported";
      return -1;
    }
    intptr_t v[12] = {};
    for (size_t a = 0; a < values_.size(); ++a) v[a] = values_[a];
    auto fn = reinterpret_cast<AnyFunction>(sym);
    return fn(v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8], v[9], v[10], v[11]);
  }

  // The in-values the terminal should have received, in argument order.
  sdk::Values Request() const {
    sdk::Values out;
    for (size_t a = 0; a < sdk::ArgCount(f_); ++a)
      if (sdk::SentInRequest(f_.args[a].kind)) out.push_back(sent_.at(a));
    return out;
  }

  // The out-values as the library left them in the caller's buffers.
  sdk::Values Reply() const {
    using sdk::ArgKind;
    sdk::Values out;
    for (size_t a = 0; a < sdk::ArgCount(f_); ++a) {
      const sdk::ArgSpec& s = f_.args[a];
      if (!sdk::SentInReply(s.kind)) continue;
      const std::vector<uint8_t>& b = buffers_[a];
      sdk::Value v;
      switch (s.kind) {
        case ArgKind::kInOutInt32:
        case ArgKind::kOutInt32: {
          int32_t x;
          std::memcpy(&x, b.data(), 4);
          v.i = x;
          break;
        }
        case ArgKind::kOutInt64: std::memcpy(&v.i, b.data(), 8); break;
        case ArgKind::kOutDouble: std::memcpy(&v.d, b.data(), 8); break;
        case ArgKind::kOutInt8: v.i = b[0]; break;
        case ArgKind::kOutText:
        case ArgKind::kInOutText: {
          // A text must end with a NUL within its size; its value is the bytes before that NUL.
          auto end = std::find(b.begin(), b.begin() + s.size, 0);
          EXPECT_NE(end, b.begin() + s.size) << f_.name << ": text without NUL";
          v.bytes.assign(b.begin(), end);
          break;
        }
        case ArgKind::kOutRef: {
          const char* p;
          // The buffer holds a pointer the library wrote; the value is the NUL-terminated text it
          // points at, which the library keeps.
          std::memcpy(&p, b.data(), sizeof p);
          v.bytes.assign(p, p + std::strlen(p));
          break;
        }
        case ArgKind::kOutBlock: v.bytes.assign(b.begin(), b.begin() + s.size); break;
        default: break;
      }
      out.push_back(std::move(v));
    }
    return out;
  }

  // True when every guard region after a buffer is as it was.
  bool GuardsIntact() const {
    for (size_t a = 0; a < buffers_.size(); ++a) {
      const std::vector<uint8_t>& b = buffers_[a];
      if (b.empty()) continue;
      // Only the trailing kGuard bytes of each buffer are checked; empty buffers belong to
      // non-pointer arguments.
      for (size_t k = b.size() - kGuard; k < b.size(); ++k)
        if (b[k] != kUntouched) return false;
    }
    return true;
  }

 private:
  // Argument a points at `content`, then `nul` zero bytes, then the guard.
  void Fill(size_t a, std::vector<uint8_t> content, size_t nul) {
    content.resize(content.size() + nul, 0);
    content.resize(content.size() + kGuard, kUntouched);
    buffers_[a] = std::move(content);
    values_[a] = reinterpret_cast<intptr_t>(buffers_[a].data());
  }
  sdk::Value& Sent(size_t a) { return sent_[a]; }

  const sdk::FunctionSpec& f_;
  std::vector<std::vector<uint8_t>> buffers_;
  std::vector<intptr_t> values_;
  std::map<size_t, sdk::Value> sent_;
};

// Reply values of the largest size each out-argument allows.
sdk::Values LargestReply(const sdk::FunctionSpec& f, int salt) {
  using sdk::ArgKind;
  sdk::Values out;
  for (size_t a = 0; a < sdk::ArgCount(f); ++a) {
    const sdk::ArgSpec& s = f.args[a];
    if (!sdk::SentInReply(s.kind)) continue;
    // Uppercase letters keep the reply texts apart from the lowercase request texts.
    const auto letter = static_cast<uint8_t>('A' + (salt + a) % 26);
    sdk::Value v;
    switch (s.kind) {
      case ArgKind::kInOutInt32:
      // Values use the full width of each type: -7000 - salt - a for int32, 2^50 + salt for int64,
      // 0xC0 + a for int8. A row that narrowed any of them would be caught.
      case ArgKind::kOutInt32: v.i = -7000 - salt - static_cast<int>(a); break;
      case ArgKind::kOutInt64: v.i = (int64_t{1} << 50) + salt; break;
      case ArgKind::kOutInt8: v.i = 0xC0 + a; break;
      case ArgKind::kOutDouble: v.d = 3.25 + salt; break;
      case ArgKind::kOutText:
      case ArgKind::kInOutText:
      // A text of size - 1 characters fills its buffer exactly, NUL included; a block fills all
      // size bytes.
      case ArgKind::kOutRef: v.bytes.assign(s.size - 1, letter); break;
      case ArgKind::kOutBlock: v.bytes.assign(s.size, letter); break;
      default: break;
    }
    out.push_back(std::move(v));
  }
  return out;
}

// Rows returning a flag answer 1 on success; the others answer status 0.
int32_t Success(const sdk::FunctionSpec& f) { return f.returns == sdk::Returns::kFlag ? 1 : 0; }

TEST_F(LibraryTest, EveryRowCarriesItsArgumentsAndWritesNoMoreThanItsBuffers) {
  Simulator sim({SimTerminal(5, ChannelKind::kTcp)});
  ASSERT_EQ(ConnectDevice(BlockFor(sim, 0, 5, 1)), 0);
  size_t called = 0;
  std::set<sdk::ArgKind> kinds;
  for (const auto& f : sdk::kFunctions) {
    if (!CallableByName(f)) continue;
    ++called;
    const sdk::Values reply = LargestReply(f, static_cast<int>(called));
    // The terminal answers the row with these largest values, so Reply can compare byte for byte
    // what the library copied into the caller's buffers.
    sim.Answer(0, f.code, reply);
    RowArgs args(f, static_cast<int>(called));
    ASSERT_EQ(args.Call(), Success(f)) << f.name;
    // The request the terminal received must equal the in-values RowArgs recorded, in argument
    // order.
    EXPECT_EQ(sim.LastRequest(0, f.code), args.Request()) << f.name;
    EXPECT_EQ(args.Reply(), reply) << f.name;
    EXPECT_TRUE(args.GuardsIntact()) << f.name;
    for (size_t a = 0; a < sdk::ArgCount(f); ++a) kinds.insert(f.args[a].kind);
  }
  // More than 230 rows must have been called and every listed argument kind met at least once, so
  // the table cannot shrink unnoticed.
  EXPECT_GT(called, 230u);
  for (sdk::ArgKind k : {sdk::ArgKind::kInInt64, sdk::ArgKind::kOutInt8, sdk::ArgKind::kInOutText,
                         sdk::ArgKind::kInWideText, sdk::ArgKind::kInBytes, sdk::ArgKind::kOutRef})
    EXPECT_TRUE(kinds.count(k)) << static_cast<int>(k);
}

TEST_F(LibraryTest, EveryPointerIsCheckedBeforeAnyTraffic) {
  Simulator sim({SimTerminal(5, ChannelKind::kTcp)});
  ASSERT_EQ(ConnectDevice(BlockFor(sim, 0, 5, 1)), 0);
  using sdk::ArgKind;
  for (const auto& f : sdk::kFunctions) {
    if (!CallableByName(f)) continue;
    for (size_t a = 0; a < sdk::ArgCount(f); ++a) {
      const ArgKind k = f.args[a].kind;
      // Handle and integer arguments are not pointers and are skipped. Every other argument is
      // made null, one call per argument.
      if (k == ArgKind::kHandle || k == ArgKind::kInInt32 || k == ArgKind::kInInt64) continue;
      RowArgs args(f, 1);
      args.Set(a, 0);
      // A refused call answers 12, or 0 for a row that answers a flag.
      const int32_t refused = f.returns == sdk::Returns::kFlag ? 0 : 12;
      EXPECT_EQ(args.Call(), refused) << f.name << " argument " << a;
    }
    // A byte run longer than its buffer, or of negative length.
    for (size_t a = 0; a < sdk::ArgCount(f); ++a) {
      if (f.args[a].kind != ArgKind::kInBytes) continue;
      // Lengths of -1 and of the buffer size plus one are both refused with 12.
      for (intptr_t bad : {intptr_t{-1}, static_cast<intptr_t>(f.args[a].size) + 1}) {
        RowArgs args(f, 1);
        args.Set(f.args[a].length_arg, bad);
        EXPECT_EQ(args.Call(), 12) << f.name << " length " << bad;
      }
    }
    // None of these refused calls reached the terminal: the row's request count stays 0.
    EXPECT_EQ(sim.Received(0, f.code), 0u) << f.name;
  }
}

// Every Set/Read pair through the terminal's store: texts, tables and
// numbers of every size, each slot of an indexed pair keeping its own.
TEST_F(LibraryTest, EverySetComesBackFromItsRead) {
  Simulator sim({SimTerminal(5, ChannelKind::kUdp)});
  ASSERT_EQ(ConnectDevice(BlockFor(sim, 0, 5, 2)), 0);
  // Pairs whose values the terminal checks take values of their own in
  // SettingsComeBackFromTheirReads.
  const std::set<std::string_view> checked = {"NewSetDeviceCardLength", "InsideNewSetCommBaudRate",
                                              "SetDeviceLanguage"};
  size_t pairs = 0;
  for (const auto& set : sdk::kFunctions) {
    // StorePartner gives the Read row matching a Set. A pair is skipped when the Set's ZeroValues
    // for the reply direction is not empty, when either row is excluded from calls by name, or
    // when the Set is listed in checked.
    const sdk::FunctionSpec* read = sdk::StorePartner(set);
    if (read == nullptr || !sdk::ZeroValues(set, sdk::Direction::kReply).empty()) continue;
    if (!CallableByName(set) || !CallableByName(*read) || checked.count(set.name)) continue;
    ++pairs;
    // picks counts the Read row's request values. They are matched to the first picks values the
    // Set sent, and the Set's remaining values are what the Read must return.
    const size_t picks = sdk::ZeroValues(*read, sdk::Direction::kRequest).size();
    // Two writes; with slots, to two slots (the salts make the slot values differ).
    std::vector<sdk::Values> written;
    for (int salt : {1, 2}) {
      RowArgs args(set, salt);
      ASSERT_EQ(args.Call(), 0) << set.name;
      written.push_back(args.Request());
    }
    for (int salt : {1, 2}) {
      const sdk::Values& w = written[static_cast<size_t>(salt - 1)];
      RowArgs args(*read, salt);
      // The Read asks for the slot the Set wrote with the same salt (a text
      // slot is the same text already: both rows fill it from the salt).
      size_t pi = 0;
      for (size_t a = 0; a < sdk::ArgCount(*read) && pi < picks; ++a) {
        if (!sdk::SentInRequest(read->args[a].kind)) continue;
        // The Read's slot arguments take the values the Set sent with the same salt. Text slots
        // stay as RowArgs filled them, which is the same text for the same salt.
        if (read->args[a].kind != sdk::ArgKind::kInText) args.Set(a, static_cast<intptr_t>(w[pi].i));
        ++pi;
      }
      ASSERT_EQ(args.Call(), 0) << read->name;
      sdk::Values want(w.begin() + static_cast<ptrdiff_t>(picks), w.end());
      // Without slots, the second write replaced the first, so only salt 2's values can be
      // checked.
      if (picks == 0 && salt == 1) continue;  // one slot: the second write replaced the first
      EXPECT_EQ(args.Reply(), want) << read->name << " salt " << salt;
      EXPECT_TRUE(args.GuardsIntact()) << read->name;
    }
  }
  EXPECT_GT(pairs, 60u);
}

// CheckDeviceType asks the terminal the block names: over the current
// connection when it reaches that terminal, else over a connection of its
// own that leaves the current one as it was. An unreachable terminal gives
// the connect status and leaves the entry untouched.
TEST_F(LibraryTest, CheckDeviceTypeAsksTheTerminalOfTheBlock) {
  TerminalConfig a = SimTerminal(5, ChannelKind::kTcp), b = SimTerminal(6, ChannelKind::kUdp);
  a.model = 583;
  b.model = 736;
  Simulator sim({a, b});
  ASSERT_EQ(ConnectDevice(BlockFor(sim, 0, 5, 1)), 0);
  const uint32_t h5 = GetDevHandle();
  struct Case {
    const char* what;
    TConnParamRec block;
    int32_t status, model;
    // connects_on_6 is the running total of ConnectDevice executions on terminal 6 after the case,
    // so a case that reuses a connection leaves it unchanged.
    uint64_t connects_on_6;  // after the call
  } cases[] = {
      {"another terminal (UDP)", BlockFor(sim, 1, 6, 2), 0, 736, 1},
      {"the current terminal", BlockFor(sim, 0, 5, 1), 0, 583, 1},
      {"another terminal again: a new connection", BlockFor(sim, 1, 6, 2), 0, 736, 2},
      {"nobody listening", Block(7, 1, "127.0.0.1", FreePort()), 16, -1, 2},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    // The entry buffer has a guard after TARNVALE_SEARCH_ENTRY_SIZE bytes, and a failed call must
    // leave all of it 0xEE.
    std::vector<uint8_t> entry(TARNVALE_SEARCH_ENTRY_SIZE + kGuard, kUntouched);
    ASSERT_EQ(CheckDeviceType(k.block, entry.data()), k.status);
    if (k.status == 0) {
      // The entry's devtype (bytes 12-15) and its block's Dev_ID (91-94).
      EXPECT_EQ(DecodeInt32(ConstBytes(entry.data(), entry.size()), 12), k.model);
      EXPECT_EQ(DecodeInt32(ConstBytes(entry.data(), entry.size()), 91), k.block.Dev_ID);
    } else {
      EXPECT_EQ(entry, std::vector<uint8_t>(entry.size(), kUntouched));
    }
    EXPECT_EQ(entry.back(), kUntouched);
    EXPECT_EQ(sim.Executed(1, fn::kConnectDevice), k.connects_on_6);
    // The current connection stays terminal 5's, under the same handle.
    TConnParamRec cp;
    ASSERT_EQ(GetDeviceCP(&cp), 0);
    EXPECT_EQ(cp.Dev_ID, 5);
    // Every case leaves the current connection as terminal 5's, with the same handle h5 and still
    // usable.
    EXPECT_EQ(GetDevHandle(), h5);
    double t = 0;
    EXPECT_EQ(ReadDeviceTime(h5, &t), 0);
  }
  // Terminal 5 executed one ConnectDevice, from the start, and one CheckDeviceType, from the case
  // naming the current terminal. Terminal 6 executed two CheckDeviceType calls over two
  // connections.
  EXPECT_EQ(sim.Executed(0, fn::kConnectDevice), 1u);
  EXPECT_EQ(sim.Executed(0, fn::kCheckDeviceType), 1u);
  EXPECT_EQ(sim.Executed(1, fn::kCheckDeviceType), 2u);
}

TEST_F(LibraryTest, RowsTakingStructuresByValue) {
  Simulator sim({SimTerminal(5, ChannelKind::kTcp)});
  TConnParamRec b = BlockFor(sim, 0, 5, 1);
  ASSERT_EQ(ConnectDevice(b), 0);
  std::vector<uint8_t> entry(TARNVALE_SEARCH_ENTRY_SIZE, 0x11);
  // The terminal answers CheckDeviceType with an entry of 0x11 bytes, which must be copied whole
  // and nothing past it.
  sim.Answer(0, fn::kCheckDeviceType, {sdk::Value{.bytes = entry}});
  std::vector<uint8_t> got(TARNVALE_SEARCH_ENTRY_SIZE + kGuard, kUntouched);
  ASSERT_EQ(CheckDeviceType(b, got.data()), 0);
  EXPECT_EQ(std::vector<uint8_t>(got.begin(), got.begin() + TARNVALE_SEARCH_ENTRY_SIZE), entry);
  EXPECT_EQ(got.back(), kUntouched);
  auto sent = sim.LastRequest(0, fn::kCheckDeviceType);
  ASSERT_TRUE(sent);
  // The block passed by value reaches the terminal unchanged as the first request value.
  EXPECT_EQ(std::memcmp((*sent)[0].bytes.data(), &b, sizeof b), 0);

  TM1CardFormat format;
  std::memset(&format, 0, sizeof format);
  // A few distinct nonzero fields in an otherwise zero block, so a shifted or truncated copy
  // cannot compare equal.
  format.Value1 = 7;
  format.Count = 1;
  format.Entries[0][5] = -3;
  // The terminal keeps the block for index 2 and answers it back whole.
  ASSERT_EQ(SetM1CardFormatParam(GetDevHandle(), 2, format, TARNVALE_M1_FORMAT_SIZE), 0);
  TM1CardFormat back;
  std::memset(&back, 0xEE, sizeof back);
  ASSERT_EQ(ReadM1CardFormatParam(GetDevHandle(), 2, &back), 0);
  EXPECT_EQ(std::memcmp(&back, &format, sizeof format), 0);
  sent = sim.LastRequest(0, fn::kSetM1CardFormatParam);
  ASSERT_TRUE(sent);
  // The request carries the index, the format block and the size argument, in that order.
  ASSERT_EQ(sent->size(), 3u);
  EXPECT_EQ((*sent)[0].i, 2);
  EXPECT_EQ(std::memcmp((*sent)[1].bytes.data(), &format, sizeof format), 0);
  EXPECT_EQ((*sent)[2].i, TARNVALE_M1_FORMAT_SIZE);
}

TEST_F(LibraryTest, TrueOrFalseRowsAnswerOneOrZero) {
  Simulator sim({SimTerminal(5, ChannelKind::kTcp)});
  ASSERT_EQ(ConnectDevice(BlockFor(sim, 0, 5, 1)), 0);
  // Returns 0 while the terminal holds no such card, and 1 once the terminal is set to answer with
  // an empty reply. A stale handle also gives 0.
  EXPECT_EQ(DeleteNameList(GetDevHandle(), 1, 0, "123"), 0) << "the terminal holds no such card";
  sim.Answer(0, fn::kDeleteNameList, {});
  EXPECT_EQ(DeleteNameList(GetDevHandle(), 1, 0, "123"), 1);
  EXPECT_EQ(DeleteNameList(GetDevHandle() + 1, 1, 0, "123"), 0) << "a stale handle";
}

// A progress callback that always returns 1, passed to UpgradeProgram.
int32_t KeepGoing(int32_t, int32_t) { return 1; }

TEST_F(LibraryTest, RowsTheLibraryAnswersItselfSendNothing) {
  Simulator sim({SimTerminal(5, ChannelKind::kTcp)});
  TConnParamRec b = BlockFor(sim, 0, 5, 1);
  ASSERT_EQ(ConnectDevice(b), 0);
  char desc[TARNVALE_TEXT_SIZE];
  TNameListRec rec;
  struct Case {
    const char* what;
    int32_t got;
    int32_t want;
  } cases[] = {
      {"UDiskToFile of a missing file", UDiskToFile("in", "out"), 23},
      {"UDiskCreateNameListFile in no folder", UDiskCreateNameListFile(1, "t", 5, 356, "f", 0, "E:"), 23},
      {"LineToNameList", LineToNameList("1,2,3", &rec), 0},
      {"UDiskWriteNameList with no file", UDiskWriteNameList(rec), 14},
      {"UDiskCloseFile with no file", UDiskCloseFile(), 14},
      // The listening service works on its own sockets, never on the
      // current connection; a port outside 1..65535 is refused (0).
      {"StartUpLoad on port 0", StartUpLoad(0), 0},
      {"SetUpLoadProc", SetUpLoadProc(nullptr, nullptr, nullptr), 0},
      {"StopUpLoad while not listening", StopUpLoad(), 0},
      {"UpgradeProgram of a missing file", UpgradeProgram(b, "fw.dwn", KeepGoing), 23},
      {"TransformCodePage without a buffer", TransformCodePage(936, 950, "x", nullptr), 12},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
  // Still one stream: none of these rows opened a connection to the terminal.
  EXPECT_EQ(sim.Accepted(0), 1u);
  double t = 0;
  EXPECT_EQ(ReadDeviceTime(GetDevHandle(), &t), 0) << "the connection is still usable";
}

// The identifier records through the C functions: what SetClockAIDData sent
// comes back from ReadClockAIDData as record Value[0], the texts pointing at
// UTF-16 the library keeps for the thread; a null text is empty; a number
// outside 0..7 is the terminal's 12.
TEST_F(LibraryTest, IdentifierRecordsComeBackFromTheirRead) {
  Simulator sim({SimTerminal(5, ChannelKind::kTcp)});
  ASSERT_EQ(ConnectDevice(BlockFor(sim, 0, 5, 1)), 0);
  // wide views a u16string as the uint16_t units a record points at. text copies units up to the
  // NUL and treats a null pointer as empty.
  auto wide = [](const std::u16string& s) { return reinterpret_cast<const uint16_t*>(s.c_str()); };
  auto text = [](const uint16_t* p) {
    std::u16string s;
    for (; p != nullptr && *p != 0; ++p) s.push_back(static_cast<char16_t>(*p));
    return s;
  };
  const std::u16string aid = u"A0000003", name = u"\u4e2d\u6587", longest(1100, u'x');
  // Records 3 and 6 are set. Value[0] is the record number; 8 and -1 fall outside 0..7 and are
  // refused with 12.
  EXPECT_EQ(SetClockAIDData(GetDevHandle(), TAIDDataRec{{3, 10, 20, -1}, wide(aid), wide(name)}), 0);
  EXPECT_EQ(SetClockAIDData(GetDevHandle(), TAIDDataRec{{6, 1, 2, 3}, nullptr, wide(longest)}), 0);
  EXPECT_EQ(SetClockAIDData(GetDevHandle(), TAIDDataRec{{8, 1, 1, 1}, nullptr, nullptr}), 12);
  EXPECT_EQ(SetClockAIDData(GetDevHandle(), TAIDDataRec{{-1, 1, 1, 1}, nullptr, nullptr}), 12);
  EXPECT_EQ(sim.Setting(0, "SetClockAIDData.Value1#3"), "10");
  EXPECT_EQ(sim.Setting(0, "SetClockAIDData.Value3#3"), "-1");
  EXPECT_EQ(sim.Setting(0, "SetClockAIDData.Text1#3"), "\"A0000003\"");
  EXPECT_EQ(sim.Setting(0, "SetClockAIDData.Text2#3"), "\"\\u4e2d\\u6587\"");
  EXPECT_EQ(sim.Setting(0, "SetClockAIDData.Text1#6"), "\"\"");

  TAIDDataRec table[8];
  // With the 0xEE fill, every record must be written: Value[0] set to its index, and both text
  // pointers non-null even for records never set.
  std::memset(table, 0xEE, sizeof table);
  ASSERT_EQ(ReadClockAIDData(GetDevHandle(), table), 0);
  for (int32_t i = 0; i < 8; ++i) {
    const TAIDDataRec& r = table[i];
    EXPECT_EQ(r.Value[0], i);
    ASSERT_NE(r.Text1, nullptr) << i;
    ASSERT_NE(r.Text2, nullptr) << i;
    if (i == 3 || i == 6) continue;
    EXPECT_EQ(r.Value[1], 0) << i;
    EXPECT_EQ(r.Value[2], 0) << i;
    EXPECT_EQ(r.Value[3], 0) << i;
    EXPECT_EQ(text(r.Text1), u"") << i;
    EXPECT_EQ(text(r.Text2), u"") << i;
  }
  EXPECT_EQ((std::array<int32_t, 3>{table[3].Value[1], table[3].Value[2], table[3].Value[3]}),
            (std::array<int32_t, 3>{10, 20, -1}));
  EXPECT_EQ(text(table[3].Text1), aid);
  EXPECT_EQ(text(table[3].Text2), name);
  EXPECT_EQ(text(table[6].Text1), u"");
  // The 1100-unit text comes back cut to 1023 units.
  EXPECT_EQ(text(table[6].Text2), longest.substr(0, 1023)) << "a text is cut to 1023 units";
  EXPECT_EQ(ReadClockAIDData(GetDevHandle(), nullptr), 12);
  // A failed read leaves the records as they were.
  sim.FailFunction(0, fn::kReadClockAIDData, 0, 1, 41);
  TAIDDataRec untouched[8];
  std::memset(untouched, 0xEE, sizeof untouched);
  EXPECT_EQ(ReadClockAIDData(GetDevHandle(), untouched), 41);
  for (const TAIDDataRec& r : untouched) EXPECT_EQ(r.Value[0], static_cast<int32_t>(0xEEEEEEEE));
}

TEST_F(LibraryTest, ReadDeviceIdAnswersTheTerminalsNumber) {
  Simulator sim({SimTerminal(5, ChannelKind::kUdp)});
  ASSERT_EQ(ConnectDevice(BlockFor(sim, 0, 5, 2)), 0);
  int32_t id = 0;
  ASSERT_EQ(ReadDeviceID(GetDevHandle(), &id), 0);
  EXPECT_EQ(id, 5);
}

}  // namespace

// Active upload stopped on another thread while the record callback cannot
// store its batch. That StopUpLoad holds the service while it waits for the
// callback; the callback refuses the batch with a StopUpLoad of its own,
// which must neither wait (it would never end) nor let the batch be
// acknowledged: the terminal keeps every record and hands them to the next
// listening.
namespace refused_batch {
// Flags shared between the test thread, the outer StopUpLoad thread and the record callback.
std::atomic<bool> in_callback{false}, outer_stopping{false}, inner_returned{false};
std::atomic<int> stored{0};
// The record callback waits until the outer stop has begun, then sleeps 200 ms so that the stop is
// already waiting for it. It then calls StopUpLoad from inside the callback, and that call must
// return.
void Refuse(int32_t, const char*, int32_t, int32_t, const uint8_t*, int32_t) {
  in_callback = true;
  while (!outer_stopping) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Long enough for the other thread to be waiting for this callback.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  StopUpLoad();
  inner_returned = true;
}
void Store(int32_t, const char*, int32_t, int32_t count, const uint8_t*, int32_t) { stored += count; }
}  // namespace refused_batch

TEST_F(LibraryTest, ARecordCallbackRefusesItsBatchWhileAnotherThreadStops) {
  using namespace refused_batch;
  const int port = test::FreePort();
  // Only the third callback, for records, is installed; StartUpLoad answers 1 once listening has
  // begun.
  ASSERT_EQ(SetUpLoadProc(nullptr, nullptr, &Refuse), 0);
  ASSERT_EQ(StartUpLoad(port), 1);
  sim::PushConfig config;
  config.id = 41;
  config.server = "127.0.0.1:" + std::to_string(port);
  config.reply_timeout = std::chrono::milliseconds(1000);
  // A simulated terminal that pushes its records to the listening port and waits up to a second
  // for each reply.
  sim::PushTerminal terminal(config);
  terminal.AddRecords(3);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Waits, for at most 30 seconds, until the first batch has reached the callback.
  while (!in_callback && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(in_callback) << "the batch never reached the callback";

  std::atomic<bool> outer_returned{false};
  // A plain std::thread: if the two stops deadlock, the process exits below without joining it.
  std::thread outer([&] {
    StopUpLoad();
    outer_returned = true;
  });
  // Set only after the outer thread has started, so the callback's inner StopUpLoad comes while
  // the outer one is running.
  outer_stopping = true;
  deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!outer_returned && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  if (!outer_returned) {
    // The two stops wait for each other: nothing can end this process
    // cleanly any more.
    std::fprintf(stderr, "StopUpLoad inside the callback waited for the StopUpLoad waiting for it\n");
    std::fflush(stderr);
    // _Exit ends the process without running destructors or joins, which would block on the stuck
    // threads.
    std::_Exit(1);
  }
  outer.join();
  EXPECT_TRUE(inner_returned);
  // Not acknowledged: the terminal holds all three still.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // After 300 ms the terminal still holds all three records: the refused batch was not
  // acknowledged.
  EXPECT_EQ(terminal.Pending(), 3u);

  // The next listening takes them.
  ASSERT_EQ(SetUpLoadProc(nullptr, nullptr, &Store), 0);
  // A new listening with the storing callback must receive all three records and leave the
  // terminal with none.
  ASSERT_EQ(StartUpLoad(port), 1);
  deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (terminal.Pending() != 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(terminal.Pending(), 0u);
  EXPECT_EQ(stored.load(), 3);
  EXPECT_EQ(StopUpLoad(), 0);
  // Clears the callbacks so that later tests start with none installed.
  EXPECT_EQ(SetUpLoadProc(nullptr, nullptr, nullptr), 0);
}
