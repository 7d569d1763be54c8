// The device call cycle and the first-contact DevControl methods against
// simulated terminals over loopback sockets, through libtarnvale.so loaded
// with dlopen, with the directory in a real SQLite home folder.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <fstream>
#include <set>
#include <stdexcept>
#include <thread>

#include "support/DatabaseFile.h"
#include "support/LoopbackPort.h"
#include "DataController.h"
#include "DeviceCycle.h"
#include "DeviceLibrary.h"
#include "DeviceProtocol.h"
#include "Simulator.h"
#include "support/SimTerminal.h"
#include "TarnvaleDevControl.h"
#include "TypeLibrary.h"
#include "support/TempHome.h"
#include "uConvert.h"

using namespace itarnvale;
using itarnvale::sim::ChannelKind;
using itarnvale::sim::Simulator;
using itarnvale::sim::TerminalConfig;
namespace fn = itarnvale::sdk::fn;

namespace {

using itarnvale::test::SimTerminal;

using itarnvale::test::FreePort;

// Builds a directory row for terminal `id` on the given channel and port. The serial number, name
// and USB path come from the id: id 5 gives "SN-5", "gate5" and "/dev/ttyACM5". The renumbering
// test reads these same values back from the database.
TDeviceInfoRec Record(int32_t id, int32_t comm_type, int port) {
  TDeviceInfoRec r;
  r.version = 2.5;
  r.devtype = 0x583;
  r.serial_num = "SN-" + std::to_string(id);
  r.cls = 3;
  r.Clock_type = 4;
  r.Dev_name = "gate" + std::to_string(id);
  r.conn.Dev_ID = id;
  r.conn.IPAddress = "127.0.0.1";
  r.conn.IPPort = port;
  r.conn.USBPath = "/dev/ttyACM" + std::to_string(id);
  r.conn.CommType = comm_type;
  return r;
}

// A value-initialized block. Tests compare it with what CurrentBlock reports after a close, or
// after an unregistered number was connected.
TConnParamRec ZeroBlock() { return TConnParamRec{}; }

// DevControl's device members on this thread's cycle, with C++ values in and
// out: the rows through the row runner (values as the endpoint hands them
// over), the hand-written members directly.
class DevMethods {
 public:
  // The cycle is held by reference, so it must outlive this object. TearDown therefore resets
  // `dev` before `cycle`.
  DevMethods(TDataController& data, DeviceCycle& cycle) : o_(data), cycle_(cycle) {}
  // Only the status is kept; the frame is dropped because TestConnection has no output argument.
  int32_t TestConnection(int32_t id) { return Row("TestConnection", {Variant::I4(id)}).first; }
  int32_t ReadDeviceDateTime(int32_t id, std::string& text) {
    auto [r, f] = Row("ReadDeviceDateTime", {Variant::I4(id), Variant::Ansi(text)});
    // The caller's text is replaced only when the row wrote argument 1. A failing read therefore
    // leaves "untouched" in place, which later tests check.
    if (f->written(1)) text = f->value(1).ansi();
    return r;
  }
  int32_t SetDeviceDatetime(int32_t id, const std::string& text) {
    return Row("SetDeviceDatetime", {Variant::I4(id), Variant::Ansi(text)}).first;
  }
  int32_t ReadDeviceSerialNo(int32_t id, int64_t& serial) {
    // The serial is passed as an 8-byte integer variant, so numbers above 32 bits survive the
    // round trip.
    auto [r, f] = Row("ReadDeviceSerialNo", {Variant::I4(id), Variant::Int(VarType::I8, serial)});
    if (f->written(1)) serial = f->value(1).ToInt64();
    return r;
  }
  // Renumbering is not a row: it goes straight to TDevControl with the cycle, so it can use both
  // the directory and the terminal.
  int32_t ModifyDeviceID(int32_t from, int32_t to) { return o_.ModifyDeviceID(cycle_, from, to); }
  int32_t AutoSearchDev(int32_t comm, int32_t min, int32_t max, int32_t& count, std::vector<uint8_t>& list,
                        bool by_id) {
    // Called as a static member with only the cycle's library. The search reaches neither the data
    // controller nor the directory.
    return TDevControl::AutoSearchDev(cycle_.library(), comm, min, max, count, list, by_id);
  }

 private:
  // Looks up the member's description in the embedded type library. It then runs the first
  // DevControlRows entry whose member name matches. The frame is returned with the status so
  // callers can ask which arguments were written.
  std::pair<int32_t, std::unique_ptr<CallFrame>> Row(const std::string& member, std::vector<Variant> args) {
    const automation::CoClass* c = automation::TypeLibrary::Embedded().FindCoClass("DevControl");
    const automation::Member* m = c->iface.Find(member, automation::MemberKind::Method);
    for (const DeviceRow& row : DevControlRows()) {
      if (row.member != member) continue;
      // Every argument is marked as supplied, as if the caller passed all of them.
      std::vector<bool> present(args.size(), true);
      // `args` is moved into the frame here. This happens once only, because the loop returns on
      // its first matching row.
      auto f = std::make_unique<CallFrame>(*m, std::move(args), std::move(present));
      int32_t r = RunRowOn(row, cycle_, *f);
      return {r, std::move(f)};
    }
    // Reached when no row carries the name, so a misspelt member fails loudly instead of returning
    // a status.
    throw std::logic_error("no row for " + member);
  }
  // The hand-written members run on this controller, built over the same data controller the rows
  // use.
  TDevControl o_;
  DeviceCycle& cycle_;
};

// Every test: a fresh home folder with its settings and directory, the
// library loaded, no current connection at the start or the end.
class CycleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // If the variable is unset, getenv gives null; gtest compares that as unequal and stops SetUp.
    // The test body is then skipped rather than touching anything beyond loopback.
    ASSERT_STREQ(std::getenv("ITARNVALE_LOOPBACK_ONLY"), "1");
    // The settings are written before ITARNVALE_HOME is set and the data controller is built, so
    // both see them from the start.
    WriteSettings("");
    ::setenv("ITARNVALE_HOME", home.path().c_str(), 1);
    data = std::make_unique<TDataController>(home.path());
    // The library is opened once per test from TARNVALE_LIBRARY. The cycle and DevMethods are then
    // built over it.
    lib = DeviceLibrary::Open(TARNVALE_LIBRARY);
    cycle = std::make_unique<DeviceCycle>(*data, lib);
    dev = std::make_unique<DevMethods>(*data, *cycle);
    cycle->library().Close();
  }
  void TearDown() override {
    // Closes the library's current connection first, then destroys `dev` before `cycle`, because
    // DevMethods holds a reference into the cycle.
    cycle->library().Close();
    dev.reset();
    cycle.reset();
  }
  void WriteSettings(const std::string& extra) {
    // Overwrites System.ini each time. `extra` lands inside the same [Device] section, so callers
    // end each extra line with a newline.
    home.Write("System.ini", "[Device]\nTimeout=1000\nRetries=3\n" + extra);
  }
  void Register(const Simulator& sim, size_t i, int32_t id, int32_t comm_type = ctTCP) {
    // The row's port is the i-th port the simulator bound, so `i` must index the terminal the
    // simulator was built with.
    ASSERT_EQ(data->SaveDevice(Record(id, comm_type, sim.Port(i))), 0);
  }
  // The library's current connection: GetDeviceCP's status and block.
  std::pair<int32_t, TConnParamRec> Current() {
    TConnParamRec b;
    // CurrentBlock fills `b` and returns a status. The tests read 6 as "no current connection" and
    // 0 as "a block is current".
    int32_t st = cycle->library().CurrentBlock(b);
    return {st, b};
  }

  // Each test gets its own temporary home, so directory rows and settings never carry over between
  // tests.
  test::TempHome home;
  std::unique_ptr<TDataController> data;
  // Declared before `cycle` and `dev`. It is therefore destroyed after them if TearDown has not
  // already reset them.
  DeviceLibrary lib;
  std::unique_ptr<DeviceCycle> cycle;
  std::unique_ptr<DevMethods> dev;
};

}  // namespace

// The four channels a terminal is reached on; serial lines and USB are
// pseudo-terminals linked in the home folder.
struct ChannelCase {
  const char* what;
  // Serial and USB both use the pseudo-terminal kind; only `comm_type` tells them apart in the
  // directory.
  ChannelKind kind;
  // The CommType written to the directory row for this channel.
  int32_t comm_type;
};
// Loops over this table run every scenario once per channel, with a SCOPED_TRACE naming the
// channel.
constexpr ChannelCase kChannels[] = {
    {"tcp", ChannelKind::kTcp, ctTCP},
    {"udp", ChannelKind::kUdp, ctUDP},
    {"serial", ChannelKind::kPty, ctSerial},
    {"usb", ChannelKind::kPty, ctUSB},
};

// A simulated terminal on a channel and its directory row; serial lines use
// ComPort n through SerialPath<n>.
struct Site {
  // `terminals` and `rows` are parallel: row i belongs to terminal i. Register relies on this when
  // it takes sim.Port(i).
  std::vector<TerminalConfig> terminals;
  std::vector<TDeviceInfoRec> rows;
  // Collects SerialPath lines for WriteSettings. It must be written before the cycle reads the
  // settings.
  std::string settings;
  void Add(const test::TempHome& home, int32_t id, const ChannelCase& c) {
    // A path like <home>/line5. Only pseudo-terminal channels use it; the network channels get an
    // empty path.
    const std::string line = (home / ("line" + std::to_string(id))).string();
    terminals.push_back(SimTerminal(id, c.kind, c.kind == ChannelKind::kPty ? line : ""));
    // Port 0 is a placeholder that Register replaces for TCP and UDP once the simulator has bound
    // its ports.
    TDeviceInfoRec r = Record(id, c.comm_type, 0);
    if (c.comm_type == ctSerial) {
      // ComPort is the row's 1-based position. With terminal 5 then a serial terminal 6, the
      // second row gets ComPort 2 and the line "SerialPath2=<home>/line6".
      r.conn.ComPort = static_cast<int32_t>(rows.size()) + 1;
      r.conn.ComBaudrate = 115200;
      settings += "SerialPath" + std::to_string(r.conn.ComPort) + "=" + line + "\n";
    }
    // A USB row points its path at the same pseudo-terminal the simulator opened.
    if (c.comm_type == ctUSB) r.conn.USBPath = line;
    rows.push_back(r);
  }
  // Registers every row, with the ports the simulator bound.
  void Register(const Simulator& sim, TDataController& data) {
    for (size_t i = 0; i < rows.size(); ++i) {
      // Only network rows need the bound port; serial and USB rows are reached through their
      // paths.
      if (rows[i].conn.CommType == ctTCP || rows[i].conn.CommType == ctUDP) rows[i].conn.IPPort = sim.Port(i);
      ASSERT_EQ(data.SaveDevice(rows[i]), 0);
    }
  }
};

// TestConnection makes one ReadDeviceTime on the terminal, so two calls give two reads but a
// single connect.
TEST_F(CycleTest, TwoCallsToOneTerminalShareOneConnection) {
  for (const auto& c : kChannels) {
    SCOPED_TRACE(c.what);
    Site site;
    site.Add(home, 5, c);
    WriteSettings(site.settings);
    Simulator sim(site.terminals);
    ASSERT_NO_FATAL_FAILURE(site.Register(sim, *data));
    EXPECT_EQ(dev->TestConnection(5), 0);
    EXPECT_EQ(dev->TestConnection(5), 0);
    EXPECT_TRUE(cycle->ConnectionOpen());
    if (c.kind == ChannelKind::kTcp) {
      // The accept count is checked only for TCP, the one channel where the simulator accepts a
      // connection.
      EXPECT_EQ(sim.Accepted(0), 1u);
    }
    EXPECT_EQ(sim.Executed(0, fn::kConnectDevice), 1u);
    EXPECT_EQ(sim.Executed(0, fn::kReadDeviceTime), 2u);
    auto [st, cur] = Current();
    EXPECT_EQ(st, 0);
    EXPECT_EQ(cur.Dev_ID, 5);
    // Closing at the end of each channel lets the next pass start with no current connection.
    cycle->CloseDeviceConnection();
  }
}

// Every pair of channels: the second terminal replaces the first, whose
// channel is closed, so going back connects it afresh.
TEST_F(CycleTest, AnotherTerminalClosesTheCurrentOneFirst) {
  // Runs all 16 ordered pairs, including a channel paired with itself. Two serial rows then use
  // ComPort 1 and 2.
  for (const auto& a : kChannels) {
    for (const auto& b : kChannels) {
      SCOPED_TRACE(std::string(a.what) + " then " + b.what);
      Site site;
      site.Add(home, 5, a);
      site.Add(home, 6, b);
      WriteSettings(site.settings);
      Simulator sim(site.terminals);
      ASSERT_NO_FATAL_FAILURE(site.Register(sim, *data));
      EXPECT_EQ(dev->TestConnection(5), 0);
      EXPECT_EQ(dev->TestConnection(6), 0);
      EXPECT_EQ(Current().second.Dev_ID, 6);
      EXPECT_EQ(dev->TestConnection(5), 0);
      EXPECT_EQ(Current().second.Dev_ID, 5);
      if (a.kind == ChannelKind::kTcp) {
        EXPECT_EQ(sim.Accepted(0), 2u);
      }
      // Two connects to terminal 5: the first, and again after terminal 6 replaced it.
      EXPECT_EQ(sim.Executed(0, fn::kConnectDevice), 2u);
      // Terminal 5 gets one read before the switch and one after; terminal 6 gets one in between.
      EXPECT_EQ(sim.Executed(0, fn::kReadDeviceTime), 2u);
      EXPECT_EQ(sim.Executed(1, fn::kReadDeviceTime), 1u);
      cycle->CloseDeviceConnection();
    }
  }
}

TEST_F(CycleTest, FailedConnectClosesOnlyInTheVariantsThatSaySo) {
  // A port with no simulator behind it, so the TCP connect fails and Run returns 16 without
  // running the operation.
  const int dead = FreePort();
  ASSERT_EQ(data->SaveDevice(Record(7, ctTCP, dead)), 0);
  // `closed` records whether the variant drops the library's current block after the failed
  // connect.
  struct Case {
    const char* what;
    CycleVariant variant;
    bool closed;
  } cases[] = {
      {"standard", CycleVariant::kStandard, true},
      {"no close after a failed connect", CycleVariant::kNoCloseAfterFailedConnect, false},
      {"raw close", CycleVariant::kRawClose, false},
      {"close after the call", CycleVariant::kCloseAfterCall, true},
  };
  for (const auto& c : cases) {
    bool ran = false;
    // The operation only sets `ran`, showing the cycle never calls it when the connect fails.
    int32_t r = cycle->Run(7, {.variant = c.variant,
                               .operation = [&](DeviceCycle::Library&, int32_t&) { ran = true; }});
    EXPECT_EQ(r, 16) << c.what;
    EXPECT_FALSE(ran) << c.what;
    auto [st, cur] = Current();
    if (c.closed) {
      EXPECT_EQ(st, 6) << c.what;
      // After a close, the library reports an all-zero block.
      EXPECT_EQ(cur, ZeroBlock()) << c.what;
      EXPECT_FALSE(cycle->ConnectionOpen()) << c.what;
    } else {
      // After a failed connect the block that was asked for stays current.
      EXPECT_EQ(st, 0) << c.what;
      EXPECT_EQ(cur.Dev_ID, 7) << c.what;
      EXPECT_EQ(cur.IPPort, dead) << c.what;
      EXPECT_TRUE(cycle->ConnectionOpen()) << c.what;
    }
    // Clears whatever block a non-closing variant left, so the next case starts from nothing.
    cycle->CloseDeviceConnection();
  }
}

// The standard variant on every channel: a terminal that cannot be reached
// leaves no current connection behind.
TEST_F(CycleTest, FailedConnectOnEveryChannelClosesInTheStandardVariant) {
  // A short timeout and two retries keep the four unreachable cases quick. SerialPath1 names a
  // file that does not exist in the home folder.
  WriteSettings("Timeout=200\nRetries=2\nSerialPath1=" + (home / "no-line").string() + "\n");
  struct Case {
    const char* what;
    int32_t comm_type;
    int32_t want;
  } cases[] = {
      {"tcp, nobody listening", ctTCP, 16},
      {"udp, nobody answering", ctUDP, 16},
      {"serial, no such line", ctSerial, 5},
      {"usb, no such device", ctUSB, 5},
  };
  for (const auto& c : cases) {
    // Each pass saves terminal 7 again with another channel. Every row carries ComPort 1 and a
    // missing USB path, but only the fields of its own channel are used.
    TDeviceInfoRec r = Record(7, c.comm_type, FreePort());
    r.conn.ComPort = 1;
    r.conn.ComBaudrate = 115200;
    r.conn.USBPath = (home / "no-device").string();
    ASSERT_EQ(data->SaveDevice(r), 0);
    // Network channels time out with 16; a missing serial line or USB device gives 5.
    EXPECT_EQ(dev->TestConnection(7), c.want) << c.what;
    auto [st, cur] = Current();
    EXPECT_EQ(st, 6) << c.what;
    EXPECT_EQ(cur, ZeroBlock()) << c.what;
    EXPECT_FALSE(cycle->ConnectionOpen()) << c.what;
  }
}

TEST_F(CycleTest, AnExceptionInTheOperationClosesAsTheVariantSays) {
  Simulator sim({SimTerminal(5, ChannelKind::kTcp)});
  Register(sim, 0, 5);
  struct Case {
    const char* what;
    CycleVariant variant;
    // Only the raw close leaves the cycle's open flag set, even though the library reports no
    // current block in every variant.
    bool open_flag_after;
  } cases[] = {
      {"standard", CycleVariant::kStandard, false},
      {"no close after a failed connect", CycleVariant::kNoCloseAfterFailedConnect, false},
      {"raw close", CycleVariant::kRawClose, true},
      {"close after the call", CycleVariant::kCloseAfterCall, false},
  };
  for (const auto& c : cases) {
    struct Raised {
      const char* what;
      bool write_first;
      int32_t want;
    } raises[] = {{"before writing Result: 8, never success", false, 8}, {"after writing Result", true, 42}};
    for (const auto& x : raises) {
      int32_t r = cycle->Run(5, {.variant = c.variant,
                                 .operation = [&](DeviceCycle::Library& lib, int32_t& Result) {
                                   double t = 0;
                                   if (x.write_first) Result = 42;
                                   // A real call on the connection happens before the throw, so
                                   // the exception arrives while the connection is in use.
                                   lib.CallWithHandle(TARNVALE_FUNCTION(ReadDeviceTime), &t);
                                   throw std::runtime_error("conversion failed");
                                 }});
      EXPECT_EQ(r, x.want) << c.what << ", " << x.what;
      EXPECT_EQ(Current().first, 6) << c.what << ", " << x.what << ": the connection is closed";
      EXPECT_EQ(cycle->ConnectionOpen(), c.open_flag_after) << c.what << ", " << x.what;
    }
  }
}

TEST_F(CycleTest, CloseAfterTheCallClosesASuccessfulCallToo) {
  Simulator sim({SimTerminal(5, ChannelKind::kTcp)});
  Register(sim, 0, 5);
  int32_t r = cycle->Run(5, {.variant = CycleVariant::kCloseAfterCall,
                             .operation = [](DeviceCycle::Library& lib, int32_t& Result) {
                               double t = 0;
                               // Result takes the call's status, 0 here. The connection is closed
                               // anyway, as the next lines check.
                               Result = lib.CallWithHandle(TARNVALE_FUNCTION(ReadDeviceTime), &t);
                             }});
  EXPECT_EQ(r, 0);
  EXPECT_EQ(Current().first, 6);
  EXPECT_FALSE(cycle->ConnectionOpen());
  EXPECT_EQ(sim.Executed(0, fn::kReadDeviceTime), 1u);
}

TEST_F(CycleTest, AnUnregisteredNumberIsConnectedAsAnAllZeroBlock) {
  // The library refuses serial port 0; its status is the result.
  EXPECT_EQ(dev->TestConnection(99), 5);
  // Without the close, the block the library was asked for stays current.
  int32_t r = cycle->Run(99, {.variant = CycleVariant::kNoCloseAfterFailedConnect,
                              .operation = [](DeviceCycle::Library&, int32_t&) {}});
  // Same status 5 as through TestConnection: the all-zero block is refused at connect.
  EXPECT_EQ(r, 5);
  auto [st, cur] = Current();
  EXPECT_EQ(st, 0);
  EXPECT_EQ(cur, ZeroBlock());
}

TEST_F(CycleTest, ALookupThatFailsGives8AndConnectsNothing) {
  Simulator sim({SimTerminal(5, ChannelKind::kTcp)});
  test::TempHome broken;
  // A home whose settings carry DataBaseType=7. Every lookup through this data controller fails,
  // so the cycle stops with 8.
  broken.Write("System.ini", "[Connection]\nDataBaseType=7\n");
  TDataController no_directory(broken.path());
  DeviceCycle c(no_directory, lib);
  DevMethods d(no_directory, c);
  EXPECT_EQ(d.TestConnection(5), 8);
  EXPECT_EQ(d.SetDeviceDatetime(5, "20250815123000"), 8);
  EXPECT_FALSE(c.ConnectionOpen());
  // No accept on the terminal: the failed lookup means no connect was attempted.
  EXPECT_EQ(sim.Accepted(0), 0u);
}

TEST_F(CycleTest, ReadsTheClockAndTheSerialNumber) {
  TerminalConfig t = SimTerminal(5, ChannelKind::kTcp);
  // Larger than 2^32 (4294967296), so a 32-bit path would lose digits.
  t.serial = 7700123456789;
  Simulator sim({t});
  Register(sim, 0, 5);
  std::string text = "untouched";
  ASSERT_EQ(dev->ReadDeviceDateTime(5, text), 0);
  ASSERT_EQ(text.size(), 14u) << text;
  // The text must be fourteen digits; the year check below assumes it starts with a four-digit
  // year.
  EXPECT_EQ(text.find_first_not_of("0123456789"), std::string::npos) << text;
  DateTimeParts now = LocalNowParts();
  // The simulator's clock follows the host, so the year matches the local one.
  EXPECT_EQ(std::stoi(text.substr(0, 4)), now.year) << text;
  int64_t serial = -1;
  EXPECT_EQ(dev->ReadDeviceSerialNo(5, serial), 0);
  EXPECT_EQ(serial, 7700123456789);
  // A failing read leaves the text as it was.
  sim.Unsupport(0, fn::kReadDeviceTime);
  text = "untouched";
  // 11 comes back once the terminal stops supporting the clock read.
  EXPECT_EQ(dev->ReadDeviceDateTime(5, text), 11);
  EXPECT_EQ(text, "untouched");
}

// A terminal that goes away in the middle of a call, over each channel: the
// method answers the library's status, the calls while it is away answer
// theirs, and once it is back the next call gets through on a new connect.
TEST_F(CycleTest, ATerminalThatVanishesMidCallIsReachedAgainWhenBack) {
  const std::string line = (home / "tty-gate").string();
  // Overwrites the default settings with a 300 ms timeout and sets SerialPath1 for the serial
  // case.
  home.Write("System.ini", "[Device]\nTimeout=300\nRetries=3\nSerialPath1=" + line + "\n");
  struct Case {
    const char* what;
    ChannelKind channel;
    int32_t mid_call;  // ReadDeviceDateTime as the terminal vanishes
    // Per channel: a vanished TCP peer gives 2 mid-call, then 16 while away. UDP gives 7 both
    // times. A serial line gives 7, then 16.
    int32_t away;      // TestConnection while it is away
  } cases[] = {
      {"tcp: the connection closes under the call", ChannelKind::kTcp, 2, 16},
      {"udp: no reply", ChannelKind::kUdp, 7, 7},
      {"serial line: no reply", ChannelKind::kPty, 7, 16},
  };
  for (const auto& c : cases) {
    Simulator sim({SimTerminal(5, c.channel, c.channel == ChannelKind::kPty ? line : "")});
    // Built as TCP and adjusted below. For the serial case ComPort 1 matches SerialPath1 in the
    // settings.
    TDeviceInfoRec rec = Record(5, ctTCP, sim.Port(0));
    if (c.channel == ChannelKind::kUdp) rec.conn.CommType = ctUDP;
    if (c.channel == ChannelKind::kPty) {
      rec.conn.CommType = ctSerial;
      rec.conn.ComPort = 1;
      rec.conn.ComBaudrate = 115200;
    }
    ASSERT_EQ(data->SaveDevice(rec), 0) << c.what;
    // Makes the first connect and the first ReadDeviceTime before the terminal goes away.
    ASSERT_EQ(dev->TestConnection(5), 0) << c.what;

    sim.Vanish(0);
    std::string text = "untouched";
    EXPECT_EQ(dev->ReadDeviceDateTime(5, text), c.mid_call) << c.what;
    EXPECT_EQ(text, "untouched") << c.what;
    EXPECT_TRUE(sim.Vanished(0)) << c.what;
    EXPECT_EQ(dev->TestConnection(5), c.away) << c.what;

    sim.ComeBack(0);
    // Taken after the comeback, so the check below counts only connects made from now on.
    const uint64_t connects = sim.Executed(0, fn::kConnectDevice);
    ASSERT_EQ(dev->ReadDeviceDateTime(5, text), 0) << c.what;
    EXPECT_EQ(text.size(), 14u) << c.what << ": " << text;
    EXPECT_EQ(dev->TestConnection(5), 0) << c.what;
    EXPECT_EQ(Current().second.Dev_ID, 5) << c.what;
    // UDP is left out of the exact connect count.
    if (c.channel != ChannelKind::kUdp) {
      // A stream channel is opened anew, exactly once.
      EXPECT_EQ(sim.Executed(0, fn::kConnectDevice), connects + 1) << c.what;
    }
    // One read from the first TestConnection, plus the ReadDeviceDateTime and TestConnection after
    // the comeback. Calls made while the terminal was away are not counted.
    EXPECT_EQ(sim.Executed(0, fn::kReadDeviceTime), 3u) << c.what << ": before, and twice after";
    cycle->CloseDeviceConnection();
    // Deleting the row lets the next case save terminal 5 afresh.
    ASSERT_EQ(data->DeleteDevice(5), 0) << c.what;
  }
}

TEST_F(CycleTest, SetDeviceDatetimeReadsTheTextForms) {
  Simulator sim({SimTerminal(5, ChannelKind::kTcp)});
  Register(sim, 0, 5);
  // Components that are not numbers take their value from this moment, so it is captured before
  // the cases run.
  const DateTimeParts now = LocalNowParts();
  struct Case {
    const char* text;
    int32_t result;
    // Expected clock (year, month, day, hour, minute, second); -1 takes
    // the current component. Ignored unless result is 0.
    int want[6];
  } cases[] = {
      {"250815123000", 0, {2025, 8, 15, 12, 30, 0}},
      {"20240229235959", 0, {2024, 2, 29, 23, 59, 59}},
      {"2025AB15123000", 0, {2025, -1, 15, 12, 30, 0}},
      {"XX0815123000", 0, {-1, 8, 15, 12, 30, 0}},
      {"2025081512xx00", 0, {2025, 8, 15, 12, -1, 0}},
      {"2508151230", 12, {}},
      {"2025081512300", 12, {}},
      {"202508151230000", 12, {}},
      {"", 12, {}},
      {"20251315123000", 8, {}},
      {"20250230123000", 8, {}},
      {"20250815243000", 8, {}},
  };
  for (const auto& c : cases) {
    // Snapshot so each case is checked for exactly one SetDeviceTime, or none.
    const uint64_t set_before = sim.Executed(0, fn::kSetDeviceTime);
    ASSERT_EQ(dev->SetDeviceDatetime(5, c.text), c.result) << c.text;
    if (c.result != 0) {
      EXPECT_EQ(sim.Executed(0, fn::kSetDeviceTime), set_before) << c.text << ": nothing is sent";
      continue;
    }
    EXPECT_EQ(sim.Executed(0, fn::kSetDeviceTime), set_before + 1) << c.text;
    // Builds the expected clock. For "XX0815123000" the year comes from now and the rest from the
    // text.
    const int current[6] = {now.year, now.month, now.day, now.hour, now.minute, now.second};
    DateTimeParts want{};
    int* fields[6] = {&want.year, &want.month, &want.day, &want.hour, &want.minute, &want.second};
    for (int i = 0; i < 6; ++i) *fields[i] = c.want[i] < 0 ? current[i] : c.want[i];
    // The terminal's clock runs on from the time it was given.
    double offset = sim.ClockOffsetDays(0);
    double terminal_then = Simulator::HostNowDays() + offset;
    double given = *EncodeDateTime(want);
    // One day is 86400 seconds. The terminal may be at most a second behind the given time and
    // less than 120 seconds ahead.
    EXPECT_GE(terminal_then, given - 1.0 / 86400) << c.text;
    EXPECT_LT(terminal_then - given, 120.0 / 86400) << c.text;
  }
  // Wrong lengths never reach the terminal: no connection was made for them
  // beyond the one of the valid cases.
  EXPECT_EQ(sim.Accepted(0), 1u);
}

TEST(DeviceTimeText, PartsThatAreNotNumbersTakeNow) {
  // A fixed now, 2031-07-09 06:05:04, lets non-numeric parts be checked without relying on the
  // host clock.
  const DateTimeParts now{.year = 2031, .month = 7, .day = 9, .hour = 6, .minute = 5, .second = 4};
  struct Case {
    const char* text;
    std::optional<DateTimeParts> want;  // nullopt: wrong length
  } cases[] = {
      {"250815123000", DateTimeParts{2025, 8, 15, 12, 30, 0, 0}},
      {"991231235959", DateTimeParts{2099, 12, 31, 23, 59, 59, 0}},
      {"19991231235959", DateTimeParts{1999, 12, 31, 23, 59, 59, 0}},
      {"YYYY0102030405", DateTimeParts{2031, 1, 2, 3, 4, 5, 0}},
      {"2025..15123000", DateTimeParts{2025, 7, 15, 12, 30, 0, 0}},
      {"20250815 1 0 0", DateTimeParts{2025, 8, 15, 6, 5, 4, 0}},
      {"2025081", std::nullopt},
      {"2508151230", std::nullopt},
  };
  for (const auto& c : cases) {
    auto t = DeviceTimeFromText(c.text, now);
    ASSERT_EQ(t.has_value(), c.want.has_value()) << c.text;
    if (t) {
      EXPECT_EQ(DecodeDateTime(*t), *c.want) << c.text;
    }
  }
  // Texts of valid length but impossible dates throw: month 13, or 30 February in 2025. A text of
  // "-1" pairs throws too instead of taking now.
  EXPECT_THROW(DeviceTimeFromText("20251315123000", now), std::invalid_argument);
  EXPECT_THROW(DeviceTimeFromText("250230123000", now), std::invalid_argument);
  EXPECT_THROW(DeviceTimeFromText("-1-1-1-1-1-1", now), std::invalid_argument);
}

TEST_F(CycleTest, ModifyDeviceIdRenumbersTheRowKeepingEveryColumn) {
  Simulator sim({SimTerminal(5, ChannelKind::kTcp)});
  Register(sim, 0, 5);
  // The terminal answers to 8 and the directory row moves with it.
  EXPECT_EQ(dev->ModifyDeviceID(5, 8), 0);
  EXPECT_EQ(sim.DeviceId(0), 8);
  EXPECT_EQ(data->GetDeviceInfo(5), TDeviceInfoRec{}) << "the old number is gone";
  ResultSet row = test::OpenSqliteFile(home / "BaseData.db")->Query(
      Sql{"select serial_num, cls, usbparth, Dev_name, Clock_type, ipport from Deviceinfo where dev_id=:p1", {SqlValue(8LL)}});
  ASSERT_EQ(row.rows.size(), 1u);
  EXPECT_EQ(ValueAsText(row.rows[0][0]), "SN-5");
  EXPECT_EQ(ValueAsInteger(row.rows[0][1]), 3);
  EXPECT_EQ(ValueAsText(row.rows[0][2]), "/dev/ttyACM5");
  EXPECT_EQ(ValueAsText(row.rows[0][3]), "gate5");
  EXPECT_EQ(ValueAsInteger(row.rows[0][4]), 4);
  EXPECT_EQ(ValueAsInteger(row.rows[0][5]), sim.Port(0));
  // Still one row, so the row was renumbered rather than copied.
  EXPECT_EQ(data->GetDeviceCount(), 1);
  // The directory follows the terminal: the new number reaches it.
  EXPECT_EQ(dev->TestConnection(8), 0);
  // 5 is no longer registered: an all-zero block, which the library refuses.
  EXPECT_EQ(dev->TestConnection(5), 5);
}

TEST_F(CycleTest, ModifyDeviceIdReportsADirectoryThatCannotFollow) {
  Simulator sim({SimTerminal(5, ChannelKind::kTcp)});
  Register(sim, 0, 5);
  ASSERT_EQ(data->SaveDevice(Record(9, ctTCP, FreePort())), 0);
  // The terminal takes 9, but 9 is already registered for another terminal.
  EXPECT_EQ(dev->ModifyDeviceID(5, 9), -1);
  EXPECT_EQ(sim.DeviceId(0), 9);
  std::string log = home.Read("Error.txt");
  EXPECT_NE(log.find("terminal 5 now answers to 9"), std::string::npos) << log;
  // Both rows are as they were.
  EXPECT_EQ(data->GetDeviceInfo(5).conn.IPPort, sim.Port(0));
  EXPECT_NE(data->GetDeviceInfo(9).conn.IPPort, sim.Port(0));
  // A terminal that refuses the number changes nothing.
  Simulator other({SimTerminal(6, ChannelKind::kTcp)});
  Register(other, 0, 6);
  other.Unsupport(0, fn::kSetDeviceID);
  // 11 when the terminal does not support setting the number. Neither row changes, and 12 stays
  // unregistered.
  EXPECT_EQ(dev->ModifyDeviceID(6, 12), 11);
  EXPECT_EQ(data->GetDeviceInfo(6).conn.Dev_ID, 6);
  EXPECT_EQ(data->GetDeviceInfo(12).conn.Dev_ID, 0);
}

TEST_F(CycleTest, AutoSearchDevFindsThreeSimulatedTerminals) {
  Simulator sim({SimTerminal(1, ChannelKind::kUdp), SimTerminal(2, ChannelKind::kUdp),
                 SimTerminal(3, ChannelKind::kUdp)});
  // A comma-separated list of the three terminals' addresses for the UDP search to ask.
  WriteSettings("SearchAddress=" + sim.Address(0) + "," + sim.Address(1) + "," + sim.Address(2) + "\n");
  struct Case {
    const char* what;
    int32_t min, max;
    bool by_id;
    std::set<int32_t> want;
  } cases[] = {
      {"every terminal", 0, 0, false, {1, 2, 3}},
      {"numbers 2..3", 2, 3, true, {2, 3}},
      {"numbers without terminals", 50, 99, true, {}},
  };
  for (const auto& c : cases) {
    // Start values that a search must overwrite. The list is left alone when nothing is found, but
    // the count is not.
    int32_t count = -5;
    std::vector<uint8_t> list = {0xAB};
    EXPECT_EQ(dev->AutoSearchDev(ctUDP, c.min, c.max, count, list, c.by_id), 0) << c.what;
    EXPECT_EQ(count, static_cast<int32_t>(c.want.size())) << c.what;
    if (c.want.empty()) {
      EXPECT_EQ(list, std::vector<uint8_t>{0xAB}) << c.what << ": the list is left as it was";
      continue;
    }
    // 58112 bytes is 256 entries of 227 bytes. Entries past the count must be zero, so with two
    // found, bytes from 454 on are checked.
    ASSERT_EQ(list.size(), 58112u) << c.what;
    std::set<int32_t> ids;
    for (const auto& e : DecodeSearchArray(list, count)) ids.insert(e.conn.Dev_ID);
    EXPECT_EQ(ids, c.want) << c.what;
    for (size_t i = c.want.size() * 227; i < list.size(); ++i) ASSERT_EQ(list[i], 0) << c.what;
  }
  EXPECT_EQ(data->GetDeviceCount(), 0) << "nothing is written to the directory";
}

TEST_F(CycleTest, AutoSearchDevOverUsbAsksTheConfiguredPaths) {
  const std::string a = (home / "usb-a").string();
  Simulator sim({SimTerminal(21, ChannelKind::kPty, a)});
  // USBPaths names the pseudo-terminal to ask; the USBFolder setting is left empty.
  WriteSettings("USBPaths=" + a + "\nUSBFolder=\n");
  int32_t count = 0;
  std::vector<uint8_t> list;
  EXPECT_EQ(dev->AutoSearchDev(ctUSB, 0, 0, count, list, false), 0);
  ASSERT_EQ(count, 1);
  ASSERT_EQ(list.size(), 58112u);
  auto found = DecodeSearchArray(list, count);
  EXPECT_EQ(found[0].conn.Dev_ID, 21);
  // The found entry carries the path it was reached on.
  EXPECT_EQ(found[0].conn.USBPath, a);
}

TEST_F(CycleTest, AFunctionTheLibraryLacksAnswers11) {
  Simulator sim({SimTerminal(5, ChannelKind::kTcp)});
  Register(sim, 0, 5);
  // A library built without ReadDeviceTime but with SetDeviceTime.
  DeviceLibrary reduced = DeviceLibrary::Open(TARNVALE_REDUCED_LIBRARY);
  ASSERT_EQ(reduced.Find("ReadDeviceTime"), nullptr);
  ASSERT_NE(reduced.Find("SetDeviceTime"), nullptr);
  {
    DeviceCycle c(*data, reduced);
    DevMethods d(*data, c);
    // TestConnection answers 11 because it needs ReadDeviceTime, which this library lacks.
    EXPECT_EQ(d.TestConnection(5), 11);
    std::string text = "kept";
    EXPECT_EQ(d.ReadDeviceDateTime(5, text), 11);
    EXPECT_EQ(text, "kept");
    EXPECT_EQ(d.SetDeviceDatetime(5, "20250815123000"), 0) << "what it has still works";
    int32_t count = 3;
    std::vector<uint8_t> list;
    // The search also answers 11 and leaves the count at its start value.
    EXPECT_EQ(d.AutoSearchDev(ctUDP, 0, 0, count, list, false), 11);
    EXPECT_EQ(count, 3);
    EXPECT_EQ(sim.Executed(0, fn::kSetDeviceTime), 1u);
    EXPECT_EQ(sim.Executed(0, fn::kReadDeviceTime), 0u);
  }
  // No library at all: the server still starts; every device function answers 11.
  EXPECT_THROW(DeviceLibrary::Open(home / "no-such-library.so"), std::runtime_error);
  // A default-constructed library has no functions, so every call through the cycle answers 11,
  // even with a valid date.
  DeviceLibrary none;
  DeviceCycle c(*data, none);
  DevMethods d(*data, c);
  EXPECT_EQ(d.TestConnection(5), 11);
  EXPECT_EQ(d.SetDeviceDatetime(5, "250815123000"), 11);
}

// NewSetDeviceCardLength is newer than the other functions: a library
// without it loads, and the server's call answers 11 as for any function a
// library lacks; with this library the terminal takes the new length.
TEST_F(CycleTest, ALibraryWithoutTheCardLengthSetterStillLoads) {
  Simulator sim({SimTerminal(5, ChannelKind::kTcp)});
  DeviceLibrary reduced = DeviceLibrary::Open(TARNVALE_REDUCED_LIBRARY);
  EXPECT_EQ(reduced.Find("NewSetDeviceCardLength"), nullptr);
  EXPECT_NE(lib.Find("NewSetDeviceCardLength"), nullptr);
  struct Case {
    const char* what;
    const DeviceLibrary& library;
    int32_t set;
    int32_t length;  // then read through this library
  } cases[] = {{"a library without the setter", reduced, 11, 10}, {"this library", lib, 0, 16}};
  for (const auto& c : cases) {
    // A connection made directly over a library, bypassing the cycle and the directory.
    DeviceConnection connection(c.library);
    ASSERT_EQ(connection.Connect(Record(5, ctTCP, sim.Port(0)).conn), 0) << c.what;
    EXPECT_EQ(connection.Call(TARNVALE_FUNCTION(NewSetDeviceCardLength), 16), c.set) << c.what;
    connection.Close();
    // The length is always read through the full library, whichever library tried to set it.
    DeviceConnection reader(lib);
    ASSERT_EQ(reader.Connect(Record(5, ctTCP, sim.Port(0)).conn), 0) << c.what;
    int32_t length = -1;
    EXPECT_EQ(reader.Call(TARNVALE_FUNCTION(ReadDeviceCardLength), &length), 0) << c.what;
    EXPECT_EQ(length, c.length) << c.what;
    reader.Close();
  }
  // One set reached the terminal: the reduced library's attempt never left the host.
  EXPECT_EQ(sim.Executed(0, fn::kNewSetDeviceCardLength), 1u);
}

TEST_F(CycleTest, LibraryPathComesFromTheSettings) {
  // With no Library setting, the default file name is used.
  EXPECT_EQ(DeviceLibraryPath(home.path()).filename(), "libtarnvale.so");
  WriteSettings("Library=vendor/libother.so\n");
  // A relative Library setting is resolved against the home folder; an absolute one is kept as
  // written.
  EXPECT_EQ(DeviceLibraryPath(home.path()), home / "vendor/libother.so");
  WriteSettings("Library=/opt/x/libtarnvale.so\n");
  EXPECT_EQ(DeviceLibraryPath(home.path()), "/opt/x/libtarnvale.so");
}

// Two threads, each with its own connection of the library, each reach their
// own terminal on every call.
TEST_F(CycleTest, ConnectionsOnTwoThreadsEachReachTheirOwnTerminal) {
  // Without per-thread connections both threads would share one current block, and the counts
  // below would mix.
  ASSERT_TRUE(lib.PerThreadConnections());
  Simulator sim({SimTerminal(5, ChannelKind::kTcp), SimTerminal(6, ChannelKind::kUdp)});
  Register(sim, 0, 5, ctTCP);
  constexpr int kCalls = 40;
  std::atomic<int> other_failures{0};
  std::jthread other([&] {
    DeviceConnection connection(lib);
    // Terminal 6 is not in the directory; this thread connects from the block directly.
    TConnParamRec b = Record(6, ctUDP, sim.Port(1)).conn;
    if (connection.Connect(b) != 0) {
      // A failed connect counts as every call failing, so the expectation below reports it.
      other_failures = kCalls;
      return;
    }
    for (int i = 0; i < kCalls; ++i) {
      double t = 0;
      if (connection.CallWithHandle(TARNVALE_FUNCTION(ReadDeviceTime), &t) != 0) ++other_failures;
    }
    connection.Close();
  });
  int main_failures = 0;
  for (int i = 0; i < kCalls; ++i)
    if (dev->TestConnection(5) != 0) ++main_failures;
  // Joined before the checks, so all of the other thread's calls are counted.
  other.join();
  EXPECT_EQ(main_failures, 0);
  EXPECT_EQ(other_failures.load(), 0);
  // Exactly kCalls reads on each terminal: no call reached the other thread's terminal.
  EXPECT_EQ(sim.Executed(0, fn::kReadDeviceTime), static_cast<uint64_t>(kCalls));
  EXPECT_EQ(sim.Executed(1, fn::kReadDeviceTime), static_cast<uint64_t>(kCalls));
  EXPECT_EQ(sim.Accepted(0), 1u) << "one connection to terminal 5, reused";
}
