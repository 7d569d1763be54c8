// Flash memory, firmware upgrade and photos: the device library's C functions
// against simulated terminals over real loopback sockets.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ControlChannel.h"
#include "DeviceProtocol.h"
#include "Simulator.h"
#include "support/LibraryHome.h"
#include "support/SimTerminal.h"
#include "support/TempHome.h"
#include "tarnvale.h"

using namespace itarnvale;
using itarnvale::sim::ChannelKind;
using itarnvale::sim::Simulator;
using itarnvale::sim::TerminalConfig;
namespace fn = itarnvale::sdk::fn;

namespace {

constexpr int32_t kMiB = 1024 * 1024;
// The loops below divide kSector by kBlock, so a sector is taken to be a whole number of blocks; a
// single write or read moves at most one block.
constexpr int32_t kSector = TARNVALE_FLASH_SECTOR_SIZE;
constexpr int32_t kBlock = TARNVALE_FLASH_BLOCK_SIZE;
constexpr int32_t kFlash = TARNVALE_FLASH_MEMORY_KIND;

// Builds the shared simulated terminal for this id and channel, with its flash size set in MiB (2
// unless given).
TerminalConfig Terminal(int32_t id, ChannelKind channel, int32_t flash_mib = 2) {
  TerminalConfig c = test::SimTerminal(id, channel);
  c.flash_mib = flash_mib;
  return c;
}

using test::BlockFor;

// PrivateReadMemory of flash: the status, and the bytes read on status 0.
std::pair<int32_t, std::vector<uint8_t>> ReadFlash(int32_t address, int32_t wanted) {
  // count is in and out: it holds the length asked for and returns the number of bytes delivered,
  // e.g. 100 for a kBlock read starting 100 bytes before the end.
  int32_t count = wanted;
  uint8_t* data = nullptr;
  uint8_t check = 0;
  int32_t st = PrivateReadMemory(kFlash, address, &count, &data, &check);
  if (st != 0) return {st, {}};
  std::vector<uint8_t> bytes(data, data + count);
  uint8_t sum = 0;
  // The sum wraps modulo 256 through the cast; for example, bytes 0xFF and 0x02 give 0x01.
  for (uint8_t b : bytes) sum = static_cast<uint8_t>(sum + b);
  EXPECT_EQ(check, sum) << "the check byte is the sum of the bytes";
  return {st, bytes};
}

// Act 0 writes; EraseFlash passes act 1, and act 2 is answered 12 in the arguments test.
int32_t WriteFlash(int32_t address, const std::vector<uint8_t>& bytes) {
  return PrivateWriteMemory(kFlash, address, 0, static_cast<int32_t>(bytes.size()), bytes.data());
}

// An erase must start on a sector boundary: one at kSector + kBlock is refused with 12.
int32_t EraseFlash(int32_t address) {
  std::vector<uint8_t> unused(kBlock, 0xFF);  // as the flash tools pass it
  return PrivateWriteMemory(kFlash, address, 1, kBlock, unused.data());
}

// Byte k is seed*31 + k*7 + k/256, kept to 8 bits. The k>>8 term breaks the period of 256 that k*7
// alone would have: with seed 0, p[1] is 7 and p[256] is 0x701, kept as 0x01.
std::vector<uint8_t> Pattern(int32_t seed, size_t n) {
  std::vector<uint8_t> p(n);
  for (size_t k = 0; k < n; ++k) p[k] = static_cast<uint8_t>(seed * 31 + k * 7 + (k >> 8));
  return p;
}

// Writes a whole sector block by block and reads it back block by block.
void WriteAndCheckSector(int32_t start, int32_t seed) {
  // Erase first, because a write over bytes that were not erased only clears bits.
  ASSERT_EQ(EraseFlash(start), 0) << start;
  const std::vector<uint8_t> want = Pattern(seed, kSector);
  for (int32_t k = 0; k < kSector / kBlock; ++k)
    ASSERT_EQ(WriteFlash(start + k * kBlock, std::vector<uint8_t>(want.begin() + k * kBlock,
                                                                  want.begin() + (k + 1) * kBlock)),
              0);
  std::vector<uint8_t> got;
  for (int32_t k = 0; k < kSector / kBlock; ++k) {
    auto [st, bytes] = ReadFlash(start + k * kBlock, kBlock);
    ASSERT_EQ(st, 0);
    got.insert(got.end(), bytes.begin(), bytes.end());
  }
  EXPECT_EQ(got, want) << "sector at " << start;
}

// Adds a firmware file builder to the library home fixture, which gives home_ and WriteSettings.
class FlashTest : public test::LibraryHomeTest {
 protected:
  // A firmware file: the header line, then `image` bytes.
  std::string Firmware(const std::string& name, const std::string& header, size_t image) {
    // The header ends in a newline, so the file is image + header + 1 bytes, the total the upgrade
    // test computes.
    std::string content = header + "\n";
    // The image pattern is seeded by its own size, so images of different sizes differ.
    std::vector<uint8_t> bytes = Pattern(static_cast<int32_t>(image), image);
    content.append(bytes.begin(), bytes.end());
    home_.Write(name, content);
    return (home_ / name).string();
  }
};

// ---------------------------------------------------------------------------
// Flash memory.

TEST_F(FlashTest, SectorsEraseWriteAndReadBackOverTheWholeFlash) {
  struct Case {
    int32_t mib;
    ChannelKind channel;
  } cases[] = {{2, ChannelKind::kTcp}, {4, ChannelKind::kUdp}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mib);
    // Each case gets its own simulator and connection, over TCP for 2 MiB and over UDP for 4 MiB.
    Simulator sim({Terminal(5, c.channel, c.mib)});
    ASSERT_EQ(ConnectDevice(BlockFor(sim, 0, 5)), 0);
    const int32_t size = c.mib * kMiB;
    // Never written: erased.
    auto [st, fresh] = ReadFlash(0x1000, kBlock);
    ASSERT_EQ(st, 0);
    EXPECT_EQ(fresh, std::vector<uint8_t>(kBlock, 0xFF));
    // These are the first sector, the sector ending at 2 MiB and the last sector, each seeded by
    // its own address; on the 2 MiB flash the last two are the same sector.
    for (int32_t start : {0, 2 * kMiB - kSector, size - kSector}) WriteAndCheckSector(start, start);
    // A neighbour is untouched; erasing a sector clears it to 0xFF again.
    EXPECT_EQ(ReadFlash(kSector, kBlock).second, std::vector<uint8_t>(kBlock, 0xFF));
    // Sector 0 held the pattern, so its last block reading all 0xFF shows the erase covered the
    // whole sector.
    ASSERT_EQ(EraseFlash(0), 0);
    EXPECT_EQ(ReadFlash(kSector - kBlock, kBlock).second, std::vector<uint8_t>(kBlock, 0xFF));
    // The last bytes: a read asking past the end gets what there is.
    auto [tail_st, tail] = ReadFlash(size - 100, kBlock);
    ASSERT_EQ(tail_st, 0);
    EXPECT_EQ(tail.size(), 100u);
    // More than a block is cut to a block.
    EXPECT_EQ(ReadFlash(0, 2 * kBlock).second.size(), static_cast<size_t>(kBlock));
  }
}

TEST_F(FlashTest, AddressesAndArgumentsOutsideTheFlashAnswer12) {
  Simulator sim({Terminal(5, ChannelKind::kTcp, 2), Terminal(6, ChannelKind::kTcp, 4)});
  const std::vector<uint8_t> block(kBlock, 0x12);
  struct Case {
    const char* what;
    int32_t id;
    size_t terminal;
    std::function<int32_t()> call;
    int32_t want;
  } cases[] = {
      {"read at the end", 5, 0, [] { return ReadFlash(2 * kMiB, 16).first; }, 12},
      {"read past 2 MiB on 4 MiB", 6, 1, [] { return ReadFlash(2 * kMiB, 16).first; }, 0},
      {"read at a negative address", 5, 0, [] { return ReadFlash(-1, 16).first; }, 12},
      {"read of nothing", 5, 0, [] { return ReadFlash(0, 0).first; }, 12},
      {"erase at the end", 5, 0, [] { return EraseFlash(2 * kMiB); }, 12},
      {"erase at the end of 4 MiB", 6, 1, [] { return EraseFlash(4 * kMiB); }, 12},
      {"erase inside a sector", 5, 0, [] { return EraseFlash(kSector + kBlock); }, 12},
      {"write across the end", 5, 0, [&] { return WriteFlash(2 * kMiB - 128, block); }, 12},
      {"write above a block", 5, 0,
       [] { return WriteFlash(0, std::vector<uint8_t>(kBlock + 1, 0)); }, 12},
      {"unknown act", 5, 0,
       [&] { return PrivateWriteMemory(kFlash, 0, 2, kBlock, block.data()); }, 12},
      {"another memory kind", 5, 0,
       [&] { return PrivateWriteMemory(3, 0, 0, kBlock, block.data()); }, 11},
      {"read of another memory kind", 5, 0,
       [] {
         int32_t n = 4;
         uint8_t* p = nullptr;
         uint8_t check = 0;
         return PrivateReadMemory(3, 0, &n, &p, &check);
       },
       11},
  };
  // Both terminals share one simulator; each case connects to the one it names before calling.
  for (const Case& c : cases) {
    ASSERT_EQ(ConnectDevice(BlockFor(sim, c.terminal, c.id)), 0) << c.what;
    EXPECT_EQ(c.call(), c.want) << c.what;
  }
}

// A write ANDs into what is stored: 0x5A & 0xA5 is 0x00, and 0xF0 & 0x3C is 0x30.
TEST_F(FlashTest, AWriteOverBytesNotErasedOnlyClearsBits) {
  Simulator sim({Terminal(5, ChannelKind::kTcp)});
  ASSERT_EQ(ConnectDevice(BlockFor(sim, 0, 5)), 0);
  ASSERT_EQ(EraseFlash(0x3000), 0);
  ASSERT_EQ(WriteFlash(0x3000, std::vector<uint8_t>(kBlock, 0x5A)), 0);
  // 0x5A then 0xA5 without an erase between: every bit cleared.
  ASSERT_EQ(WriteFlash(0x3000, std::vector<uint8_t>(kBlock, 0xA5)), 0);
  EXPECT_EQ(ReadFlash(0x3000, kBlock).second, std::vector<uint8_t>(kBlock, 0x00));
  ASSERT_EQ(WriteFlash(0x3100, std::vector<uint8_t>(kBlock, 0xF0)), 0);
  ASSERT_EQ(WriteFlash(0x3100, std::vector<uint8_t>(kBlock, 0x3C)), 0);
  EXPECT_EQ(ReadFlash(0x3100, kBlock).second, std::vector<uint8_t>(kBlock, 0x30));
  // After an erase the same write reads back as written.
  ASSERT_EQ(EraseFlash(0x3000), 0);
  ASSERT_EQ(WriteFlash(0x3000, std::vector<uint8_t>(kBlock, 0xA5)), 0);
  EXPECT_EQ(ReadFlash(0x3000, kBlock).second, std::vector<uint8_t>(kBlock, 0xA5));
}

TEST_F(FlashTest, InjectedEraseAndWriteFailuresAnswer25And26AndChangeNothing) {
  Simulator sim({Terminal(5, ChannelKind::kUdp)});
  // A control channel on an ephemeral loopback port takes text commands that inject faults into
  // terminal 5.
  sim::ControlChannel control(sim, "127.0.0.1:0");
  ASSERT_EQ(ConnectDevice(BlockFor(sim, 0, 5)), 0);
  ASSERT_EQ(EraseFlash(0), 0);
  ASSERT_EQ(WriteFlash(0, std::vector<uint8_t>(kBlock, 0x11)), 0);

  // One erase failure is armed: the erase answers 25 and the block keeps its 0x11 bytes.
  ASSERT_EQ(control.Execute("fault 5 flash-erase 1"), "ok");
  EXPECT_EQ(EraseFlash(0), 25);
  EXPECT_EQ(ReadFlash(0, kBlock).second, std::vector<uint8_t>(kBlock, 0x11)) << "not erased";
  EXPECT_EQ(EraseFlash(0), 0) << "one failure only";

  // Two write failures, both answered 26. The block still reads 0xFF from the erase that succeeded
  // above, so nothing was written.
  ASSERT_EQ(control.Execute("fault 5 flash-write 2"), "ok");
  EXPECT_EQ(WriteFlash(0, std::vector<uint8_t>(kBlock, 0x22)), 26);
  EXPECT_EQ(WriteFlash(0, std::vector<uint8_t>(kBlock, 0x22)), 26);
  EXPECT_EQ(ReadFlash(0, kBlock).second, std::vector<uint8_t>(kBlock, 0xFF)) << "not written";
  EXPECT_EQ(WriteFlash(0, std::vector<uint8_t>(kBlock, 0x22)), 0);

  // Failures are armed directly on the simulator here, and "fault 5 clear" must remove them, since
  // the next erase and write succeed.
  sim.FailFlashErases(0, 5);
  sim.FailFlashWrites(0, 5);
  ASSERT_EQ(control.Execute("fault 5 clear"), "ok");
  EXPECT_EQ(EraseFlash(0), 0);
  EXPECT_EQ(WriteFlash(0, std::vector<uint8_t>(kBlock, 0x33)), 0);
  // A count that is not a number is refused, and the reply text names it.
  EXPECT_EQ(control.Execute("fault 5 flash-write x"), "error bad number: x");
}

TEST_F(FlashTest, FlashFirmwareAndPhotosSurviveARestartWithState) {
  const std::string state = (home_ / "sim.state").string();
  TerminalConfig c = Terminal(5, ChannelKind::kTcp, 4);
  c.photos = 2;
  const std::vector<uint8_t> high = Pattern(9, kBlock);
  const std::string fw = Firmware("fw.dwn", "TARNVALE-FW version=7.25", 3000);
  {
    // Both simulators use one state file. The inner one is destroyed at the closing brace, so the
    // second construction works as a restart.
    Simulator sim({c}, state);
    // UpgradeProgram connects to the terminal and leaves that connection current, so the flash
    // calls after it need no ConnectDevice.
    ASSERT_EQ(UpgradeProgram(BlockFor(sim, 0, 5), fw.c_str(), nullptr), 0);
    ASSERT_EQ(EraseFlash(3 * kMiB), 0);
    ASSERT_EQ(WriteFlash(3 * kMiB + kBlock, high), 0);
    // Two bytes are written at 0 with no erase. Fresh flash is 0xFF, so they land as given, and
    // the third byte reads back as 0xFF.
    ASSERT_EQ(WriteFlash(0, {0x00, 0x01}), 0);
    // There are 2 generated photos plus this one, so the restored store must report 3.
    ASSERT_GT(sim.AddPhoto(0, {1, 2, 3}), 0);
    CloseDevice();
  }
  c.photos = 5;  // the state holds the photos: no new ones are made
  Simulator sim({c}, state);
  // The version comes from the installed firmware's header, not from the config, which names none.
  EXPECT_DOUBLE_EQ(sim.Version(0), 7.25);
  ASSERT_EQ(ConnectDevice(BlockFor(sim, 0, 5)), 0);
  EXPECT_EQ(ReadFlash(3 * kMiB + kBlock, kBlock).second, high);
  EXPECT_EQ(ReadFlash(3 * kMiB, kBlock).second, std::vector<uint8_t>(kBlock, 0xFF));
  EXPECT_EQ(ReadFlash(0, 3).second, (std::vector<uint8_t>{0x00, 0x01, 0xFF}));
  int32_t max = 0, stored = 0, last = 0, type = 0;
  ASSERT_EQ(ReadPhotoStorageInfo(GetDevHandle(), &max, &stored, &last, &type), 0);
  EXPECT_EQ(stored, 3);
  uint32_t size = 0;
  ASSERT_EQ(ReadPhotoInfo(GetDevHandle(), 3, &size), 0);
  EXPECT_EQ(size, 3u);
}

// ---------------------------------------------------------------------------
// Firmware upgrade.

std::vector<std::pair<int32_t, int32_t>> g_progress;
int32_t g_stop_after = -1;  // calls after which the callback answers 0; -1: never
// Holds the status of ReadDeviceTime from the latest callback; -1 means the callback never ran.
int32_t g_time_status = -1;
Simulator* g_lose_next_reply = nullptr;  // set: the reply after the first piece is lost

// The progress callback records each (total, done) pair, calls the library from inside, and on its
// first call arranges for the next reply to be lost.
int32_t Record(int32_t total, int32_t done) {
  g_progress.emplace_back(total, done);
  // The callback runs with nothing held; its calls use this thread's connection.
  double t = 0;
  g_time_status = ReadDeviceTime(GetDevHandle(), &t);
  // This happens only on the first call, so exactly one retry is expected, the retried count of 1
  // in the UDP case.
  if (g_lose_next_reply != nullptr && g_progress.size() == 1) g_lose_next_reply->DropReplies(0, 1);
  // It returns 1 to go on and 0 to stop. With g_stop_after 2, the first call returns 1 and the
  // second returns 0, because size 2 is not below 2.
  return g_stop_after < 0 || static_cast<int32_t>(g_progress.size()) < g_stop_after ? 1 : 0;
}

TEST_F(FlashTest, UpgradeSendsTheFileReportsProgressAndTheNewVersionHolds) {
  for (ChannelKind channel : {ChannelKind::kTcp, ChannelKind::kUdp}) {
    SCOPED_TRACE(channel == ChannelKind::kTcp ? "tcp" : "udp");
    WriteSettings("Timeout=300\n");
    TerminalConfig c = Terminal(5, channel);
    c.model = 77;
    c.version = 1.5;
    Simulator sim({c});
    const std::string fw = Firmware("fw.dwn", "TARNVALE-FW version=3.14 model=77", 5000);
    // The header is 34 bytes with its newline, so total is 5034.
    const auto total = static_cast<int32_t>(5000 + std::string("TARNVALE-FW version=3.14 model=77\n").size());
    // The pieces are total divided by the text size, rounded up; the callback runs once per piece.
    const uint64_t pieces = (total + TARNVALE_TEXT_SIZE - 1) / TARNVALE_TEXT_SIZE;
    const TConnParamRec b = BlockFor(sim, 0, 5);
    g_progress.clear();
    g_stop_after = -1;
    g_time_status = -1;
    // Over UDP the second piece's reply is lost: the retry is answered, the
    // piece not applied twice.
    g_lose_next_reply = channel == ChannelKind::kUdp ? &sim : nullptr;
    const int32_t st = UpgradeProgram(b, fw.c_str(), Record);
    g_lose_next_reply = nullptr;
    ASSERT_EQ(st, 0);
    ASSERT_EQ(g_progress.size(), pieces);
    int32_t before = 0;
    // done must rise on every call, and the last call reports the whole total.
    for (auto [t, done] : g_progress) {
      EXPECT_EQ(t, total);
      EXPECT_GT(done, before);
      before = done;
    }
    EXPECT_EQ(g_progress.back().second, total);
    EXPECT_EQ(g_time_status, 0) << "the callback called the library";
    // Executed counts pieces applied, and Received counts frames that arrived; the lost reply adds
    // one received frame over UDP without a second apply.
    EXPECT_EQ(sim.Executed(0, fn::kUpgradeData), pieces);
    const uint64_t retried = channel == ChannelKind::kUdp ? 1 : 0;
    EXPECT_EQ(sim.Received(0, fn::kUpgradeData), pieces + retried);
    // The terminal reports the new version, and stays the current connection.
    int32_t model = 0, flash = 0;
    double version = 0;
    char text[TARNVALE_TEXT_SIZE];
    ASSERT_EQ(NewGetClockModel(&model, &version, &flash, text), 0);
    EXPECT_EQ(model, 77);
    EXPECT_DOUBLE_EQ(version, 3.14);
    EXPECT_STREQ(text, "TARNVALE-77 V3.14");
    if (channel == ChannelKind::kUdp) {
      // The search goes to the terminal's own UDP port; the first 8 bytes of the first entry are
      // read as a double version.
      WriteSettings("Timeout=300\nSearchAddress=127.0.0.1:" + std::to_string(sim.Port(0)) + "\n");
      std::vector<uint8_t> entries(TARNVALE_SEARCH_BUFFER_SIZE);
      ASSERT_EQ(SearchDev(entries.data(), 10, 1, 1), 1);
      double found = 0;
      std::memcpy(&found, entries.data(), sizeof found);
      EXPECT_DOUBLE_EQ(found, 3.14);
    }
    CloseDevice();
  }
}

TEST_F(FlashTest, UpgradeStoppedByItsCallbackKeepsTheOldFirmware) {
  TerminalConfig c = Terminal(5, ChannelKind::kTcp);
  c.version = 1.5;
  Simulator sim({c});
  const std::string fw = Firmware("fw.dwn", "TARNVALE-FW version=9", 4000);
  g_progress.clear();
  g_stop_after = 2;
  // When the callback stops the upgrade the result is 13. Two pieces were applied, and an
  // UpgradeEnd was still sent so the terminal drops the partial image.
  EXPECT_EQ(UpgradeProgram(BlockFor(sim, 0, 5), fw.c_str(), Record), 13);
  g_stop_after = -1;
  EXPECT_EQ(g_progress.size(), 2u);
  EXPECT_EQ(sim.Executed(0, fn::kUpgradeData), 2u);
  EXPECT_EQ(sim.Executed(0, fn::kUpgradeEnd), 1u) << "the terminal was told to drop the image";
  EXPECT_DOUBLE_EQ(sim.Version(0), 1.5);
  double t = 0;
  EXPECT_EQ(ReadDeviceTime(GetDevHandle(), &t), 0) << "the connection is usable";
  // A later run installs it.
  EXPECT_EQ(UpgradeProgram(BlockFor(sim, 0, 5), fw.c_str(), nullptr), 0);
  EXPECT_DOUBLE_EQ(sim.Version(0), 9);
}

// What the progress callback does on its first call: the library's calls it
// makes use the upgrading thread's own connection; another thread's do not.
enum class InCallback { kOtherThreadConnects, kConnectSame, kConnectNewSame, kConnectOther, kClose };
InCallback g_in_callback = InCallback::kConnectSame;
TConnParamRec g_same, g_other;  // the upgraded terminal's block, another terminal's
int32_t g_in_callback_status = -1;
int g_callbacks = 0;

// It acts only on the first callback and always returns 1, so only the action itself can end the
// upgrade.
int32_t ActOnce(int32_t, int32_t) {
  if (++g_callbacks != 1) return 1;
  switch (g_in_callback) {
    case InCallback::kOtherThreadConnects:
      // Another thread opens its own channel to the same terminal and then
      // to another one, and closes: the upgrade's connection is not its.
      std::jthread([] {
        g_in_callback_status = ConnectNewDevice(g_same);
        if (g_in_callback_status == 0) g_in_callback_status = ConnectDevice(g_other);
        CloseDevice();
      }).join();
      break;
    case InCallback::kConnectSame: g_in_callback_status = ConnectDevice(g_same); break;
    case InCallback::kConnectNewSame: g_in_callback_status = ConnectNewDevice(g_same); break;
    case InCallback::kConnectOther: g_in_callback_status = ConnectDevice(g_other); break;
    case InCallback::kClose: g_in_callback_status = CloseDevice(); break;
  }
  return 1;
}

// Connects and CloseDevice made from inside the callback act on the
// upgrading thread's connection: replacing or closing it ends the upgrade
// with 6 (the terminal keeps its old firmware and is never told to install);
// a ConnectDevice that reuses it, or any connect on another thread, lets
// the upgrade finish.
TEST_F(FlashTest, ConnectsFromInsideTheCallbackAndOnOtherThreads) {
  struct Case {
    const char* what;
    InCallback act;
    int32_t want;
    int32_t current_id;  // the thread's current block afterwards (0: none)
  } cases[] = {
      {"another thread connects to both terminals", InCallback::kOtherThreadConnects, 0, 5},
      {"ConnectDevice for the same terminal reuses", InCallback::kConnectSame, 0, 5},
      {"ConnectNewDevice for the same terminal", InCallback::kConnectNewSame, 6, 5},
      {"ConnectDevice for another terminal", InCallback::kConnectOther, 6, 6},
      {"CloseDevice", InCallback::kClose, 6, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TerminalConfig t5 = Terminal(5, ChannelKind::kTcp);
    t5.version = 1.5;
    Simulator sim({t5, Terminal(6, ChannelKind::kTcp)});
    const std::string fw = Firmware("fw.dwn", "TARNVALE-FW version=2.5", 3000);
    g_same = BlockFor(sim, 0, 5);
    g_other = BlockFor(sim, 1, 6);
    g_in_callback = c.act;
    g_in_callback_status = -1;
    g_callbacks = 0;
    // A finished upgrade has 3 callbacks for this 3024-byte file; a failed one stops after the
    // first.
    EXPECT_EQ(UpgradeProgram(g_same, fw.c_str(), ActOnce), c.want);
    EXPECT_EQ(g_in_callback_status, 0);
    EXPECT_EQ(g_callbacks, c.want == 0 ? 3 : 1);
    EXPECT_DOUBLE_EQ(sim.Version(0), c.want == 0 ? 2.5 : 1.5);
    EXPECT_EQ(sim.Executed(0, fn::kUpgradeEnd), c.want == 0 ? 1u : 0u);
    TConnParamRec cp;
    // The block is filled with 0xEE so the test can see which fields GetDeviceCP wrote.
    std::memset(&cp, 0xEE, sizeof cp);
    // GetDeviceCP answers 6 when the thread has no current connection, and 0 otherwise.
    EXPECT_EQ(GetDeviceCP(&cp), c.current_id == 0 ? 6 : 0);
    EXPECT_EQ(cp.Dev_ID, c.current_id);
    EXPECT_EQ(GetDevHandle() != 0, c.current_id != 0);
    CloseDevice();
  }
}

TEST_F(FlashTest, FilesThatAreNoFirmwareForTheTerminalChangeNothing) {
  TerminalConfig c = Terminal(5, ChannelKind::kTcp);
  c.model = 3;
  c.version = 1.5;
  Simulator sim({c});
  home_.Write("empty.dwn", "");
  home_.Write("plain.dwn", "just some bytes\nmore");
  std::filesystem::create_directory(home_ / "folder.dwn");
  struct Case {
    std::string path;
    int32_t want;
    bool traffic;  // whether the terminal was asked at all
  } cases[] = {
      {(home_ / "missing.dwn").string(), 23, false},
      {(home_ / "empty.dwn").string(), 15, false},
      {(home_ / "plain.dwn").string(), 15, false},
      {(home_ / "folder.dwn").string(), 15, false},
      {Firmware("bad.dwn", "TARNVALE-FW version=abc", 100), 15, true},
      {Firmware("other.dwn", "TARNVALE-FW version=2 model=4", 100), 22, true},
      {Firmware("huge.dwn", "TARNVALE-FW version=2", 2 * kMiB), 15, true},  // above the flash
  };
  for (const Case& k : cases) {
    // The count of UpgradeBegin frames is taken before each case, so traffic shows whether this
    // case's file reached the terminal.
    const uint64_t begins = sim.Received(0, fn::kUpgradeBegin);
    EXPECT_EQ(UpgradeProgram(BlockFor(sim, 0, 5), k.path.c_str(), nullptr), k.want) << k.path;
    EXPECT_EQ(sim.Received(0, fn::kUpgradeBegin) > begins, k.traffic) << k.path;
    EXPECT_DOUBLE_EQ(sim.Version(0), 1.5) << k.path;
  }
  // A null path is answered 12.
  EXPECT_EQ(UpgradeProgram(BlockFor(sim, 0, 5), nullptr, nullptr), 12);
}

// The wire pieces by hand over TCP: a damaged image is not installed.
TEST_F(FlashTest, TerminalRefusesAnImageThatFailsItsCheckOrComesOutOfOrder) {
  TerminalConfig c = Terminal(5, ChannelKind::kTcp);
  c.version = 1.5;
  Simulator sim({c});
  // A raw TCP socket goes to the terminal's port, so the upgrade frames can be sent one by one
  // without the library.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(sim.Port(0));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  sdk::FrameReader reader;
  uint32_t sequence = 0;
  // Each call encodes one request with a rising sequence for device 5 and reads until FrameReader
  // yields a whole frame. It returns the reply status, or -1 when the socket closes or fails.
  auto call = [&](const char* name, sdk::Values in) {
    const sdk::FunctionSpec& f = sdk::Row(name);
    auto bytes = sdk::EncodeFrame({.sequence = ++sequence, .device = 5, .function = f.code,
                                   .payload = sdk::EncodeArgs(f, sdk::Direction::kRequest, in)});
    EXPECT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    std::optional<sdk::Frame> reply;
    while (!reply) {
      uint8_t buf[256];
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) return -1;
      reader.Feed(ConstBytes(buf, static_cast<size_t>(n)));
      reply = reader.Next();
    }
    return static_cast<int>(reply->status);
  };
  std::string text = "TARNVALE-FW version=4.5\nimage";
  std::vector<uint8_t> image(text.begin(), text.end());
  const auto size = static_cast<int64_t>(image.size());
  // The check covers the whole image, header included, and is given with its size in UpgradeBegin.
  const auto check = static_cast<int32_t>(sdk::FrameCheck(image));
  using sdk::Value;
  // Data or End with no Begin before them is refused with 17.
  EXPECT_EQ(call("UpgradeData", {Value{.i = 0}, Value{.i = size}, Value{.bytes = image}}), 17)
      << "no begin";
  EXPECT_EQ(call("UpgradeEnd", {Value{.i = 1}}), 17);
  // A wrong check.
  EXPECT_EQ(call("UpgradeBegin", {Value{.i = size}, Value{.i = check ^ 1}}), 0);
  EXPECT_EQ(call("UpgradeData", {Value{.i = 0}, Value{.i = size}, Value{.bytes = image}}), 0);
  EXPECT_EQ(call("UpgradeEnd", {Value{.i = 1}}), 18);
  EXPECT_DOUBLE_EQ(sim.Version(0), 1.5);
  // A gap, then an image short of its size.
  EXPECT_EQ(call("UpgradeBegin", {Value{.i = size}, Value{.i = check}}), 0);
  std::vector<uint8_t> tail(image.begin() + 4, image.end());
  // A first piece at offset 4 leaves a gap, so the data is refused with 14 and End finds the image
  // short, giving 18.
  EXPECT_EQ(call("UpgradeData", {Value{.i = 4}, Value{.i = size - 4}, Value{.bytes = tail}}), 14);
  EXPECT_EQ(call("UpgradeEnd", {Value{.i = 1}}), 18);
  // In order and whole, a piece sent twice included: installed.
  EXPECT_EQ(call("UpgradeBegin", {Value{.i = size}, Value{.i = check}}), 0);
  std::vector<uint8_t> head(image.begin(), image.begin() + 4);
  EXPECT_EQ(call("UpgradeData", {Value{.i = 0}, Value{.i = 4}, Value{.bytes = head}}), 0);
  // The same piece at offset 0 a second time is accepted and does not shift what follows, so the
  // image is still whole at End.
  EXPECT_EQ(call("UpgradeData", {Value{.i = 0}, Value{.i = 4}, Value{.bytes = head}}), 0);
  EXPECT_EQ(call("UpgradeData", {Value{.i = 4}, Value{.i = size - 4}, Value{.bytes = tail}}), 0);
  EXPECT_EQ(call("UpgradeEnd", {Value{.i = 1}}), 0);
  ::close(fd);
  EXPECT_DOUBLE_EQ(sim.Version(0), 4.5);
}

// ---------------------------------------------------------------------------
// Photos.

TEST_F(FlashTest, PhotosReadBackInChunksEqualTheStoredBytes) {
  // The terminal starts with 3 generated photos, so the photo added over the control channel
  // becomes number 4.
  TerminalConfig c = Terminal(5, ChannelKind::kUdp);
  c.photos = 3;
  Simulator sim({c});
  sim::ControlChannel control(sim, "127.0.0.1:0");
  // 2100 bytes with a NUL at 1000, so a copy that stopped at a zero byte would come back short.
  std::string added(2100, 'p');
  added[1000] = '\0';
  home_.Write("added.jpg", added);
  ASSERT_EQ(control.Execute("photo 5 add " + (home_ / "added.jpg").string()), "ok photo=4");
  // Adding a file that does not exist gives a reply starting "error ".
  EXPECT_EQ(control.Execute("photo 5 add " + (home_ / "none.jpg").string()).rfind("error ", 0), 0u);

  ASSERT_EQ(ConnectDevice(BlockFor(sim, 0, 5)), 0);
  const uint32_t h = GetDevHandle();
  ASSERT_EQ(SetPhotoType(h, 2), 0);
  int32_t max = 0, stored = 0, last = 0, type = 0;
  ASSERT_EQ(ReadPhotoStorageInfo(h, &max, &stored, &last, &type), 0);
  EXPECT_EQ(max, sim::PhotoStore::kCapacity);
  EXPECT_EQ(stored, 4);
  EXPECT_EQ(last, 4);
  EXPECT_EQ(type, 2);
  int32_t read_type = 0;
  ASSERT_EQ(ReadPhotoType(h, &read_type), 0);
  EXPECT_EQ(read_type, 2);

  for (int32_t number : {1, 2, 4}) {
    SCOPED_TRACE(number);
    const std::vector<uint8_t> want =
        number == 4 ? std::vector<uint8_t>(added.begin(), added.end())
                    : sim::PhotoStore::Generated(number);
    uint32_t size = 0;
    ASSERT_EQ(ReadPhotoInfo(h, number, &size), 0);
    ASSERT_EQ(size, want.size());
    std::vector<uint8_t> got;
    while (got.size() < size) {
      // Chunks of at most 512 bytes: the 2100-byte photo takes 4 full chunks and then 52 bytes.
      const auto count = static_cast<int32_t>(std::min<size_t>(512, size - got.size()));
      // The buffer starts as 0xEE, so the zero expected right after count bytes must have been
      // written by ReadPhotoData.
      std::vector<uint8_t> chunk(TARNVALE_PHOTO_CHUNK_SIZE, 0xEE);
      ASSERT_EQ(ReadPhotoData(h, number, static_cast<int32_t>(got.size()), count, chunk.data()), 0);
      EXPECT_EQ(chunk[static_cast<size_t>(count)], 0) << "the chunk after the photo bytes";
      got.insert(got.end(), chunk.begin(), chunk.begin() + count);
    }
    EXPECT_EQ(got, want);
  }
  EXPECT_EQ(sim::PhotoStore::Generated(1).front(), 0xFF);
  EXPECT_NE(sim::PhotoStore::Generated(1), sim::PhotoStore::Generated(2));

  std::vector<uint8_t> chunk(TARNVALE_PHOTO_CHUNK_SIZE);
  uint32_t size = 0;
  struct Case {
    const char* what;
    int32_t got;
  } refused[] = {
      {"photo 0", ReadPhotoInfo(h, 0, &size)},
      {"photo 5", ReadPhotoInfo(h, 5, &size)},
      {"data of photo 5", ReadPhotoData(h, 5, 0, 16, chunk.data())},
      {"above 512 bytes", ReadPhotoData(h, 1, 0, 513, chunk.data())},
      {"offset at the end", ReadPhotoData(h, 4, 2100, 16, chunk.data())},
      {"negative offset", ReadPhotoData(h, 1, -1, 16, chunk.data())},
  };
  for (const Case& r : refused) EXPECT_EQ(r.got, 12) << r.what;
}

// RAM (kind 1) and EEPROM (kind 2) written through the library are kept in
// the state file: after a restart the bytes read back, erased bytes as 0xFF.
TEST_F(FlashTest, RamAndEepromSurviveARestartWithState) {
  const std::string state = (home_ / "sim.state").string();
  TerminalConfig c = Terminal(5, ChannelKind::kTcp, 2);
  // Kind 1 is RAM and kind 2 is EEPROM; each write goes through the library with act 0.
  const struct {
    int32_t kind, address;
    std::vector<uint8_t> bytes;
  } writes[] = {
      {1, 0, {0x00, 0x11, 0xFF, 0x22}},  // an 0xFF inside splits the run
      {1, 65534, {0xAB, 0xCD}},          // the last two bytes of the RAM
      {2, 300, {0x5A}},
  };
  {
    Simulator sim({c}, state);
    ASSERT_EQ(ConnectDevice(BlockFor(sim, 0, 5)), 0);
    for (const auto& w : writes)
      ASSERT_EQ(PrivateWriteMemory(w.kind, w.address, 0, static_cast<int32_t>(w.bytes.size()), w.bytes.data()), 0);
    CloseDevice();
  }
  Simulator sim({c}, state);
  ASSERT_EQ(ConnectDevice(BlockFor(sim, 0, 5)), 0);
  for (const auto& w : writes) {
    // One more EEPROM byte is asked for than was written, and it must read back as 0xFF.
    int32_t count = static_cast<int32_t>(w.bytes.size()) + (w.kind == 2 ? 1 : 0);
    uint8_t* data = nullptr;
    uint8_t sum = 0;
    ASSERT_EQ(PrivateReadMemory(w.kind, w.address, &count, &data, &sum), 0);
    std::vector<uint8_t> want = w.bytes;
    if (w.kind == 2) want.push_back(0xFF);
    ASSERT_EQ(count, static_cast<int32_t>(want.size()));
    EXPECT_EQ(std::vector<uint8_t>(data, data + count), want) << "kind " << w.kind << " at " << w.address;
  }
  // The whole RAM is 65536 bytes. Six were written, and one of them is 0xFF, so 65536 - 5 bytes
  // hold 0xFF.
  std::vector<uint8_t> ram = sim.Memory(0, 1);
  EXPECT_EQ(std::count(ram.begin(), ram.end(), 0xFF), 65536 - 5) << "everything else erased";
  CloseDevice();
}

}  // namespace
