// The console's tools against simulated terminals over loopback sockets,
// through the real device library (loaded as the server loads it), and the
// console's language choice and files.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "ConsoleFiles.h"
#include "ConsoleImport.h"
#include "Database.h"
#include "ConsoleLanguage.h"
#include "ConsoleTools.h"
#include "DeviceProtocol.h"
#include "Simulator.h"
#include "support/DatabaseFile.h"
#include "support/SimTerminal.h"
#include "support/TempHome.h"
#include "uOString.h"

namespace itarnvale {
namespace {

namespace fn = sdk::fn;
using sim::ChannelKind;
using sim::Simulator;

// What a tool reported, in order.
struct Recorder : ToolSink {
  // Every Log call's line, whatever its level, in call order; tests compare the whole list or
  // search it through Logged.
  std::vector<std::string> lines;
  // Each percentage given to Progress; tests look at the first and last values and at the
  // 100-then-0 ending of an upgrade.
  std::vector<int> progress;
  std::vector<std::string> labels;
  // One entry per Beep call, true on success; a tool run is expected to beep once or, for an
  // upgrade, not at all.
  std::vector<bool> beeps;
  // Title and text of each message box, in order, kept apart from the log lines.
  std::vector<std::pair<std::string, std::string>> messages;

  void Log(LogLevel, const std::string& line) override { lines.push_back(line); }
  void Progress(int p) override { progress.push_back(p); }
  void Label(const std::string& t) override { labels.push_back(t); }
  void Beep(bool ok) override { beeps.push_back(ok); }
  void Message(const std::string& title, const std::string& text) override { messages.emplace_back(title, text); }
  // Never asks a tool to stop, so every run goes to its end or to its first failure.
  bool Stopped() override { return false; }
  // Matches a whole logged line exactly; a substring is not enough.
  bool Logged(const std::string& line) const { return std::find(lines.begin(), lines.end(), line) != lines.end(); }
};

// The flash size is in MiB; the default of 2 gives 2 << 20 bytes, which the tests below treat as
// 512 sectors of 0x1000 bytes.
sim::TerminalConfig Terminal(int32_t id, ChannelKind channel, int32_t flash_mib = 2) {
  sim::TerminalConfig c = test::SimTerminal(id, channel);
  c.flash_mib = flash_mib;
  return c;
}

class ConsoleToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The test fails at once unless the environment has loopback-only mode switched on with the
    // value "1".
    ASSERT_STREQ(std::getenv("ITARNVALE_LOOPBACK_ONLY"), "1");
    // Writes System.ini and sets ITARNVALE_HOME before the library is opened.
    Settings("");
    ::setenv("ITARNVALE_HOME", home_.path().c_str(), 1);
    lib_ = DeviceLibrary::Open(TARNVALE_LIBRARY);
  }
  void TearDown() override {
    // Closes the connection before the home variable goes; some tests connect conn_ themselves and
    // never close it.
    conn_.Close();
    ::unsetenv("ITARNVALE_HOME");
  }
  // Rewrites the whole System.ini each time. Extra lines follow Timeout and Retries, so they fall
  // under [Device]; the network search adds its SearchAddress there.
  void Settings(const std::string& extra) { home_.Write("System.ini", "[Device]\nTimeout=500\nRetries=3\n" + extra); }
  // Builds the connection record for the simulator's terminal i on the loopback address. Only a
  // UDP channel maps to ctUDP; any other maps to ctTCP.
  TConnParamRec Block(const Simulator& sim, size_t i, int32_t id) const {
    TConnParamRec b;
    b.Dev_ID = id;
    b.IPAddress = "127.0.0.1";
    b.IPPort = sim.Port(i);
    b.CommType = sim.Channel(i) == ChannelKind::kUdp ? ctUDP : ctTCP;
    return b;
  }
  // Writes `bytes` into the flash from `address` (a sector start) through
  // the library, as any client of the terminal could.
  void WriteFlash(const TConnParamRec& b, int32_t address, const std::vector<uint8_t>& bytes) {
    // Opens a connection of its own for each call and closes it at the end, so the tools under
    // test start without one.
    ASSERT_EQ(conn_.Connect(b), 0);
    // Advances by kFlashBlock while each write sends 256 bytes from the current offset.
    for (size_t at = 0; at < bytes.size(); at += kFlashBlock) {
      // At a sector boundary the sector is erased before its first block is written. The tests
      // count such an erase among the PrivateWriteMemory requests.
      if ((address + at) % kFlashSector == 0) {
        // Mode 1 is the erase request for the sector that starts at this address.
        ASSERT_EQ(conn_.Call(TARNVALE_FUNCTION(PrivateWriteMemory), 4, static_cast<int32_t>(address + at), 1, 256,
                             bytes.data()), 0);
      }
      // Mode 0 writes the data from offset at; address plus offset is narrowed to int32_t for the
      // call.
      ASSERT_EQ(conn_.Call(TARNVALE_FUNCTION(PrivateWriteMemory), 4, static_cast<int32_t>(address + at), 0, 256,
                           bytes.data() + at), 0);
    }
    conn_.Close();
  }

  test::TempHome home_;
  DeviceLibrary lib_;
  // Declared after lib_ because its initializer uses lib_, and members are initialized in
  // declaration order.
  DeviceConnection conn_{lib_};
};

// Worked cases: id "00" gives 0 and "-" gives 0; a port of "x" gives 0; comIndex 2 gives ComPort
// 3, so the index is 0-based; baud "fast" gives 0; an over-long IP keeps its first 16 characters
// ("127.0.0.1.127.0."). An empty object or an empty type chooses no device.
TEST(ConsoleToolFields, ConnectionSettingsTable) {
  struct Case {
    const char* settings;
    bool chosen;
    int32_t comm, id, port, com_port, baud;
    const char* ip;
  } cases[] = {
      {R"({"type":"udp","ip":"192.168.20.24","port":"4001","id":"00"})", true, ctUDP, 0, 4001, 0, 0, "192.168.20.24"},
      {R"({"type":"tcp","ip":"127.0.0.1","port":"x","id":"7"})", true, ctTCP, 7, 0, 0, 0, "127.0.0.1"},
      {R"({"type":"com","comIndex":2,"baud":"19200","id":"05"})", true, ctSerial, 5, 0, 3, 19200, ""},
      {R"({"type":"com","comIndex":0,"baud":"fast","id":"-"})", true, ctSerial, 0, 0, 1, 0, ""},
      {R"({"type":"usb","id":"3"})", true, ctUSB, 3, 0, 0, 0, ""},
      {R"({"type":"udp","ip":"127.0.0.1.127.0.0.1.1","port":"1","id":"1"})", true, ctUDP, 1, 1, 0, 0,
       "127.0.0.1.127.0."},
      {R"({})", false, 0, 0, 0, 0, 0, ""},
      {R"({"type":""})", false, 0, 0, 0, 0, 0, ""},
  };
  for (const Case& c : cases) {
    // An empty optional is the no-device-chosen case that every tool refuses.
    const auto b = ReadConnectionSettings(ParseJson(c.settings));
    // Presence is asserted, so a wrong choice stops the test before any field is compared; absent
    // results skip the field checks.
    ASSERT_EQ(b.has_value(), c.chosen) << c.settings;
    if (!b) continue;
    EXPECT_EQ(b->CommType, c.comm) << c.settings;
    EXPECT_EQ(b->Dev_ID, c.id) << c.settings;
    EXPECT_EQ(b->IPPort, c.port) << c.settings;
    EXPECT_EQ(b->ComPort, c.com_port) << c.settings;
    EXPECT_EQ(b->ComBaudrate, c.baud) << c.settings;
    EXPECT_EQ(b->IPAddress, c.ip) << c.settings;
  }
}

TEST(ConsoleToolFields, StrictConversions) {
  // Hex is read without a prefix and in either case, up to 32 bits. "100000000" needs 33 bits and
  // is rejected, as are a stray "g" and empty text.
  EXPECT_EQ(StrictHex("1000"), 0x1000u);
  EXPECT_EQ(StrictHex("ffFFffFF"), 0xFFFFFFFFu);
  EXPECT_EQ(StrictHex("100000000"), std::nullopt);
  EXPECT_EQ(StrictHex("12g"), std::nullopt);
  EXPECT_EQ(StrictHex(""), std::nullopt);
  EXPECT_EQ(StrictInt("256"), 256);
  EXPECT_EQ(StrictInt("-3"), -3);
  // The value is 2^64, so an overflow gives no value rather than a wrapped one.
  EXPECT_EQ(StrictInt("18446744073709551616"), std::nullopt);
  EXPECT_EQ(StrictInt("2.5"), std::nullopt);
  // IntOrZero turns any text that will not parse into 0 and does not report it.
  EXPECT_EQ(IntOrZero("x1"), 0);
  EXPECT_EQ(NotAnInteger("abc"), "'abc' is not a valid integer value");
}

TEST(ConsoleToolFields, HexLinesWorkedExample) {
  std::vector<uint8_t> bytes(20);
  // The cast wraps 0xF0 + 16 = 0x100 to 0x00, so the fourth and later bytes of the second line are
  // 00 01 02 03.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(0xF0 + i);
  // Lines break at 16-byte boundaries of the address: 0x1ff0 holds 16 bytes, and the remaining 4
  // start at 0x2000.
  const auto lines = FlashHexLines(0x1ff0, bytes);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "001ff0 F0 F1 F2 F3 F4 F5 F6 F7 F8 F9 FA FB FC FD FE FF ");
  EXPECT_EQ(lines[1], "002000 00 01 02 03 ");
  // The address takes 6 hex digits and a space (7), then each byte takes two uppercase digits and
  // a space: 16 × 3 = 48.
  EXPECT_EQ(lines[0].size(), 7u + 48u);
}

TEST(ConsoleToolFields, SearchRowsOfEntries) {
  TDeviceInfoRec e;
  e.version = 3.14;
  e.MacAddr = "00-11-22-33-44-55";
  e.serial_num = "SN0123456789ABCD";
  e.conn.Dev_ID = 7;
  e.conn.IPAddress = "127.0.0.1";
  e.conn.IPPort = 4001;
  // The network row shows IP, port, id, version and MAC; 3.14 is printed as "3.14".
  EXPECT_EQ(NetworkRows({e}), (std::vector<SearchRow>{{"127.0.0.1", "4001", "7", "3.14", "00-11-22-33-44-55"}}));
  // The USB row names the device "USB-" plus the id in two digits, leaves port and version empty,
  // and shows the serial number instead of the MAC.
  EXPECT_EQ(UsbRows({e}), (std::vector<SearchRow>{{"USB-07", "", "7", "", "SN0123456789ABCD"}}));
  e.version = 1;
  // A whole version prints with no decimals: 1.0 becomes "1".
  EXPECT_EQ(NetworkRows({e})[0].version, "1");
}

TEST_F(ConsoleToolsTest, WithNoDeviceChosenEveryToolLogsAndTouchesNothing) {
  Simulator sim({Terminal(1, ChannelKind::kTcp)});
  // An empty optional stands for no device chosen in the device list.
  const std::optional<TConnParamRec> none;
  struct Tool {
    const char* name;
    std::function<void(Recorder&)> run;
    // Upgrade alone logs its refusal without a beep; every other tool beeps false.
    bool beep;
  } tools[] = {
      {"upgrade", [&](Recorder& r) { RunUpgrade(conn_, none, false, home_ / "fw.dwn", r); }, false},
      {"flash read", [&](Recorder& r) { ReadFlash(conn_, none, {}, r, nullptr); }, true},
      {"flash test", [&](Recorder& r) { int32_t p = 0; TestFlash(conn_, none, 2 << 20, false, &p, FlashPacing::None(), r); }, true},
      {"flash erase", [&](Recorder& r) { ClearFlash(conn_, none, 2 << 20, FlashPacing::None(), r); }, true},
      {"version read", [&](Recorder& r) { ReadVersion(conn_, none, r); }, true},
      {"version write", [&](Recorder& r) { WriteVersion(conn_, none, {}, ", V4.00", r); }, true},
      {"serial read", [&](Recorder& r) { ReadSerial(conn_, none, r); }, true},
      {"serial write", [&](Recorder& r) { WriteSerial(conn_, none, "1", r); }, true},
  };
  for (const Tool& t : tools) {
    Recorder r;
    t.run(r);
    // Each tool logs the same single line and nothing else.
    EXPECT_EQ(r.lines, std::vector<std::string>{"请选择一个设备."}) << t.name;
    EXPECT_EQ(r.beeps, t.beep ? std::vector<bool>{false} : std::vector<bool>{}) << t.name;
  }
  // No tool opened a connection to the terminal.
  EXPECT_EQ(sim.Accepted(0), 0u);
}

TEST_F(ConsoleToolsTest, FlashReadKeepsTheBytesAndLogsHexLines) {
  Simulator sim({Terminal(1, ChannelKind::kTcp)});
  std::vector<uint8_t> pattern(4096);
  // The i / 256 term shifts each 256-byte block differently, so a block read back at the wrong
  // address would not match.
  for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<uint8_t>(i * 7 + i / 256);
  WriteFlash(Block(sim, 0, 1), 0, pattern);
  // A baseline count, so only the reads made by ReadFlash below are counted.
  const uint64_t reads_before = sim.Received(0, fn::kPrivateReadMemory);

  Recorder r;
  std::vector<uint8_t> file;
  // The range is 0 up to 0x1000 in 256-byte requests: 4096 / 256 = 16 reads.
  ASSERT_TRUE(ReadFlash(conn_, Block(sim, 0, 1), FlashReadRequest{0, 0x1000, 256, true}, r, &file));
  EXPECT_EQ(file, pattern);
  EXPECT_EQ(sim.Received(0, fn::kPrivateReadMemory) - reads_before, 16u);
  // One hex line per 16 bytes (4096 / 16 = 256) plus the closing total line.
  ASSERT_EQ(r.lines.size(), 256u + 1);
  // The second logged line is bytes 16..31, shown from address 0x10.
  EXPECT_EQ(r.lines[1], FlashHexLines(0x10, std::span(pattern).subspan(16, 16))[0]);
  EXPECT_EQ(r.lines.back(), "读取完成.总共读取4096字节.");
  EXPECT_EQ(r.progress.back(), 100);
  // After the first block, 256 of 4096 bytes is 6.25%, shown as 6.
  EXPECT_EQ(r.labels.front(), "完成百分比: 6% .");
  EXPECT_EQ(r.labels.back(), "完成百分比: 100% .");
  EXPECT_EQ(r.beeps, std::vector<bool>{true});
}

TEST_F(ConsoleToolsTest, FlashReadEndsEarlyOnAShortPacketAndStopsOnTwoFailures) {
  Simulator sim({Terminal(1, ChannelKind::kTcp)});
  {
    // The terminal has 128 bytes left before the end of its flash.
    Recorder r;
    std::vector<uint8_t> file;
    // A 2 MiB flash ends at 0x200000, so from 0x1FFF80 only 128 bytes exist; the requested end
    // 0x200100 lies past it, and the read still succeeds.
    ASSERT_TRUE(ReadFlash(conn_, Block(sim, 0, 1), FlashReadRequest{0x1FFF80, 0x200100, 256, true}, r, &file));
    // Flash that was never written reads back as 0xFF.
    EXPECT_EQ(file, std::vector<uint8_t>(128, 0xFF));
    EXPECT_EQ(r.lines.back(), "读取完成.总共读取128字节.");
  }
  {
    // The first read fails twice in a row with status 9, and a second failure ends the read.
    sim.FailFunction(0, fn::kPrivateReadMemory, 0, 2, 9);
    Recorder r;
    std::vector<uint8_t> file;
    EXPECT_FALSE(ReadFlash(conn_, Block(sim, 0, 1), FlashReadRequest{0x2000, 0x3000, 256, true}, r, &file));
    // The one failure line gives the address as 6 hex digits, the block size and the status code.
    EXPECT_EQ(r.lines, std::vector<std::string>{"Flash读取失败.读取地址002000.读取数256.错误代码9."});
    EXPECT_EQ(r.beeps, std::vector<bool>{false});
  }
  {
    // One failure is tried again.
    sim.FailFunction(0, fn::kPrivateReadMemory, 0, 1, 9);
    Recorder r;
    std::vector<uint8_t> file;
    // Only the first attempt fails, and the retry brings back the full 256 bytes.
    EXPECT_TRUE(ReadFlash(conn_, Block(sim, 0, 1), FlashReadRequest{0x2000, 0x2100, 256, true}, r, &file));
    EXPECT_EQ(file.size(), 256u);
  }
}

TEST_F(ConsoleToolsTest, FlashConnectFailureIsLogged) {
  Simulator sim({Terminal(1, ChannelKind::kTcp)});
  Recorder r;
  // Terminal 2 is not there: the terminal at that port answers only to 1.
  EXPECT_FALSE(ReadFlash(conn_, Block(sim, 0, 2), {}, r, nullptr));
  EXPECT_EQ(r.lines, std::vector<std::string>{"设备连接失败."});
  EXPECT_EQ(r.beeps, std::vector<bool>{false});
}

TEST_F(ConsoleToolsTest, SectorTestRetriesOnlyTheTimeOut) {
  Simulator sim({Terminal(1, ChannelKind::kTcp)});
  struct Case {
    int count;       // failed writes after the erase
    int32_t status;  // what they answer
    int32_t result;
    uint64_t writes;  // PrivateWriteMemory requests in all (erase included)
  } cases[] = {
      {2, kLibraryTimeout, 0, 1 + 2 + 16},
      {3, kLibraryTimeout, 26, 1 + 3},
      {1, 9, 26, 1 + 1},
  };
  // TestFlashSector works on a connection that is already open, so it is opened once for every
  // case.
  ASSERT_EQ(conn_.Connect(Block(sim, 0, 1)), 0);
  for (const Case& c : cases) {
    // The first write after the erase passes, then count writes fail with the given status.
    sim.FailFunction(0, fn::kPrivateWriteMemory, 1, c.count, c.status);
    Recorder r;
    const uint64_t before = sim.Received(0, fn::kPrivateWriteMemory);
    EXPECT_EQ(TestFlashSector(conn_, 0x3000, 0x5A, FlashPacing::None(), r), c.result) << c.count << "x" << c.status;
    EXPECT_EQ(sim.Received(0, fn::kPrivateWriteMemory) - before, c.writes) << c.count << "x" << c.status;
  }
  // A sector that reads back otherwise: 0xA5 over 0x5A without the erase
  // would keep 0x00; an erase that fails is 25.
  sim.FailFlashErases(0, 1);
  Recorder r;
  // A result of 25 marks the failed erase, apart from the 26 of a failed write.
  EXPECT_EQ(TestFlashSector(conn_, 0x3000, 0xA5, FlashPacing::None(), r), 25);
}

TEST_F(ConsoleToolsTest, FlashTestFailsAtSectorFiveAndResumesThere) {
  Simulator sim({Terminal(1, ChannelKind::kTcp)});
  // The test counts each sector as two rounds, each an erase plus 16 writes of 256 bytes: 34
  // requests.
  constexpr uint64_t kWritesPerSector = 2 * (1 + 16);
  // Request 5 × 34 = 170 is the first one of sector 5, its erase, so the erase fails at 5 × 0x1000
  // = 0x5000.
  sim.FailFunction(0, fn::kPrivateWriteMemory, 5 * kWritesPerSector, 1, 25);
  int32_t resume = 0;
  {
    Recorder r;
    TestFlash(conn_, Block(sim, 0, 1), 2 << 20, false, &resume, FlashPacing::None(), r);
    // The failing sector's address is left in resume for the next run.
    EXPECT_EQ(resume, 0x5000);
    EXPECT_EQ(r.lines.front(), "开始测试Flash.");
    EXPECT_EQ(r.lines.back(), "Flash测试失败.错误信息:擦除Flash失败.错误地址:005000");
    EXPECT_EQ(r.beeps, std::vector<bool>{false});
    EXPECT_EQ(r.progress.front(), 1);
    EXPECT_EQ(r.labels.back(), "完成百分比:0%.  ");
  }
  {
    const uint64_t before = sim.Received(0, fn::kPrivateWriteMemory);
    Recorder r;
    // The true flag starts from resume instead of sector 0.
    TestFlash(conn_, Block(sim, 0, 1), 2 << 20, true, &resume, FlashPacing::None(), r);
    // Sectors 5..511 tested, then the 512 sectors erased.
    EXPECT_EQ(sim.Received(0, fn::kPrivateWriteMemory) - before, (512 - 5) * kWritesPerSector + 512);
    EXPECT_EQ(r.lines, (std::vector<std::string>{"开始测试Flash.", "正在擦除Flash.", "测试Flash完成."}));
    EXPECT_EQ(r.beeps, std::vector<bool>{true});
    EXPECT_TRUE(std::find(r.labels.begin(), r.labels.end(), "完成百分比:100%.  ") != r.labels.end());
    // The terminal's screen showed the progress.
    const auto shown = sim.LastRequest(0, fn::kNewSetDisplayScreen);
    ASSERT_TRUE(shown.has_value());
    // The first parameter of the last screen request made to the terminal is 5.
    EXPECT_EQ((*shown)[0].i, 5);
  }
  // The flash is erased afterwards.
  Recorder r;
  std::vector<uint8_t> file;
  ASSERT_TRUE(ReadFlash(conn_, Block(sim, 0, 1), FlashReadRequest{0x5000, 0x5100, 256, true}, r, &file));
  // After the test the sector reads back erased, all 0xFF.
  EXPECT_EQ(file, std::vector<uint8_t>(256, 0xFF));
}

TEST_F(ConsoleToolsTest, EraseCoversTheChosenSize) {
  Simulator sim({Terminal(1, ChannelKind::kTcp, 4)});
  struct Case {
    int32_t size;
    uint64_t erases;
  } cases[] = {{4 << 20, 1024}, {2 << 20, 512}, {4095, 0}};
  for (const Case& c : cases) {
    const uint64_t before = sim.Received(0, fn::kPrivateWriteMemory);
    Recorder r;
    ClearFlash(conn_, Block(sim, 0, 1), c.size, FlashPacing::None(), r);
    EXPECT_EQ(sim.Received(0, fn::kPrivateWriteMemory) - before, c.erases) << c.size;
    EXPECT_EQ(r.lines, (std::vector<std::string>{"正在擦除Flash.", "测试Flash完成."})) << c.size;
  }
  sim.FailFlashErases(0, 1);
  Recorder r;
  // EraseFlash returns 25 when an erase fails and logs one line.
  EXPECT_EQ(EraseFlash(conn_, 2 << 20, FlashPacing::None(), r), 25);
  EXPECT_EQ(r.lines, std::vector<std::string>{"擦除Flash出错."});
}

TEST_F(ConsoleToolsTest, UpgradeOutcomes) {
  Simulator sim({Terminal(1, ChannelKind::kUdp)});
  // A firmware image is a header line with the version, then the body; the simulator takes 3.14
  // from it.
  std::string image = "TARNVALE-FW version=3.14\n";
  image += std::string(5000, 'x');
  home_.Write("fw.dwn", image);
  home_.Write("bad.dwn", "not firmware");
  {
    Recorder r;
    EXPECT_EQ(RunUpgrade(conn_, Block(sim, 0, 1), false, home_ / "fw.dwn", r), 0);
    EXPECT_EQ(r.lines, std::vector<std::string>{"升级成功."});
    EXPECT_EQ(r.messages, (std::vector<std::pair<std::string, std::string>>{{"提示", "升级成功,请重新启动设备!"}}));
    ASSERT_GE(r.progress.size(), 3u);
    // Progress reaches 100 and is then reset to 0.
    EXPECT_EQ(r.progress[r.progress.size() - 2], 100);
    EXPECT_EQ(r.progress.back(), 0);
    EXPECT_DOUBLE_EQ(sim.Version(0), 3.14);
  }
  struct Case {
    bool blank;
    const char* file;
    std::vector<std::string> lines;
    std::vector<std::pair<std::string, std::string>> messages;
  } cases[] = {
      {true, "fw.dwn", {}, {{"提示", "请选择一个升级文件!"}}},
      {false, "none.dwn", {"升级文件有错."}, {}},
      {false, "bad.dwn", {"升级失败.错误信息为" + ResultText(15) + "."}, {}},
  };
  for (const Case& c : cases) {
    Recorder r;
    RunUpgrade(conn_, Block(sim, 0, 1), c.blank, home_ / c.file, r);
    EXPECT_EQ(r.lines, c.lines) << c.file;
    EXPECT_EQ(r.messages, c.messages) << c.file;
  }
}

TEST_F(ConsoleToolsTest, VersionAndSerialRoundTrips) {
  Simulator sim({Terminal(1, ChannelKind::kTcp)});
  const TConnParamRec b = Block(sim, 0, 1);
  Recorder r;
  ASSERT_TRUE(WriteVersion(conn_, b, {"TV-700", "5.20", "门禁机"}, ", V4.00", r));
  // The terminal keeps the text with the suffix.
  EXPECT_TRUE(sim.Setting(0, "VersionString").ends_with(", V4.00\"")) << sim.Setting(0, "VersionString");
  const auto v = ReadVersion(conn_, b, r);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->model, "TV-700");
  EXPECT_EQ(v->version, "5.20");
  // ReadVersion returns model, version and text without the suffix.
  EXPECT_EQ(v->text, "门禁机");

  ASSERT_TRUE(WriteSerial(conn_, b, "9876543210123", r));
  EXPECT_EQ(ReadSerial(conn_, b, r), "9876543210123");
  EXPECT_TRUE(r.Logged("写序列号成功."));
  EXPECT_EQ(r.beeps, std::vector<bool>{true});

  Recorder bad;
  // Text that is not an integer is refused with a message box, and the stored serial stays as it
  // was.
  EXPECT_FALSE(WriteSerial(conn_, b, "12x", bad));
  EXPECT_EQ(bad.messages, (std::vector<std::pair<std::string, std::string>>{{"错误", NotAnInteger("12x")}}));
  EXPECT_EQ(ReadSerial(conn_, b, bad), "9876543210123");

  // The next serial write fails with status 9.
  sim.FailFunction(0, fn::kPrivateSetDeviceSerial, 0, 1, 9);
  Recorder failed;
  EXPECT_FALSE(WriteSerial(conn_, b, "5", failed));
  EXPECT_EQ(failed.lines, std::vector<std::string>{"写序列号失败."});
  EXPECT_EQ(failed.beeps, std::vector<bool>{false});
}

TEST_F(ConsoleToolsTest, NetworkSearchFindsTerminalsOneToTen) {
  // Terminals 3, 12 and 10; 12 lies outside 1..10, so only two are found.
  Simulator sim({Terminal(3, ChannelKind::kTcp), Terminal(12, ChannelKind::kUdp), Terminal(10, ChannelKind::kUdp)}, "",
                "127.0.0.1:0");
  Settings("SearchAddress=" + sim.SearchAddress() + "\n");
  auto rows = SearchNetwork(lib_);
  // Ids sort as text, so "10" comes before "3".
  std::sort(rows.begin(), rows.end(), [](const SearchRow& a, const SearchRow& b) { return a.id < b.id; });
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].id, "10");
  EXPECT_EQ(rows[0].port, std::to_string(sim.Port(2)));
  EXPECT_EQ(rows[1].id, "3");
  EXPECT_EQ(rows[1].ip, "127.0.0.1");
  EXPECT_EQ(rows[1].port, std::to_string(sim.Port(0)));
  // The simulator's default version prints as "1".
  EXPECT_EQ(rows[1].version, "1");
  EXPECT_FALSE(rows[1].mac.empty());
}

TEST(ConsoleLanguage, ChoiceTable) {
  struct Case {
    const char* setting;
    const char* locale;
    const char* code;
  } cases[] = {
      {"AUTO", "zh_CN.UTF-8", "CHS"}, {"auto", "zh_TW.UTF-8", "CHT"}, {"Auto", "zh_HK", "CHT"},
      {"AUTO", "en_US.UTF-8", "EN"},  {"AUTO", "en_GB.UTF-8@euro", "EN"}, {"AUTO", "de_DE.UTF-8", "CHS"},
      {"AUTO", "C", "CHS"},           {"AUTO", "", "CHS"},             {"en", "zh_CN.UTF-8", "en"},
      {"CHT", "en_US.UTF-8", "CHT"},
  };
  // AUTO, in any case, decides from the locale: zh_CN gives CHS, zh_TW and zh_HK give CHT, any en_
  // locale gives EN, and any other locale, "C" or empty gives CHS. Any other setting is returned
  // unchanged, even a lowercase "en".
  for (const Case& c : cases) EXPECT_EQ(ChooseLanguage(c.setting, c.locale), c.code) << c.setting << " " << c.locale;
}

TEST(ConsoleLanguage, FilesFromTheHomeFolderElseBuiltIn) {
  test::TempHome home;
  // Built in: the three languages, every one with the caption.
  for (const char* code : {"EN", "CHS", "CHT"}) {
    const Translations t = LoadTranslations(home.path(), code);
    EXPECT_TRUE(t.found) << code;
    EXPECT_TRUE(t.entries.count("fitarnvalemain.bitbtn6.caption")) << code;
  }
  // Keys are stored in lower case.
  EXPECT_EQ(LoadTranslations(home.path(), "EN").entries.at("fitarnvalemain.bitbtn6.caption"), "Search network");
  // A file in the home folder is used instead; keys compare without case.
  std::filesystem::create_directories(home / "Lang/EN");
  home.Write("Lang/EN/FITarnvaleMain.ini", "[Translations]\nFITarnvaleMain.BitBtn6.CAPTION=Find\n");
  const Translations own = LoadTranslations(home.path(), "EN");
  EXPECT_EQ(own.entries.at("fitarnvalemain.bitbtn6.caption"), "Find");
  // A home file replaces the built-in table as a whole; it is not merged with it.
  EXPECT_EQ(own.entries.size(), 1u);
  // No file: nothing is translated; a code that cannot name a folder reads none.
  for (const char* code : {"DE", "en", "../EN", ""}) {
    const Translations t = LoadTranslations(home.path(), code);
    EXPECT_FALSE(t.found) << code;
    EXPECT_TRUE(t.entries.empty()) << code;
  }
}

TEST(ConsoleLanguage, EveryTextOfThePageHasItsKeyInEachLanguage) {
  std::vector<std::string> keys;
  // The console page and the log-in page.
  for (const char* name : {"index.html", "login.html"}) {
    const ConsoleFile* page = FindConsoleFile(name);
    ASSERT_NE(page, nullptr);
    const std::string html(page->data);
    const std::string marker = "data-key=\"";
    const size_t before = keys.size();
    // The search resumes one past each match, so every data-key attribute is found once.
    for (size_t at = html.find(marker); at != std::string::npos; at = html.find(marker, at + 1)) {
      const size_t from = at + marker.size();
      // The key runs from after the opening quote up to the next quote, folded to lower case as
      // the tables store it.
      keys.push_back(FoldCase(html.substr(from, html.find('"', from) - from)));
    }
    // Each page must carry at least three keys, so the pages are known to be scanned.
    EXPECT_GE(keys.size() - before, 3u) << name;
  }
  ASSERT_GT(keys.size(), 60u);
  test::TempHome home;
  for (const char* code : {"EN", "CHS", "CHT"}) {
    const Translations t = LoadTranslations(home.path(), code);
    for (const std::string& key : keys) EXPECT_TRUE(t.entries.count(key)) << code << " lacks " << key;
  }
}

// The log-in page is translated on the server: each keyed element's text,
// escaped; a key the file lacks keeps the designed text.
TEST(ConsoleLanguage, PageTranslatedOnTheServer) {
  Translations t;
  t.code = "EN";
  t.entries = {{"a.caption", "Log <in> & \"go\""}, {"b.caption", "Title"}};
  const std::string html =
      "<!DOCTYPE html>\n<html lang=\"zh-CN\">\n<title data-key=\"B.Caption\">标题</title>"
      "<p id=\"x\" data-key=\"a.caption\">登录</p><span data-key=\"c.caption\">留下</span><i>x</i>";
  // "B.Caption" matches b.caption without case; the text is escaped; the c key is missing, so its
  // text stays; the lang attribute becomes en.
  EXPECT_EQ(TranslatePage(html, t),
            "<!DOCTYPE html>\n<html lang=\"en\">\n<title data-key=\"B.Caption\">Title</title>"
            "<p id=\"x\" data-key=\"a.caption\">Log &lt;in&gt; &amp; &quot;go&quot;</p>"
            "<span data-key=\"c.caption\">留下</span><i>x</i>");
  t.code = "CHT";
  t.entries.clear();
  // 16 is the length of "<!DOCTYPE html>\n", so the html tag still follows it directly, now with
  // zh-TW for CHT.
  EXPECT_EQ(TranslatePage(html, t).find("<html lang=\"zh-TW\">"), 16u);
  const Translations en = LoadTranslations(test::TempHome().path(), "EN");
  // The embedded log-in page with the built-in EN table.
  const std::string login = TranslatePage(FindConsoleFile("login.html")->data, en);
  EXPECT_NE(login.find(">Log in</button>"), std::string::npos) << login;
  EXPECT_NE(login.find(">Interface Driver Console</h1>"), std::string::npos) << login;
}

// A home folder in sibling mode: the sibling's single database file with its
// directory, employees and attendance records.
void SiblingHome(const test::TempHome& home) {
  // SINGLE=1 together with the empty sibling executable makes TDataController report sibling mode;
  // OwnDirectoryGivesOneMessage has the ini without the executable and is not in sibling mode.
  home.Write("Horvent.ini", "[Connection]\nSINGLE=1\n");
  home.Write("Vantorel.exe", "");
  Database db;
  ASSERT_TRUE(db.Open(SqliteTarget((home / "tarnvale.db").string(), false, 5), nullptr));
  db.ExecuteRaw("CREATE TABLE Clocks (Clock_id INTEGER, ComPort INTEGER, TCPIP_type INTEGER, TCPIP_Address TEXT, "
                "TCPIP_Port TEXT, Remark TEXT, verNo TEXT, Clock_Model INTEGER, BaudRate INTEGER, Clock_name TEXT, "
                "Clock_type INTEGER)");
  db.ExecuteRaw("CREATE TABLE employee (Card_id TEXT, Card_SN TEXT, Emp_id TEXT)");
  db.ExecuteRaw("CREATE TABLE TimeRecords (Clock_id INTEGER, Card_id TEXT, sign_time TEXT, emp_id TEXT)");
  // Card 1234567890 maps to employee E-77, so imported records with that card get its emp_id.
  db.ExecuteRaw("INSERT INTO employee VALUES ('1234567890', '0099', 'E-77')");
  // A record dated 2030 that must survive the import.
  db.ExecuteRaw("INSERT INTO TimeRecords VALUES (1, '5', '2030-01-01 00:00:00', '')");
}

TEST(ConsoleImport, LinesIntoTheSiblingsRecordsUntilABadLine) {
  test::TempHome home;
  SiblingHome(home);
  std::vector<std::string> logged;
  {
    // The scope ends the controller before the file is opened again to check it.
    TDataController data(home.path());
    ASSERT_TRUE(data.SiblingMode());
    const ImportResult r = ImportAttendance(
        data, "99991234567890\t2015-08-15 12:30\t5\r\n00000777\t20150816083000\t12\n4444\t2015-08-17\tx\n1\t2015-08-18\t3\n",
        [&logged](LogLevel, const std::string& line) { logged.push_back(line); });
    EXPECT_EQ(r.imported, 2);
    // The error names the 1-based line and why it failed.
    EXPECT_EQ(r.error, "line 3: " + NotAnInteger("x"));
  }
  // Each imported line is logged with its stored card, followed by the error.
  EXPECT_EQ(logged, (std::vector<std::string>{"1234567890\t2015-08-15 12:30\t5", "00000777\t20150816083000\t12",
                                              "导入考勤资料: line 3: " + NotAnInteger("x")}));
  auto rs = test::OpenSqliteFile(home / "tarnvale.db")
                ->Query(Sql{"select Clock_id, Card_id, sign_time, emp_id from TimeRecords order by sign_time"});
  // Nothing is deleted afterwards: the record dated 2030 stays.
  ASSERT_EQ(rs.rows.size(), 3u);
  EXPECT_EQ(ValueAsInteger(rs.rows[0][0]), 5);
  EXPECT_EQ(ValueAsText(rs.rows[0][1]), "1234567890");
  // A time without seconds gains ":00", and the compact form 20150816083000 is spelled out the
  // same way.
  EXPECT_EQ(ValueAsText(rs.rows[0][2]), "2015-08-15 12:30:00");
  EXPECT_EQ(ValueAsText(rs.rows[0][3]), "E-77");
  EXPECT_EQ(ValueAsInteger(rs.rows[1][0]), 12);
  EXPECT_EQ(ValueAsText(rs.rows[1][1]), "00000777");
  EXPECT_EQ(ValueAsText(rs.rows[1][2]), "2015-08-16 08:30:00");
  // A card with no employee gets an empty emp_id.
  EXPECT_EQ(ValueAsText(rs.rows[1][3]), "");
  EXPECT_EQ(ValueAsText(rs.rows[2][2]), "2030-01-01 00:00:00");
}

TEST(ConsoleImport, ShortLinesStopIt) {
  test::TempHome home;
  SiblingHome(home);
  TDataController data(home.path());
  std::vector<std::string> logged;
  const ImportResult r = ImportAttendance(data, "1\t2015-08-15\n\n2\t2015-08-15\t1\n",
                                          [&logged](LogLevel, const std::string& line) { logged.push_back(line); });
  EXPECT_EQ(r.imported, 0);
  EXPECT_EQ(r.error, "line 1: fewer than three items separated by TAB");
}

TEST(ConsoleImport, OwnDirectoryGivesOneMessage) {
  test::TempHome home;
  home.Write("Horvent.ini", "[Connection]\nSINGLE=1\n");
  TDataController data(home.path());
  ASSERT_FALSE(data.SiblingMode());
  std::vector<std::string> logged;
  const ImportResult r = ImportAttendance(data, "1\t2015-08-15\t1\n2\t2015-08-15\t1\n3\t2015-08-15\t1\n",
                                          [&logged](LogLevel, const std::string& line) { logged.push_back(line); });
  EXPECT_EQ(r.imported, 0);
  // Without sibling mode nothing is imported, and one message is logged for all three lines.
  EXPECT_EQ(logged, std::vector<std::string>{kImportNeedsSibling});
}

}  // namespace
}  // namespace itarnvale
