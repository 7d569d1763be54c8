// The terminal settings through the device library's C functions, against
// simulated terminals over loopback sockets and pseudo-terminals: what each
// Set keeps comes back from its Read, the values kept twice agree, and the
// settings that act (doors, network address, line speed, fonts, resetting)
// do what a terminal does.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "DeviceProtocol.h"
#include "Simulator.h"
#include "support/LibraryHome.h"
#include "support/LoopbackPort.h"
#include "support/SimTerminal.h"
#include "tarnvale.h"

using namespace itarnvale;
using itarnvale::sim::ChannelKind;
using itarnvale::sim::Simulator;
using itarnvale::sim::TerminalConfig;
using itarnvale::test::Block;
using itarnvale::test::BlockFor;
using itarnvale::test::SimTerminal;
namespace fn = itarnvale::sdk::fn;

namespace {

class SettingsTest : public test::LibraryHomeTest {
 protected:
  // Joins a name onto home_, so PtyPath("tty5") gives home_/tty5 as a string; the same path goes
  // to both the simulator and System.ini.
  std::string PtyPath(const std::string& name) const { return (home_ / name).string(); }
};

// A caller's buffer of `size` bytes followed by a guard region the library
// must leave alone; filled with 0xEE so that what the library wrote shows.
class Buffer {
 public:
  // Only writes that land within these 64 bytes past the field are caught by GuardIntact.
  static constexpr size_t kGuard = 64;
  // 0xEE is neither NUL nor plain text, so a byte the library never wrote stands apart from both
  // its text and its zero padding.
  static constexpr uint8_t kFill = 0xEE;
  // All size + kGuard bytes start as kFill: Buffer(32) holds 96 bytes of 0xEE, and the library is
  // given the first 32.
  explicit Buffer(size_t size) : size_(size), bytes_(size + kGuard, kFill) {}
  // The pointer stays valid for the Buffer's life, because bytes_ is never resized after
  // construction.
  char* text() { return reinterpret_cast<char*>(bytes_.data()); }
  uint8_t* data() { return bytes_.data(); }
  // Looks for the terminator only within the field. If the library wrote no NUL in the first size_
  // bytes, the whole field comes back, fill bytes included, so a missing terminator shows as
  // trailing 0xEE rather than a read into the guard.
  std::string str() const {
    return std::string(bytes_.begin(), std::find(bytes_.begin(), bytes_.begin() + size_, 0));
  }
  // A raw copy of the first n bytes, NULs included, for binary blocks that str() would cut at
  // their first zero.
  std::vector<uint8_t> bytes(size_t n) const { return {bytes_.begin(), bytes_.begin() + n}; }
  // True only while every byte after the field still holds kFill.
  bool GuardIntact() const {
    return std::all_of(bytes_.begin() + size_, bytes_.end(), [](uint8_t b) { return b == kFill; });
  }
  // The field holds its text, then zeros to its end.
  bool ZeroPadded() const {
    // In a 32-byte field, "net" followed by 29 zeros passes. "net", one NUL and then fill bytes
    // fails, and so does a field with no NUL at all.
    auto nul = std::find(bytes_.begin(), bytes_.begin() + size_, 0);
    return nul != bytes_.begin() + size_ &&
           std::all_of(nul, bytes_.begin() + size_, [](uint8_t b) { return b == 0; });
  }

 private:
  // The length the library is told the field has; bytes_ is kGuard longer.
  size_t size_;
  std::vector<uint8_t> bytes_;
};

// Values joined with '|', for comparing a Read's outputs in one line.
template <typename... T>
std::string Vals(const T&... v) {
  // Each value is streamed and then followed by '|', so Vals(11, "CARD", true) gives "11|CARD|1|".
  // A bool prints as 1 or 0, and a double in the stream's default format, so 3.25 prints "3.25"
  // and 4.0 prints "4", the same as the int 4.
  std::ostringstream out;
  ((out << v << '|'), ...);
  return out.str();
}

std::string HexOf(const std::vector<uint8_t>& b) {
  std::string out;
  char two[3];
  for (uint8_t x : b) {
    std::snprintf(two, sizeof two, "%02x", x);
    out += two;
  }
  return out;
}

// Views the char16_t units of a u"" literal, terminating zero included, as the uint16_t units that
// the library's UTF-16 parameters take.
const uint16_t* Wide(const char16_t* text) { return reinterpret_cast<const uint16_t*>(text); }

// Byte i is seed + 7*i modulo 256. Since 7 and 256 share no factor, the first 256 bytes all differ
// and byte 256 repeats byte 0. Pattern(300, 3) starts 3, 10, 17, so a copy that is shifted or cut
// short fails the comparison.
std::vector<uint8_t> Pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 7);
  return v;
}

// Every Set/Read pair of the settings with behaviour of their own, and the
// pairs whose values the terminal checks: each argument a value of its own,
// read back through the library from the simulated terminal.
TEST_F(SettingsTest, SettingsComeBackFromTheirReads) {
  // A simulator with one terminal, numbered 5, reached over TCP. Every case below runs against
  // this one terminal.
  Simulator sim({SimTerminal(5, ChannelKind::kTcp)});
  // The last argument is the communication type; the cases elsewhere in this file pair 1 with TCP
  // and 2 with UDP.
  ASSERT_EQ(ConnectDevice(BlockFor(sim, 0, 5, 1)), 0);
  // The functions that take a handle get this one. The functions without a handle argument act on
  // the connection ConnectDevice just opened.
  const uint32_t h = GetDevHandle();
  // Each block gets its own seed, so a Read that answers with another setting's bytes fails. setup
  // is exactly one display block long, and its comparison needs TARNVALE_DISPLAY_BLOCK_SIZE to be
  // 1024.
  const std::vector<uint8_t> logo = Pattern(300, 3), setup = Pattern(1024, 5),
                             backlight = Pattern(TARNVALE_BACKLIGHT_TABLE_SIZE, 9);
  // set writes the value. read fills got with the Read's outputs as one Vals line and returns the
  // Read's status. want is the expected line.
  struct Case {
    const char* what;
    std::function<int32_t()> set;
    std::function<int32_t(std::string&)> read;
    std::string want;
  };
  // The cases run in order against one terminal, so later state builds on earlier state.
  // "language, changed" follows "language", and the extended upload server overwrites the plain
  // one before the named checks at the end.
  const Case cases[] = {
      {"manager card 1", [] { return NewSetManagerCard(1, 11, "CARD-0001", "pw-1"); },
       [](std::string& got) {
         // Outputs start at -1, so an output the Read never writes shows as -1 rather than as a
         // plausible zero.
         int32_t control = -1;
         Buffer card(TARNVALE_TEXT_SIZE);
         int32_t st = NewReadManagerCard(1, &control, card.text());
         // This case also checks the guard after the TARNVALE_TEXT_SIZE card field.
         got = Vals(control, card.str(), card.GuardIntact());
         return st;
       },
       Vals(11, "CARD-0001", true)},
      {"manager card 4", [] { return NewSetManagerCard(4, 44, "CARD-0004", "pw-4"); },
       [](std::string& got) {
         int32_t control = -1;
         Buffer card(TARNVALE_TEXT_SIZE);
         int32_t st = NewReadManagerCard(4, &control, card.text());
         got = Vals(control, card.str());
         return st;
       },
       Vals(44, "CARD-0004")},
      {"scheduling", [] { return NewSetDeviceScheduling("D1:0800-1700;D2:2200-0600"); },
       [](std::string& got) {
         // After a schedule is set, the flag must read 1 next to the text.
         int32_t flag = -1;
         Buffer text(TARNVALE_TEXT_SIZE);
         int32_t st = NewReadDeviceScheduling(&flag, text.text());
         got = Vals(flag, text.str());
         return st;
       },
       Vals(1, "D1:0800-1700;D2:2200-0600")},
      {"all work modes", [] { return NewSetAllDeviceWorkMode(101, 102, 103, 104, 105, 106, 107, 108); },
       [](std::string& got) {
         // The eight outputs come back in the order of the eight Set arguments; distinct values
         // from 101 to 108 make a swapped pair show.
         int32_t v[8];
         std::fill(std::begin(v), std::end(v), -1);
         int32_t st = NewReadAllDeviceWorkMode(&v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6], &v[7]);
         got = Vals(v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7]);
         return st;
       },
       Vals(101, 102, 103, 104, 105, 106, 107, 108)},
      {"card length", [] { return NewSetDeviceCardLength(17); },
       [](std::string& got) {
         int32_t n = -1;
         // The card length Read keeps its old name without the New prefix, while its Set has it.
         int32_t st = ReadDeviceCardLength(&n);
         got = Vals(n);
         return st;
       },
       Vals(17)},
      {"word bitmap", [] { return NewWriteWordBmp("A", "0011110001000010"); },
       [](std::string& got) {
         // The grid comes back through a pointer the library sets, not a caller's buffer. A null
         // pointer prints "(null)" and fails the comparison.
         char* grid = nullptr;
         int32_t st = NewReadWordBmp("A", &grid);
         got = Vals(grid ? grid : "(null)");
         return st;
       },
       Vals("0011110001000010")},
      {"word parameters", [] { return NewWriteWordParam(3, 4096); },
       [](std::string& got) {
         // NewWriteWordParam gives a type and one address, and the Read reports that address as
         // both start and end. After a font download, end moves to start plus the font's size.
         int32_t type = -1, start = -1, end = -1;
         int32_t st = NewReadWordParam(&type, &start, &end);
         got = Vals(type, start, end);
         return st;
       },
       Vals(3, 4096, 4096)},
      {"line speed of port 2", [] { return InsideNewSetCommBaudRate(2, 38400); },
       [](std::string& got) {
         int32_t baud = -1;
         // Only port 2's speed is set and read here; over TCP the speed is only kept, not acted
         // on.
         int32_t st = InsideNewReadCommBaudRate(2, &baud);
         got = Vals(baud);
         return st;
       },
       Vals(38400)},
      {"type string", [] { return InsideNewSetDeviceTypeString("GATE-X2"); },
       [](std::string& got) {
         int32_t model = -1, cls = -1;
         double version = -1;
         Buffer text(TARNVALE_TEXT_SIZE);
         // The type string is read back through NewGetClockModel, whose text is the type string, "
         // V" and the version. With the default version this gives "GATE-X2 V1.00".
         int32_t st = NewGetClockModel(&model, &version, &cls, text.text());
         got = Vals(text.str());
         return st;
       },
       Vals("GATE-X2 V1.00")},
      {"custom mask", [] { return NewSetDeviceCustomMask("MASK-77"); },
       [](std::string& got) {
         Buffer text(TARNVALE_TEXT_SIZE);
         int32_t st = NewReadDeviceCustomMask(text.text());
         got = Vals(text.str());
         return st;
       },
       Vals("MASK-77")},
      {"upload server", [] { return NewSetRemoteIP("127.0.0.9", 7001, 2, "param-A", 18); },
       [](std::string& got) {
         int32_t port = -1, type = -1, length = -1;
         Buffer ip(TARNVALE_TEXT_SIZE), param(TARNVALE_TEXT_SIZE);
         // This Read answers each of the five arguments the Set took, in the same order.
         int32_t st = NewReadRemoteIP(ip.text(), &port, &type, param.text(), &length);
         got = Vals(ip.str(), port, type, param.str(), length);
         return st;
       },
       Vals("127.0.0.9", 7001, 2, "param-A", 18)},
      {"upload server, extended", [h] { return SetRemoteIPEx(h, "127.0.0.10", 7002, 1, 3, 4, "param-B", 7); },
       [h](std::string& got) {
         int32_t port = -1, type = -1, lan = -1, wireless = -1, length = -1;
         Buffer ip(TARNVALE_TEXT_SIZE), param(TARNVALE_TEXT_SIZE);
         int32_t st = ReadRemoteIPEx(h, ip.text(), &port, &type, &lan, &wireless, param.text(), &length);
         got = Vals(ip.str(), port, type, lan, wireless, param.str(), length);
         return st;
       },
       Vals("127.0.0.10", 7002, 1, 3, 4, "param-B", 7)},
      {"language", [] { return SetDeviceLanguage(2); },
       [](std::string& got) {
         int32_t id = -1;
         int32_t st = ReadDeviceLanguage(&id);
         got = Vals(id);
         return st;
       },
       Vals(2)},
      {"language, changed", [h] { return ChangeDeviceLanguage(h, 1); },
       [](std::string& got) {
         int32_t id = -1;
         // ChangeDeviceLanguage takes the handle and SetDeviceLanguage does not, yet both land in
         // the one value that ReadDeviceLanguage gives.
         int32_t st = ReadDeviceLanguage(&id);
         got = Vals(id);
         return st;
       },
       Vals(1)},
      {"EMAP key", [h] { return SetEMAPKey(h, "KEY-5150", 8); },
       [h](std::string& got) {
         int32_t length = -1;
         Buffer key(TARNVALE_TEXT_SIZE);
         // The length comes back beside the key and must equal the 8 the Set was given.
         int32_t st = ReadEMAPKey(h, key.text(), &length);
         got = Vals(key.str(), length);
         return st;
       },
       Vals("KEY-5150", 8)},
      {"Wi-Fi network 2", [h] { return SetClockWIFI(h, 2, 6, "office-net", "pass-2024"); },
       [h](std::string& got) {
         // id starts at 2 rather than -1, as the network to read, and it must still be 2
         // afterwards.
         int32_t id = 2, mode = -1;
         Buffer name(TARNVALE_WIFI_TEXT_SIZE), password(TARNVALE_WIFI_TEXT_SIZE);
         int32_t st = ReadClockWIFI(h, &id, &mode, name.text(), password.text());
         // Both texts must be zero-filled to the end of their 32-byte blocks with the guards
         // untouched, so no leftover fill lies between the text and the end of the block.
         got = Vals(id, mode, name.str(), password.str(), name.ZeroPadded(), password.ZeroPadded(),
                    name.GuardIntact(), password.GuardIntact());
         return st;
       },
       Vals(2, 6, "office-net", "pass-2024", true, true, true, true)},
      {"voice prompt 7", [h] { return SetDeviceVoice(h, 7, Wide(u"Welcome")); },
       [h](std::string& got) {
         char* text = nullptr;
         // Voice text goes in as UTF-16 and comes out as ANSI text in the terminal's code page;
         // plain ASCII reads back the same.
         int32_t st = ReadDeviceVoice(h, 7, &text);
         got = Vals(text ? text : "(null)");
         return st;
       },
       Vals("Welcome")},
      {"centre and province clock ids", [h] { return SetCenProvClockID(h, Wide(u"CEN-01"), Wide(u"PROV-02")); },
       [h](std::string& got) {
         Buffer centre(TARNVALE_TEXT_SIZE), province(TARNVALE_TEXT_SIZE);
         // The two ids go in as UTF-16 and come back as ANSI texts in separate caller buffers.
         int32_t st = ReadCenProvClockID(h, centre.text(), province.text());
         got = Vals(centre.str(), province.str());
         return st;
       },
       Vals("CEN-01", "PROV-02")},
      {"door password 2", [] { return NewSetDoorPassword(2, 1, "4711"); },
       [h](std::string& got) {
         int32_t enabled = -1;
         Buffer pwd(TARNVALE_TEXT_SIZE);
         // The password is set without a handle and read with one; the slot number 2 ties the two
         // together.
         int32_t st = ReadDoorPassword(h, 2, &enabled, pwd.text());
         got = Vals(enabled, pwd.str());
         return st;
       },
       Vals(1, "4711")},
      {"logo 1 of 300 bytes", [&logo] { return NewSetDeviceLogoBmp(1, logo.data(), 300); },
       [&logo](std::string& got) {
         int32_t len = -1;
         Buffer bmp(TARNVALE_DISPLAY_BLOCK_SIZE);
         // The logo is captured by reference, and the vector outlives the loop that calls these
         // lambdas.
         int32_t st = NewReadDeviceLogoBmp(1, bmp.data(), &len);
         std::vector<uint8_t> want = logo;
         want.resize(TARNVALE_DISPLAY_BLOCK_SIZE, 0);  // zero-padded to the block
         // len reports the 300 bytes given. The block still comes back whole, with zeros after the
         // logo, and nothing is written past it.
         got = Vals(len, bmp.bytes(TARNVALE_DISPLAY_BLOCK_SIZE) == want, bmp.GuardIntact());
         return st;
       },
       Vals(300, true, true)},
      {"display setup 2 of 1024 bytes", [&setup] { return NewSetDisplaySetup(2, setup.data(), 1024); },
       [&setup](std::string& got) {
         int32_t len = -1;
         Buffer info(TARNVALE_DISPLAY_BLOCK_SIZE);
         int32_t st = NewReadDisplaySetup(2, info.data(), &len);
         // A 1024-byte setup fills its block exactly, so the read must match it byte for byte.
         got = Vals(len, info.bytes(TARNVALE_DISPLAY_BLOCK_SIZE) == setup, info.GuardIntact());
         return st;
       },
       Vals(1024, true, true)},
      {"screen setup 3 as text", [] { return NewSetDisplaySetupEx(3, "row1=Name;row2=Time"); },
       [](std::string& got) {
         Buffer info(TARNVALE_TEXT_SIZE);
         // The text form of the display setup keeps its text exactly, separators and all.
         int32_t st = NewReadDisplaySetupEx(3, info.text());
         got = Vals(info.str());
         return st;
       },
       Vals("row1=Name;row2=Time")},
      {"clock-in result texts", [] { return NewSetClockInResult("Welcome\rLate\rGoodbye"); },
       [](std::string& got) {
         int32_t count = -1;
         Buffer text(TARNVALE_TEXT_SIZE);
         // A carriage return separates the texts, and count must report 3 for the three of them.
         int32_t st = NewReadClockInResult(&count, text.text());
         got = Vals(count, text.str());
         return st;
       },
       Vals(3, "Welcome\rLate\rGoodbye")},
      {"clock mark", [] { return NewSetClockMark(0xA5, "Gate North"); },
       [](std::string& got) {
         // The mask is a byte. It is cast to int so that Vals prints 165, as Vals(0xA5, ...) does
         // for want, rather than a character.
         uint8_t mask = 0;
         char* text = nullptr;
         int32_t st = NewReadClockMark(&mask, &text);
         got = Vals(static_cast<int>(mask), text ? text : "(null)");
         return st;
       },
       Vals(0xA5, "Gate North")},
      {"backlight", [&backlight] { return NewSetDisplayBackLight(45, backlight.data()); },
       [&backlight](std::string& got) {
         int32_t time = -1;
         Buffer info(TARNVALE_BACKLIGHT_TABLE_SIZE);
         // The read must give the time and return the whole backlight table unchanged.
         int32_t st = NewReadDisplayBackLight(&time, info.data());
         got = Vals(time, info.bytes(TARNVALE_BACKLIGHT_TABLE_SIZE) == backlight);
         return st;
       },
       Vals(45, true)},
      {"time display string 2", [] { return NewSetTimeDisplayString(2, "hh:nn\rdd/mm"); },
       [](std::string& got) {
         Buffer text(TARNVALE_TEXT_SIZE);
         // Both format lines, with the carriage return between them, come back as one text.
         int32_t st = NewReadTimeDisplayString(2, text.text());
         got = Vals(text.str());
         return st;
       },
       Vals("hh:nn\rdd/mm")},
      {"power-on text", [] { return NewSetPowerONDislpyString("Starting up"); },
       [](std::string& got) {
         Buffer text(TARNVALE_TEXT_SIZE);
         int32_t st = NewReadPowerONDislpyString(text.text());
         got = Vals(text.str());
         return st;
       },
       Vals("Starting up")},
      {"login texts", [] { return NewSetDeviceLoginDisplayString("Online", "Offline"); },
       [](std::string& got) {
         Buffer on(TARNVALE_TEXT_SIZE), off(TARNVALE_TEXT_SIZE);
         // The online and offline texts come back in separate buffers and must not swap.
         int32_t st = NewReadDeviceLoginDisplayString(on.text(), off.text());
         got = Vals(on.str(), off.str());
         return st;
       },
       Vals("Online", "Offline")},
      {"card result type", [] { return NewSetCardResultType(6, 61); },
       [](std::string& got) {
         int32_t type = -1, param = -1;
         // Both numbers must come back as they were set.
         int32_t st = NewReadCardResultType(&type, &param);
         got = Vals(type, param);
         return st;
       },
       Vals(6, 61)},
      {"scheduling display", [] { return NewSetSchedulingDisplayString(8, 2, "A|B"); },
       [](std::string& got) {
         int32_t control = -1, count = -1;
         Buffer text(TARNVALE_TEXT_SIZE);
         // control, count and text come back in the order of the Set's three arguments.
         int32_t st = NewReadSchedulingDisplayString(&control, &count, text.text());
         got = Vals(control, count, text.str());
         return st;
       },
       Vals(8, 2, "A|B")},
  };
  // A failing Set or Read stops the test with ASSERT, since later cases build on the state; a
  // wrong value only EXPECTs, so every mismatch shows.
  for (const auto& c : cases) {
    ASSERT_EQ(c.set(), 0) << c.what;
    std::string got;
    ASSERT_EQ(c.read(got), 0) << c.what;
    EXPECT_EQ(got, c.want) << c.what;
  }
  // The terminal's state by the library's argument names.
  struct Named {
    const char* name;
    const char* want;
  } named[] = {
      {"NewSetManagerCard.ManagerCard#4", "\"CARD-0004\""},
      {"NewSetManagerCard.PWD#1", "\"pw-1\""},
      {"Scheduling", "\"D1:0800-1700;D2:2200-0600\""},
      {"OperateControl", "108"},
      {"WorkMode", "101"},
      {"CardLength", "17"},
      {"wPassword#2", "\"pass-2024\""},
      {"VoiceWord#7", "\"Welcome\""},
      {"DeviceTypeString", "\"GATE-X2\""},
      {"NewSetClockMark.Mask_String", "\"Gate North\""},
      {"Device_Mask", "165"},
      {"NewSetDeviceLogoBmp.BmpDatalen#1", "300"},
      {"NewSetRemoteIP.RemoteIP", "\"127.0.0.10\""},
  };
  // These values come from the cases above. WorkMode is the first all-modes value (101) and
  // OperateControl the eighth (108). Device_Mask is the clock mark's 0xA5 as 165. RemoteIP is the
  // extended case's, written last.
  for (const auto& n : named) EXPECT_EQ(sim.Setting(0, n.name), n.want) << n.name;
}

// Each text and number a terminal keeps under the names a client would look
// for; refusals name the reason.
TEST_F(SettingsTest, SettingsByNameAreRefusedWithAReason) {
  // Setting and ChangeSetting act on the simulator directly, so no connection is made.
  Simulator sim({SimTerminal(5, ChannelKind::kTcp)});
  // Each name must throw std::invalid_argument with exactly this message. The cases are a name no
  // function has, a bare name two functions share, a slotted argument given without a slot, a slot
  // on an unslotted argument, and a slot that is not a number.
  struct Case {
    const char* name;
    const char* why;
  } cases[] = {
      {"NoSuchThing", "no setting NoSuchThing"},
      {"PWD#1", "ambiguous name PWD: NewSetDoorPassword.PWD NewSetManagerCard.PWD"},
      {"NewSetManagerCard.PWD", "NewSetManagerCard.PWD needs a slot: NewSetManagerCard.PWD#<slot>"},
      {"CardLength#3", "NewSetDeviceCardLength.CardLength takes no slot"},
      {"NewSetManagerCard.PWD#x", "bad slot: x"},
  };
  for (const auto& c : cases) {
    try {
      sim.Setting(0, c.name);
      // Reached only when Setting returned instead of throwing.
      ADD_FAILURE() << c.name << " was answered";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), c.why) << c.name;
    }
  }
  // ChangeSetting takes the same quoted, escaped form that Setting returns, and the round trip
  // keeps the escapes byte for byte.
  sim.ChangeSetting(0, "NewSetManagerCard.PWD#2", "\"a \\\"b\\\"\\x01\"");
  EXPECT_EQ(sim.Setting(0, "NewSetManagerCard.PWD#2"), "\"a \\\"b\\\"\\x01\"");
  // 21 is refused as out of range and a quoted "7" as a text; neither changes the stored value,
  // which stays at its default 10.
  EXPECT_THROW(sim.ChangeSetting(0, "CardLength", "21"), std::invalid_argument) << "out of range";
  EXPECT_THROW(sim.ChangeSetting(0, "CardLength", "\"7\""), std::invalid_argument) << "a text";
  EXPECT_EQ(sim.Setting(0, "CardLength"), "10");
}

// The all-modes functions and the single modes share their values, both
// ways.
TEST_F(SettingsTest, WorkModesAreOneValueEach) {
  // A UDP terminal, with communication type 2 to match.
  Simulator sim({SimTerminal(5, ChannelKind::kUdp)});
  ASSERT_EQ(ConnectDevice(BlockFor(sim, 0, 5, 2)), 0);
  using Read = int32_t (*)(int32_t*);
  using Set = int32_t (*)(int32_t);
  // Seven single-mode Set/Read pairs, in the order of the first seven all-modes arguments; the
  // eighth all-modes value has no single pair here.
  const struct {
    const char* what;
    Set set;
    Read read;
  } singles[] = {
      {"work mode", NewSetDeviceWorkMode, NewReadDeviceWorkMode},
      {"record save", NewSetDeviceRecordSaveMode, NewReadDeviceRecordSaveMode},
      {"extra inter", NewSetDeviceExtraInterMode, NewReadDeviceExtraInterMode},
      {"ring control", NewSetDeviceRingControlMode, NewReadDeviceRingControlMode},
      {"attend", NewSetAttendMachineMode, NewReadAttendMachineMode},
      {"door", NewSetDoorMachineMode, NewReadDoorMachineMode},
      {"consume", NewSetConsumeMachineMode, NewReadConsumeMachineMode},
  };
  // EXPECT rather than ASSERT, because ASSERT returns void and cannot be used in a lambda that
  // returns the vector.
  auto all = [] {
    std::vector<int32_t> v(8, -1);
    EXPECT_EQ(NewReadAllDeviceWorkMode(&v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6], &v[7]), 0);
    return v;
  };
  ASSERT_EQ(NewSetAllDeviceWorkMode(11, 12, 13, 14, 15, 16, 17, 18), 0);
  // After the all-modes Set, single pair i must read 11 + i; the ring control pair, at index 3,
  // reads 14.
  for (size_t i = 0; i < std::size(singles); ++i) {
    int32_t v = -1;
    ASSERT_EQ(singles[i].read(&v), 0) << singles[i].what;
    EXPECT_EQ(v, static_cast<int32_t>(11 + i)) << singles[i].what;
  }
  std::vector<int32_t> want = {11, 12, 13, 14, 15, 16, 17, 18};
  // Each single Set changes only its own slot. After attend, at index 4, is set to 74, the
  // all-modes read is 70, 71, 72, 73, 74, 16, 17, 18.
  for (size_t i = 0; i < std::size(singles); ++i) {
    ASSERT_EQ(singles[i].set(static_cast<int32_t>(70 + i)), 0) << singles[i].what;
    want[i] = static_cast<int32_t>(70 + i);
    EXPECT_EQ(all(), want) << singles[i].what;
  }
  // The plain and the extended upload-server functions are one setting.
  ASSERT_EQ(SetRemoteIPEx(GetDevHandle(), "127.0.0.3", 8001, 1, 5, 6, "px", 2), 0);
  // The two buffers are reused by both reads. Each read rewrites the text with a new terminator,
  // and str() stops there.
  Buffer ip(TARNVALE_TEXT_SIZE), param(TARNVALE_TEXT_SIZE);
  int32_t port = -1, type = -1, length = -1, lan = -1, wireless = -1;
  ASSERT_EQ(NewReadRemoteIP(ip.text(), &port, &type, param.text(), &length), 0);
  EXPECT_EQ(Vals(ip.str(), port, type, param.str(), length), Vals("127.0.0.3", 8001, 1, "px", 2));
  ASSERT_EQ(NewSetRemoteIP("127.0.0.4", 8002, 2, "py", 18), 0);
  // The plain Set carries no LAN or wireless type, so the 5 and 6 from SetRemoteIPEx must survive
  // it.
  ASSERT_EQ(ReadRemoteIPEx(GetDevHandle(), ip.text(), &port, &type, &lan, &wireless, param.text(), &length), 0);
  EXPECT_EQ(Vals(ip.str(), port, type, lan, wireless, param.str(), length),
            Vals("127.0.0.4", 8002, 2, 5, 6, "py", 18))
      << "LanType and WirelessType stay";
}

// Model, version, class and type string are the same wherever the terminal
// reports them.
TEST_F(SettingsTest, ModelVersionClassAndTypeStringAgree) {
  // Model, version and generation are given to the simulated terminal, and every report below must
  // repeat them.
  TerminalConfig c = SimTerminal(5, ChannelKind::kUdp);
  c.model = 77;
  c.version = 3.25;
  c.generation = 4;
  Simulator sim({c});
  ASSERT_EQ(ConnectDevice(BlockFor(sim, 0, 5, 2)), 0);
  int32_t model = -1, cls = -1;
  double version = -1, generation = -1;
  Buffer text(TARNVALE_TEXT_SIZE);
  // With no type string set, the text is built from the model and version, giving "TARNVALE-77
  // V3.25", and cls carries the generation.
  ASSERT_EQ(NewGetClockModel(&model, &version, &cls, text.text()), 0);
  // NewGetDeviceType reports the generation as a double, and Vals prints it as 4 beside the int
  // class.
  ASSERT_EQ(NewGetDeviceType(&generation), 0);
  EXPECT_EQ(Vals(model, version, cls, text.str(), generation), Vals(77, 3.25, 4, "TARNVALE-77 V3.25", 4));
  EXPECT_TRUE(text.ZeroPadded());
  // A type string replaces the text's first part and keeps the version after it.
  ASSERT_EQ(InsideNewSetDeviceTypeString("DOOR-943"), 0);
  ASSERT_EQ(NewGetClockModel(&model, &version, &cls, text.text()), 0);
  EXPECT_EQ(text.str(), "DOOR-943 V3.25");
  // An empty text and one of 64 characters both answer 12, and the type string keeps its last
  // value.
  EXPECT_EQ(InsideNewSetDeviceTypeString(""), 12);
  EXPECT_EQ(InsideNewSetDeviceTypeString(std::string(64, 'T').c_str()), 12);
  // The search entry says the same.
  WriteSettings("SearchAddress=" + sim.Address(0) + "\n");
  std::vector<uint8_t> entries(TARNVALE_SEARCH_BUFFER_SIZE);
  ASSERT_EQ(SearchDev(entries.data(), 5, 5, 1), 1);
  // Only the first entry is decoded: the version as a double at offset 0, the model as an int32 at
  // 12 and the class at 36.
  ConstBytes e(entries.data(), TARNVALE_SEARCH_ENTRY_SIZE);
  EXPECT_EQ(Vals(DecodeDouble(e, 0), DecodeInt32(e, 12), DecodeInt32(e, 36)), Vals(3.25, 77, 4));
}

// The serial number the maintenance tool writes is the one every read
// answers; ReadClockSerialNo fills its 22 bytes and no more.
TEST_F(SettingsTest, TheSerialWrittenIsTheSerialRead) {
  TerminalConfig c = SimTerminal(5, ChannelKind::kUdp);
  // The serial the terminal starts with, before the write below.
  c.serial = 4242;
  Simulator sim({c});
  ASSERT_EQ(ConnectDevice(BlockFor(sim, 0, 5, 2)), 0);
  Buffer serial(TARNVALE_SERIAL_TEXT_SIZE);
  // The text form of the starting serial must be just its digits.
  ASSERT_EQ(ReadClockSerialNo(GetDevHandle(), serial.text()), 0);
  EXPECT_EQ(serial.str(), "4242");
  // The value is above 2^32, so each read path must carry all 64 bits; printed, it is the
  // 1099511627781 that every read below must give.
  const uint64_t written = (uint64_t{1} << 40) + 5;  // twelve digits
  ASSERT_EQ(PrivateSetDeviceSerial(5, written), 0);
  struct Read {
    const char* what;
    std::function<std::string()> read;
  } reads[] = {
      {"ReadClockSerialNo",
       [&] {
         Buffer b(TARNVALE_SERIAL_TEXT_SIZE);
         EXPECT_EQ(ReadClockSerialNo(GetDevHandle(), b.text()), 0);
         EXPECT_TRUE(b.ZeroPadded());
         EXPECT_TRUE(b.GuardIntact());
         return b.str();
       }},
      {"InsideNewReadDeviceSerial",
       [] {
         int32_t size = 0;
         int64_t s = 0;
         // A signed 64-bit read; the value fits, so it prints the same as the unsigned reads.
         EXPECT_EQ(InsideNewReadDeviceSerial(&size, &s), 0);
         return std::to_string(s);
       }},
      {"PrivateReadDeviceSerial",
       [] {
         int32_t addr = 0;
         uint64_t s = 0;
         EXPECT_EQ(PrivateReadDeviceSerial(&addr, &s), 0);
         return std::to_string(s);
       }},
      {"search entry",
       [&] {
         // Each search runs against this terminal's address, so the entry is this terminal's.
         WriteSettings("SearchAddress=" + sim.Address(0) + "\n");
         std::vector<uint8_t> entries(TARNVALE_SEARCH_BUFFER_SIZE);
         EXPECT_EQ(SearchDev(entries.data(), 5, 5, 1), 1);
         // The serial is read from the entry's text field, not from a number.
         return DecodeText(ConstBytes(entries.data(), TARNVALE_SEARCH_ENTRY_SIZE), {16, 16});
       }},
  };
  // All four paths must print the same digits.
  for (const auto& r : reads) EXPECT_EQ(r.read(), "1099511627781") << r.what;
}

// A door opened shows in both door states until it is closed, or until its
// open time has passed; alarm and buzzer show beside the doors.
TEST_F(SettingsTest, DoorsOpenedShowInTheDoorStates) {
  Simulator sim({SimTerminal(5, ChannelKind::kTcp)});
  ASSERT_EQ(ConnectDevice(BlockFor(sim, 0, 5, 1)), 0);
  // Reads both door states together. The text has one digit per door and bits has one bit per
  // door, with alarm and buzzer above them; bits starts at 0xFFFF, so a Read that writes nothing
  // fails.
  auto states = [] {
    char* text = nullptr;
    uint32_t bits = 0xFFFF;
    EXPECT_EQ(NewReadDoorState(&text), 0);
    EXPECT_EQ(NewRealReadDoorState(&bits), 0);
    return Vals(text ? text : "(null)", bits);
  };
  // All doors closed: four zeros and no bits.
  EXPECT_EQ(states(), Vals("0000", 0));
  struct Step {
    const char* what;
    std::function<int32_t()> act;
    int32_t status;
    std::string want;
  } steps[] = {
      {"door 2 opened", [] { return NewSetDoorOpen("01"); }, 0, Vals("0100", 2)},
      {"door 1 opened too", [] { return NewSetDoorOpen("1"); }, 0, Vals("1100", 3)},
      {"'0' leaves a door as it is", [] { return NewSetDoorOpen("0001"); }, 0, Vals("1101", 11)},
      {"alarm", [] { return NewSetAlarm(1); }, 0, Vals("1101", 11 | 0x100)},
      {"buzzer", [] { return Setbuzz(1); }, 0, Vals("1101", 11 | 0x300)},
      {"every door closed", [] { return NewRealControlDoor(0); }, 0, Vals("0000", 0x300)},
      {"every door held open", [] { return NewRealControlDoor(2); }, 0, Vals("1111", 15 | 0x300)},
      {"alarm and buzzer off", [] { return NewSetAlarm(0) + Setbuzz(0); }, 0, Vals("1111", 15)},
      {"no such door", [] { return NewSetDoorOpen("00001"); }, 12, Vals("1111", 15)},
      {"not a door state", [] { return NewSetDoorOpen("2"); }, 12, Vals("1111", 15)},
      {"empty", [] { return NewSetDoorOpen(""); }, 12, Vals("1111", 15)},
      {"no such action", [] { return NewRealControlDoor(3); }, 12, Vals("1111", 15)},
      {"closed again", [] { return NewRealControlDoor(0); }, 0, Vals("0000", 0)},
  };
  for (const auto& s : steps) {
    // Each step is checked against the state the steps before it left. "01" opens door 2 (bit 2).
    // "0001" adds door 4 (bit 8), giving 11. The alarm adds 0x100 and the buzzer 0x200, and both
    // survive the doors closing. Refusals answer 12 and change nothing.
    EXPECT_EQ(s.act(), s.status) << s.what;
    EXPECT_EQ(states(), s.want) << s.what;
  }
  // After the last step the stored DoorState text is all closed again.
  EXPECT_EQ(sim.Setting(0, "DoorState"), "\"0000\"");
  // With an open time of one second a door closes by itself.
  ASSERT_EQ(NewSetDoorParam(1, 30), 0);
  // Taken before the open, so the elapsed time measured below covers the whole open period.
  const auto opened = std::chrono::steady_clock::now();
  ASSERT_EQ(NewSetDoorOpen("001"), 0);
  const std::string first = states();
  // The opened state is checked only if the read came within 900 ms, so a slow machine is not
  // failed for a door its timer has already closed.
  if (std::chrono::steady_clock::now() - opened < std::chrono::milliseconds(900)) {
    EXPECT_EQ(first, Vals("0010", 4));
  }
  // Waits for the close; the bound only catches a door that never closes.
  const auto limit = opened + std::chrono::seconds(30);
  // Polls every 50 ms until both states show all closed, for at most 30 seconds.
  while (states() != Vals("0000", 0) && std::chrono::steady_clock::now() < limit)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(states(), Vals("0000", 0));
  // The close must not come before 900 ms, a margin under the one-second open time.
  EXPECT_GE(std::chrono::steady_clock::now() - opened, std::chrono::milliseconds(900));
  // Held open, it stays open whatever the open time.
  ASSERT_EQ(NewRealControlDoor(2), 0);
  // 1200 ms is past the one-second open time, so a held door that closed on its timer would show
  // here.
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  EXPECT_EQ(states(), Vals("1111", 15));
}

// A new LAN port or address takes effect on the next connect: the terminal
// then listens there, and no longer where it was.
TEST_F(SettingsTest, LanAddressChangeTakesEffectOnTheNextConnect) {
  home_.Write("System.ini", "[Device]\nTimeout=300\nRetries=1\n");
  // The simulator's state file, shared by the two simulators of each case; it is removed at the
  // start of each case, so the TCP case's move does not carry into UDP.
  const std::string state = (home_ / "lan.state").string();
  struct Case {
    const char* what;
    ChannelKind channel;
    int32_t comm_type;
    int32_t call_after;  // a call on the connection made before the move
  } cases[] = {
      {"tcp: the open connection stays", ChannelKind::kTcp, 1, 0},
      {"udp: the old address answers no more", ChannelKind::kUdp, 2, 7},
  };
  for (const auto& c : cases) {
    std::remove(state.c_str());
    const int type = c.channel == ChannelKind::kTcp ? SOCK_STREAM : SOCK_DGRAM;
    // A free port of the case's socket type, to move the terminal to.
    const int moved = test::FreePort(type);
    {
      // This simulator ends with the block, before the state file it kept is read below.
      Simulator sim({SimTerminal(5, c.channel)}, state);
      const int old_port = sim.Port(0);
      ASSERT_EQ(ConnectDevice(BlockFor(sim, 0, 5, c.comm_type)), 0) << c.what;
      // Type 5 sets the port: the terminal moves at once, as sim.Port shows, but the library's
      // connection still points at the old port.
      ASSERT_EQ(InsideNewSetLanIP(5, std::to_string(moved).c_str()), 0) << c.what;
      EXPECT_EQ(sim.Port(0), moved) << c.what;
      double t = 0;
      // Over TCP the open connection still answers with 0; over UDP the request goes to the old
      // address and the call answers 7.
      EXPECT_EQ(ReadDeviceTime(GetDevHandle(), &t), c.call_after) << c.what;
      CloseDevice();
      // Nothing listens at the old port any more, and the connect there answers 16.
      EXPECT_EQ(ConnectDevice(Block(5, c.comm_type, "127.0.0.1", old_port)), 16) << c.what;
      ASSERT_EQ(ConnectDevice(Block(5, c.comm_type, "127.0.0.1", moved)), 0) << c.what;
      Buffer ip(TARNVALE_TEXT_SIZE), sub(TARNVALE_TEXT_SIZE), mask(TARNVALE_TEXT_SIZE), mac(TARNVALE_TEXT_SIZE);
      int32_t tcp = -1, udp = -1, autoip = -1;
      ASSERT_EQ(InsideNewReadLanIP(ip.text(), sub.text(), mask.text(), &tcp, &udp, &autoip, mac.text()), 0);
      // Both the TCP and the UDP port read as the moved port, whichever channel the terminal uses.
      EXPECT_EQ(Vals(ip.str(), tcp, udp), Vals("127.0.0.1", moved, moved)) << c.what;
      // Another address within loopback: the same port there.
      ASSERT_EQ(InsideNewSetLanIP(1, "127.0.0.2"), 0) << c.what;
      CloseDevice();
      ASSERT_EQ(ConnectDevice(Block(5, c.comm_type, "127.0.0.2", moved)), 0) << c.what;
      EXPECT_EQ(ReadDeviceTime(GetDevHandle(), &t), 0) << c.what;
      EXPECT_EQ(sim.Address(0), "127.0.0.2:" + std::to_string(moved)) << c.what;
      CloseDevice();
    }
    // Kept across a restart, by name: the terminal listens where it was moved to.
    std::ifstream in(state);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The state file keeps each setting as a line of the form "setting", terminal number,
    // Function.Argument and value, with texts quoted.
    for (const std::string& line : {std::string("setting 5 InsideNewReadLanIP.IPAddr \"127.0.0.2\"\n"),
                                    "setting 5 InsideNewReadLanIP.TCPPort " + std::to_string(moved) + "\n"})
      EXPECT_NE(text.find(line), std::string::npos) << c.what << ": " << line << " in\n" << text;
    // A fresh simulator loading the same file must listen at the moved address from the start.
    Simulator sim({SimTerminal(5, c.channel)}, state);
    EXPECT_EQ(sim.Address(0), "127.0.0.2:" + std::to_string(moved)) << c.what;
    ASSERT_EQ(ConnectDevice(Block(5, c.comm_type, "127.0.0.2", moved)), 0) << c.what;
    CloseDevice();
  }
}

// What the terminal cannot take is refused, and it stays where it was.
TEST_F(SettingsTest, LanSettingsTheTerminalCannotTakeAreRefused) {
  Simulator sim({SimTerminal(5, ChannelKind::kTcp)});
  // The port before any attempt; every refused case must leave the terminal here.
  const uint16_t port = sim.Port(0);
  ASSERT_EQ(ConnectDevice(BlockFor(sim, 0, 5, 1)), 0);
  // A port another socket holds.
  const int busy_fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(busy_fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(busy_fd, 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(busy_fd, reinterpret_cast<sockaddr*>(&a), &len);
  // The refused cases pass the held port as text.
  const std::string busy = std::to_string(ntohs(a.sin_port));
  struct Case {
    int32_t type;
    std::string text;
  } cases[] = {
      {1, "192.0.2.1"},  // outside loopback in loopback-only mode
      {1, "300.1.1.1"}, {1, "localhost"}, {2, "10.0.0"}, {3, "255.255.0"},
      {4, "00-11-22-33-44-5G"}, {4, "0011223344"}, {5, "0"}, {5, "65536"}, {5, "12ab"},
      {5, busy}, {6, "2"}, {0, "1"}, {7, "1"},
  };
  // The type picks the field, following the read order: 1 the address, 2 and 3 the values read
  // into sub and mask, 4 the MAC, 5 the port, 6 the auto flag. 0 and 7 are no type. Each refused
  // text answers 12.
  for (const auto& c : cases) {
    EXPECT_EQ(InsideNewSetLanIP(c.type, c.text.c_str()), 12) << c.type << " " << c.text;
    // A refused setting must not move the terminal.
    EXPECT_EQ(sim.Port(0), port) << c.type << " " << c.text;
  }
  ::close(busy_fd);
  // The rest is kept as given; the MAC address also in search entries.
  ASSERT_EQ(InsideNewSetLanIP(2, "127.0.0.254"), 0);
  ASSERT_EQ(InsideNewSetLanIP(3, "255.255.255.0"), 0);
  // A MAC given lower case with colons reads back upper case with hyphens, as "0A-1B-2C-3D-4E-5F".
  ASSERT_EQ(InsideNewSetLanIP(4, "0a:1b:2c:3d:4e:5f"), 0);
  ASSERT_EQ(InsideNewSetLanIP(6, "1"), 0);
  Buffer ip(TARNVALE_TEXT_SIZE), sub(TARNVALE_TEXT_SIZE), mask(TARNVALE_TEXT_SIZE), mac(TARNVALE_TEXT_SIZE);
  int32_t tcp = -1, udp = -1, autoip = -1;
  ASSERT_EQ(InsideNewReadLanIP(ip.text(), sub.text(), mask.text(), &tcp, &udp, &autoip, mac.text()), 0);
  // The address and both ports are unchanged, since neither 1 nor 5 was accepted above.
  EXPECT_EQ(Vals(ip.str(), sub.str(), mask.str(), tcp, udp, autoip, mac.str()),
            Vals("127.0.0.1", "127.0.0.254", "255.255.255.0", port, port, 1, "0A-1B-2C-3D-4E-5F"));
  double t = 0;
  // The existing connection still reaches the terminal, because the refused settings moved
  // nothing.
  EXPECT_EQ(ReadDeviceTime(GetDevHandle(), &t), 0) << "nothing moved";
}

// On a serial line the terminal takes a new speed from the next connect:
// the line at the old speed is noise to it.
TEST_F(SettingsTest, LineSpeedTakesEffectOnTheNextConnect) {
  const std::string pty = PtyPath("tty5");
  // The terminal listens on a pseudo-terminal at home_/tty5.
  Simulator sim({SimTerminal(5, ChannelKind::kPty, pty)});
  // SerialPath1 names the pty that ComPort 1 below uses.
  home_.Write("System.ini", "[Device]\nTimeout=300\nRetries=1\nSerialPath1=" + pty + "\n");
  // Type 0 with no address; the port and speed come from ComPort and ComBaudrate set below.
  TConnParamRec at9600 = Block(5, 0, "");
  at9600.ComPort = 1;
  at9600.ComBaudrate = 9600;
  // The same block as at9600 except for the speed.
  TConnParamRec at19200 = at9600;
  at19200.ComBaudrate = 19200;
  ASSERT_EQ(ConnectDevice(at9600), 0);
  int32_t baud = -1;
  ASSERT_EQ(InsideNewReadCommBaudRate(1, &baud), 0);
  EXPECT_EQ(baud, 0) << "no speed set: the terminal follows the line";
  ASSERT_EQ(InsideNewSetCommBaudRate(1, 19200), 0);
  double t = 0;
  EXPECT_EQ(ReadDeviceTime(GetDevHandle(), &t), 7) << "the line is still at 9600";
  CloseDevice();
  // At the old speed the terminal cannot be reached, and the connect answers 16.
  EXPECT_EQ(ConnectDevice(at9600), 16);
  ASSERT_EQ(ConnectDevice(at19200), 0);
  EXPECT_EQ(ReadDeviceTime(GetDevHandle(), &t), 0);
  // After the reconnect the read reports the 19200 that was set, no longer 0.
  ASSERT_EQ(InsideNewReadCommBaudRate(1, &baud), 0);
  EXPECT_EQ(baud, 19200);
  // 12345 is no speed the terminal takes, and 5 is no port it has.
  EXPECT_EQ(InsideNewSetCommBaudRate(1, 12345), 12) << "no such speed";
  EXPECT_EQ(InsideNewSetCommBaudRate(5, 9600), 12) << "no such port";
}

// A Wi-Fi text must end within its 32-byte block: 31 bytes are taken,
// 32 are refused before any traffic.
TEST_F(SettingsTest, WifiTextOf32BytesIsRefused) {
  Simulator sim({SimTerminal(5, ChannelKind::kTcp)});
  ASSERT_EQ(ConnectDevice(BlockFor(sim, 0, 5, 1)), 0);
  // 31 bytes and the NUL fill the 32-byte block exactly.
  const std::string longest(31, 'n');
  ASSERT_EQ(SetClockWIFI(GetDevHandle(), 0, 1, longest.c_str(), "pw"), 0);
  // 40 bytes of 'x' with their only NUL at the last byte, so no NUL lies within the first 32.
  char full[TARNVALE_WIFI_TEXT_SIZE + 8];
  std::memset(full, 'x', sizeof full);
  full[sizeof full - 1] = '\0';  // a NUL, but beyond the 32 bytes
  EXPECT_EQ(SetClockWIFI(GetDevHandle(), 0, 1, full, "pw"), 12);
  EXPECT_EQ(SetClockWIFI(GetDevHandle(), 0, 1, "name", full), 12);
  // Only the first Set reached the terminal; the two refusals answered 12 without sending
  // anything.
  EXPECT_EQ(sim.Received(0, fn::kSetClockWIFI), 1u);
  int32_t id = 0, mode = -1;
  Buffer name(TARNVALE_WIFI_TEXT_SIZE), password(TARNVALE_WIFI_TEXT_SIZE);
  ASSERT_EQ(ReadClockWIFI(GetDevHandle(), &id, &mode, name.text(), password.text()), 0);
  // The 31-byte name and the password from the first Set are still what is kept.
  EXPECT_EQ(Vals(id, mode, name.str(), password.str()), Vals(0, 1, longest, "pw"));
  EXPECT_TRUE(name.GuardIntact());
  // Network 16 is refused with 12.
  EXPECT_EQ(SetClockWIFI(GetDevHandle(), 16, 1, "n", "p"), 12) << "no such network";
}

// UTF-16 texts in, ANSI texts out in the code page of the terminal's
// language; the language ChangeDeviceLanguage chose is the one read.
TEST_F(SettingsTest, TextsComeBackInTheLanguagesCodePage) {
  Simulator sim({SimTerminal(5, ChannelKind::kTcp)});
  ASSERT_EQ(ConnectDevice(BlockFor(sim, 0, 5, 1)), 0);
  // SetDeviceVoice, SetCenProvClockID and their reads take the handle; SetDeviceLanguage and
  // ReadDeviceLanguage do not.
  const uint32_t h = GetDevHandle();
  ASSERT_EQ(SetDeviceVoice(h, 3, Wide(u"\u4e2d\u6587")), 0);  // "Chinese" in Chinese
  // The same two characters as the voice prompt, each followed by an ASCII suffix, so a suffix
  // shows that the conversion kept the rest of the text.
  ASSERT_EQ(SetCenProvClockID(h, Wide(u"\u4e2d-1"), Wide(u"\u6587-2")), 0);
  struct Case {
    const char* what;
    std::function<int32_t()> choose;
    int32_t language;
    std::string voice, centre, province;
  } cases[] = {
      {"simplified Chinese (936)", [] { return 0; }, 0, "\xd6\xd0\xce\xc4", "\xd6\xd0-1", "\xce\xc4-2"},
      {"traditional Chinese (950)", [h] { return ChangeDeviceLanguage(h, 1); }, 1, "\xa4\xa4\xa4\xe5",
       "\xa4\xa4-1", "\xa4\xe5-2"},
      {"English (1252)", [] { return SetDeviceLanguage(2); }, 2, "??", "?-1", "?-2"},
      {"simplified again", [h] { return ChangeDeviceLanguage(h, 0); }, 0, "\xd6\xd0\xce\xc4",
       "\xd6\xd0-1", "\xce\xc4-2"},
  };
  // Each case first chooses a language, then reads all three texts. The first case chooses nothing
  // and relies on language 0 being the start. English, whose code page cannot hold the two
  // characters, gives one '?' for each.
  for (const auto& c : cases) {
    ASSERT_EQ(c.choose(), 0) << c.what;
    int32_t language = -1;
    ASSERT_EQ(ReadDeviceLanguage(&language), 0) << c.what;
    char* voice = nullptr;
    ASSERT_EQ(ReadDeviceVoice(h, 3, &voice), 0) << c.what;
    Buffer centre(TARNVALE_TEXT_SIZE), province(TARNVALE_TEXT_SIZE);
    ASSERT_EQ(ReadCenProvClockID(h, centre.text(), province.text()), 0) << c.what;
    EXPECT_EQ(Vals(language, voice, centre.str(), province.str()),
              Vals(c.language, c.voice, c.centre, c.province))
        << c.what;
  }
  EXPECT_EQ(sim.Setting(0, "VoiceWord#3"), "\"\\u4e2d\\u6587\"") << "kept as it came";
  // Language 3 is refused by SetDeviceLanguage. Language 2 is refused by ChangeDeviceLanguage,
  // even though SetDeviceLanguage took it above.
  EXPECT_EQ(SetDeviceLanguage(3), 12);
  EXPECT_EQ(ChangeDeviceLanguage(h, 2), 12);
  const uint16_t lone[] = {0xD800, 'x', 0};  // half a surrogate pair
  // A lone high surrogate cannot be converted and is refused before anything is stored.
  EXPECT_EQ(SetDeviceVoice(h, 4, lone), 12);
  // Prompt 256 is refused as no such prompt.
  EXPECT_EQ(SetDeviceVoice(h, 256, Wide(u"x")), 12) << "no such prompt";
}

// TransformCodePage converts without a terminal, never past Desc's 1024
// bytes.
TEST_F(SettingsTest, TransformCodePageConvertsWithinItsBuffer) {
  const std::string chinese_utf8 = "\xe4\xb8\xad\xe6\x96\x87 ok";  // "Chinese" and " ok"
  // The same two characters and " ok" in code page 936; only the pair's bytes differ from the
  // UTF-8 form.
  const std::string chinese_gbk = "\xd6\xd0\xce\xc4 ok";
  struct Case {
    int32_t from, to;
    std::string source;
    int32_t status;
    std::string want;
  } cases[] = {
      {65001, 936, chinese_utf8, 0, chinese_gbk},
      {936, 65001, chinese_gbk, 0, chinese_utf8},
      {65001, 950, chinese_utf8, 0, "\xa4\xa4\xa4\xe5 ok"},
      {65001, 1252, chinese_utf8, 0, "?? ok"},  // what the target cannot hold
      {1252, 65001, "caf\xe9", 0, "caf\xc3\xa9"},
      {936, 936, "", 0, ""},
      {12345, 65001, "x", 12, "untouched"},
      {65001, 0, "x", 12, "untouched"},
      {65001, 936, "\xff\xfe", 12, "untouched"},  // not UTF-8
  };
  // Each case gets a fresh buffer prefilled with "untouched", so a refused call shows that it
  // wrote nothing.
  for (const auto& c : cases) {
    Buffer desc(TARNVALE_TEXT_SIZE);
    std::strcpy(desc.text(), "untouched");
    EXPECT_EQ(TransformCodePage(c.from, c.to, c.source.c_str(), desc.text()), c.status)
        << c.from << "->" << c.to;
    EXPECT_EQ(desc.str(), c.want) << c.from << "->" << c.to;
    EXPECT_TRUE(desc.GuardIntact()) << c.from << "->" << c.to;
    // Only a successful conversion must zero the field after its text.
    if (c.status == 0) {
      EXPECT_TRUE(desc.ZeroPadded());
    }
  }
  // 600 characters of two bytes: 1023 bytes are read (the half character at
  // the end dropped), and their 1533 bytes of UTF-8 end before the first
  // character that does not fit in 1023 bytes.
  std::string long_gbk;
  for (int i = 0; i < 600; ++i) long_gbk += "\xd6\xd0";
  std::string want;
  // 341 three-byte characters make 1023 bytes, and the NUL is the 1024th byte of the
  // TARNVALE_TEXT_SIZE buffer.
  for (int i = 0; i < 341; ++i) want += "\xe4\xb8\xad";
  Buffer desc(TARNVALE_TEXT_SIZE);
  ASSERT_EQ(TransformCodePage(936, 65001, long_gbk.c_str(), desc.text()), 0);
  EXPECT_EQ(desc.str(), want);
  EXPECT_TRUE(desc.GuardIntact());
  // A null source is refused with 12.
  EXPECT_EQ(TransformCodePage(936, 65001, nullptr, desc.text()), 12);
}

// The font library: the library reads the file and sends it in pieces; the
// terminal keeps its type, size and check, and the word parameters follow.
TEST_F(SettingsTest, FontLibraryIsReadFromItsFileAndSent) {
  // 5000 bytes, so the font does not divide evenly into 1024-byte pieces.
  const std::vector<uint8_t> font = Pattern(5000, 1);
  home_.Write("font.bin", std::string(font.begin(), font.end()));
  home_.Write("empty.bin", "");
  const std::string path = (home_ / "font.bin").string();
  struct Case {
    const char* what;
    ChannelKind channel;
    int32_t comm_type;
  } cases[] = {{"tcp", ChannelKind::kTcp, 1}, {"udp", ChannelKind::kUdp, 2}};
  for (const auto& c : cases) {
    Simulator sim({SimTerminal(5, c.channel)});
    // Before any connect the call answers 6.
    EXPECT_EQ(NewDownLoadFontLibrary(2, path.c_str(), 0), 6) << c.what << ": no connection";
    ASSERT_EQ(ConnectDevice(BlockFor(sim, 0, 5, c.comm_type)), 0) << c.what;
    // Sets the word parameters to type 9 at 8192. The download below must replace the type and
    // move the end, but keep the start.
    ASSERT_EQ(NewWriteWordParam(9, 8192), 0) << c.what;
    // A missing file answers 23, an empty one 15 and a null path 12. None of them sends a
    // FontBegin.
    EXPECT_EQ(NewDownLoadFontLibrary(2, (home_ / "none.bin").c_str(), 0), 23) << c.what;
    EXPECT_EQ(NewDownLoadFontLibrary(2, (home_ / "empty.bin").c_str(), 0), 15) << c.what;
    EXPECT_EQ(NewDownLoadFontLibrary(2, nullptr, 0), 12) << c.what;
    EXPECT_EQ(sim.Received(0, fn::kFontBegin), 0u) << c.what << ": nothing sent";
    // 77 goes into FontBegin's Reserved argument, as the named check below shows.
    ASSERT_EQ(NewDownLoadFontLibrary(2, path.c_str(), 77), 0) << c.what;
    EXPECT_EQ(sim.Executed(0, fn::kFontData), 5u) << c.what << ": 4 x 1024 + 904";
    EXPECT_EQ(sim.Setting(0, "FontSize"), "5000") << c.what;
    EXPECT_EQ(sim.Setting(0, "FontType"), "2") << c.what;
    // The check kept is sdk::FrameCheck over the whole font, cast to int32.
    EXPECT_EQ(sim.Setting(0, "FontCheck"),
              std::to_string(static_cast<int32_t>(sdk::FrameCheck(font))))
        << c.what;
    EXPECT_EQ(sim.Setting(0, "FontBegin.Reserved"), "77") << c.what;
    int32_t type = -1, start = -1, end = -1;
    ASSERT_EQ(NewReadWordParam(&type, &start, &end), 0) << c.what;
    // The type is now the font's 2, the start stays 8192, and the end is the start plus the 5000
    // bytes.
    EXPECT_EQ(Vals(type, start, end), Vals(2, 8192, 8192 + 5000)) << c.what;
    // Closed, so the next case connects to its own simulator.
    CloseDevice();
  }
}

// NewInitDeviceSetting puts the settings back to their defaults and leaves
// the terminal's identity and communication alone; with 1 it goes back to
// what NewFixedUserParam fixed.
TEST_F(SettingsTest, InitDeviceSettingPutsTheDefaultsBack) {
  Simulator sim({SimTerminal(5, ChannelKind::kTcp)});
  ASSERT_EQ(ConnectDevice(BlockFor(sim, 0, 5, 1)), 0);
  const uint32_t h = GetDevHandle();
  // Reads the settings Init should reset, then the identity and communication settings it should
  // keep: baud, type text, serial and Wi-Fi name, in that order at the end.
  auto snapshot = [h] {
    int32_t mode = -1, length = -1, control = -1, baud = -1, id = 0, wmode = -1;
    Buffer card(TARNVALE_TEXT_SIZE), model(TARNVALE_TEXT_SIZE), serial(TARNVALE_SERIAL_TEXT_SIZE),
        name(TARNVALE_WIFI_TEXT_SIZE), pwd(TARNVALE_WIFI_TEXT_SIZE);
    char* doors = nullptr;
    int32_t m = 0, cls = 0;
    double v = 0;
    EXPECT_EQ(NewReadDeviceWorkMode(&mode), 0);
    EXPECT_EQ(ReadDeviceCardLength(&length), 0);
    EXPECT_EQ(NewReadManagerCard(2, &control, card.text()), 0);
    EXPECT_EQ(NewReadDoorState(&doors), 0);
    EXPECT_EQ(InsideNewReadCommBaudRate(3, &baud), 0);
    EXPECT_EQ(NewGetClockModel(&m, &v, &cls, model.text()), 0);
    EXPECT_EQ(ReadClockSerialNo(h, serial.text()), 0);
    EXPECT_EQ(ReadClockWIFI(h, &id, &wmode, name.text(), pwd.text()), 0);
    return Vals(mode, length, control, card.str(), doors ? doors : "", baud, model.str(), serial.str(),
                name.str());
  };
  // Vals ends every value with '|', so Vals(a, b) + Vals(c) equals Vals(a, b, c), and this tail
  // can be appended to each expected snapshot.
  const std::string kept = Vals(9600, "TYPE-7 V1.00", 888, "net");  // identity and communication
  ASSERT_EQ(NewSetDeviceWorkMode(5), 0);
  ASSERT_EQ(NewSetDeviceCardLength(12), 0);
  ASSERT_EQ(NewSetManagerCard(2, 1, "M-2", "p"), 0);
  ASSERT_EQ(NewSetDoorOpen("11"), 0);
  ASSERT_EQ(InsideNewSetCommBaudRate(3, 9600), 0);
  ASSERT_EQ(InsideNewSetDeviceTypeString("TYPE-7"), 0);
  ASSERT_EQ(PrivateSetDeviceSerial(5, 888), 0);
  ASSERT_EQ(SetClockWIFI(h, 0, 1, "net", "pw"), 0);
  ASSERT_EQ(NewControlDevice(7), 0);
  // The control word is stored as a setting and read back by name.
  EXPECT_EQ(sim.Setting(0, "NewControlDevice.ControlWord"), "7");
  EXPECT_EQ(snapshot(), Vals(5, 12, 1, "M-2", "1100") + kept);
  ASSERT_EQ(NewInitDeviceSetting(0), 0);
  // Factory defaults are work mode 0, card length 10, an empty manager card with control 0 and all
  // doors closed.
  EXPECT_EQ(snapshot(), Vals(0, 10, 0, "", "0000") + kept) << "factory defaults";
  // Fixed user parameters come back with 1; 0 is the factory again.
  ASSERT_EQ(NewSetDeviceWorkMode(9), 0);
  ASSERT_EQ(NewSetDeviceCardLength(15), 0);
  // Fixes work mode 9 and card length 15, with the manager card still cleared by the reset before.
  ASSERT_EQ(NewFixedUserParam(1), 0);
  ASSERT_EQ(NewSetDeviceWorkMode(3), 0);
  ASSERT_EQ(NewSetManagerCard(2, 4, "M-X", "q"), 0);
  // Undoes the later work mode 3 and manager card, returning to what was fixed.
  ASSERT_EQ(NewInitDeviceSetting(1), 0);
  EXPECT_EQ(snapshot(), Vals(9, 15, 0, "", "0000") + kept) << "the fixed parameters";
  int32_t all[8];
  ASSERT_EQ(NewReadAllDeviceWorkMode(&all[0], &all[1], &all[2], &all[3], &all[4], &all[5], &all[6], &all[7]), 0);
  EXPECT_EQ(all[0], 9) << "the all-modes value agrees";
  // 0 goes to the factory values even after parameters were fixed.
  ASSERT_EQ(NewInitDeviceSetting(0), 0);
  EXPECT_EQ(snapshot(), Vals(0, 10, 0, "", "0000") + kept);
}

// The screen and scroll texts are what the terminal shows: visible in its
// state by name, control bytes and all.
TEST_F(SettingsTest, ScreenTextsShowInTheTerminalsState) {
  Simulator sim({SimTerminal(5, ChannelKind::kUdp)});
  ASSERT_EQ(ConnectDevice(BlockFor(sim, 0, 5, 2)), 0);
  // 12 bytes with a carriage return and a control byte inside them, and no NUL among the 12.
  const char screen[] = "Hello\r\x01World";
  ASSERT_EQ(NewSetDisplayScreen(10, screen, 12), 0);
  ASSERT_EQ(NewSetDisplayScroll(3, "News ticker", 11), 0);
  // Control bytes show as \x escapes in the stored text, and nothing after them is lost.
  EXPECT_EQ(sim.Setting(0, "NewSetDisplayScreen.DisplayInfo"), "\"Hello\\x0d\\x01World\"");
  EXPECT_EQ(sim.Setting(0, "NewSetDisplayScreen.DisplayTime"), "10");
  EXPECT_EQ(sim.Setting(0, "NewSetDisplayScroll.DisplayInfo"), "\"News ticker\"");
  EXPECT_EQ(sim.Setting(0, "NewSetDisplayScroll.DisplayInfoLen"), "11");
  std::vector<uint8_t> big(TARNVALE_DISPLAY_BLOCK_SIZE + 1, 'x');
  // One byte more than a display block is refused with 12, and logo 256 is refused as no such
  // logo.
  EXPECT_EQ(NewSetDeviceLogoBmp(0, big.data(), static_cast<int32_t>(big.size())), 12);
  EXPECT_EQ(NewSetDeviceLogoBmp(256, big.data(), 4), 12) << "no such logo";
}

// A state file written before the settings had behaviour of their own loads;
// its values come back, the work modes kept apart then agreeing now.
TEST_F(SettingsTest, StateFileOfTheFormerFormatLoads) {
  const std::string state = (home_ / "old.state").string();
  // The file is in the former format. Its store lines key hex values by an older name, with slots
  // inside the name. A records line, record lines and a lists line carry the record store.
  home_.Write("old.state",
              "terminal 5 id=5 clock=0\n"
              "store 5 WorkMode 4d000000\n"
              "store 5 AllDeviceWorkMode 0100000002000000030000000400000005000000060000000700000008000000\n"
              "store 5 GroupSetup 040000006b657074\n"
              "store 5 DoorTimeParam#02000000 3c000000\n"
              "store 5 CommBaudRate#02000000 80250000\n"
              "store 5 DeviceLanguage 01000000\n"
              "store 5 RemoteIP 090000003132372e302e302e39591b000002000000010000007801000000\n"
              "records 5 next=3 deleted-cursor=0\n"
              "record 5 1 n 5 2024-01-10 12:00:00 1000000001\n"
              "record 5 2 r 5 2024-01-10 12:01:00 1000000002\n"
              "lists 5 capacity=10000\n");
  // The simulator loads the former file at start.
  Simulator sim({SimTerminal(5, ChannelKind::kTcp)}, state);
  ASSERT_EQ(ConnectDevice(BlockFor(sim, 0, 5, 1)), 0);
  int32_t mode = -1, seconds = -1, baud = -1, language = -1;
  ASSERT_EQ(NewReadDeviceWorkMode(&mode), 0);
  int32_t all[8];
  ASSERT_EQ(NewReadAllDeviceWorkMode(&all[0], &all[1], &all[2], &all[3], &all[4], &all[5], &all[6], &all[7]), 0);
  ASSERT_EQ(NewReadDoorTimeParam(2, &seconds), 0);
  ASSERT_EQ(InsideNewReadCommBaudRate(2, &baud), 0);
  ASSERT_EQ(ReadDeviceLanguage(&language), 0);
  Buffer group(TARNVALE_TEXT_SIZE), ip(TARNVALE_TEXT_SIZE), param(TARNVALE_TEXT_SIZE);
  ASSERT_EQ(NewReadDeviceGroupSetup(group.text()), 0);
  int32_t port = -1, type = -1, length = -1;
  ASSERT_EQ(NewReadRemoteIP(ip.text(), &port, &type, param.text(), &length), 0);
  // The single WorkMode and the first all-modes value both read 77; the other all-modes values,
  // such as 2 and 8, come from the all-modes line.
  EXPECT_EQ(Vals(mode, all[0], all[1], all[7], seconds, baud, language, group.str()),
            Vals(77, 77, 2, 8, 60, 9600, 1, "kept"));
  EXPECT_EQ(Vals(ip.str(), port, type, param.str(), length), Vals("127.0.0.9", 7001, 2, "x", 1));
  // The two record lines load as one fresh record and one read record.
  EXPECT_EQ(sim.Records(0), (sim::RecordCounts{.fresh = 1, .read = 1, .deleted = 0}));
  // Written again, the values have their names; an empty text is kept as
  // an empty value, and everything is read back after a restart.
  ASSERT_EQ(NewSetDeviceScheduling(""), 0);
  CloseDevice();
  std::ifstream in(state);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // After the Set and the close, the file holds setting lines by Function.Argument name, in the
  // form the library uses, WordMode included.
  for (const char* line : {"setting 5 NewSetDeviceGroupSetup.GroupSetup \"kept\"\n",
                           "setting 5 NewSetDoorTimeParam.TimeSecond#2 60\n",
                           "setting 5 NewSetAllDeviceWorkMode.WordMode 77\n",
                           "setting 5 NewSetDeviceScheduling.Scheduling \"\"\n"})
    EXPECT_NE(text.find(line), std::string::npos) << line << " in\n" << text;
  // A restart from the rewritten file gives back the empty text, the work mode and the upload
  // address.
  Simulator again({SimTerminal(5, ChannelKind::kTcp)}, state);
  EXPECT_EQ(again.Setting(0, "Scheduling"), "\"\"");
  EXPECT_EQ(again.Setting(0, "WorkMode"), "77");
  EXPECT_EQ(again.Setting(0, "NewSetRemoteIP.RemoteIP"), "\"127.0.0.9\"");
  // An empty value on a store line of that former form loads too.
  home_.Write("old.state", "store 5 GroupSetup\n");
  // A store line with no value loads as an empty text.
  Simulator empty({SimTerminal(5, ChannelKind::kTcp)}, state);
  EXPECT_EQ(empty.Setting(0, "GroupSetup"), "\"\"") << "bytes no Set wrote read as never set";
}

// Every function the automation members of the clock-settings, network,
// door and display families call is one the terminal knows: sent with zero
// values, none answers 11 (a value the terminal cannot take answers 12, a
// font piece without its begin 17).
TEST(SettingsFunctions, NoneAnswersNotSupported) {
  const char* names[] = {
      "ChangeDeviceLanguage", "InsideNewReadCommBaudRate", "InsideNewReadLanIP",
      "InsideNewSetCommBaudRate", "InsideNewSetDeviceTypeString", "InsideNewSetLanIP",
      "NewControlDevice", "NewFixedUserParam", "NewGetClockModel", "NewGetDeviceType",
      "NewInitDeviceSetting", "NewReadAllDeviceWorkMode", "NewReadAttendMachineMode",
      "NewReadAutoCorrectTime", "NewReadBlackLightDisplayType", "NewReadCardArrayOfOpenDoor",
      "NewReadCardCountOfOpenDoor", "NewReadCardFormatDirectory", "NewReadCardResultType",
      "NewReadCardTimeInterval", "NewReadClockInResult", "NewReadClockMark",
      "NewReadConsumeMachineMode", "NewReadDayProperty", "NewReadDeviceCustomMask",
      "NewReadDeviceExtraInterMode", "NewReadDeviceGroupSetup", "NewReadDeviceLoginDisplayString",
      "NewReadDeviceLogoBmp", "NewReadDeviceRecordSaveMode", "NewReadDeviceRingControlMode",
      "NewReadDeviceScheduling", "NewReadDeviceWorkMode", "NewReadDeviceWorkTime",
      "NewReadDisplayBackLight", "NewReadDisplaySetup", "NewReadDisplaySetupEx",
      "NewReadDoorControlParam", "NewReadDoorLinkageParam", "NewReadDoorMachineMode",
      "NewReadDoorOpenKind", "NewReadDoorParam", "NewReadDoorReaderEnterType", "NewReadDoorState",
      "NewReadDoorTimeParam", "NewReadHolidayParamFor943", "NewReadInterfaceParam",
      "NewReadManagerCard", "NewReadNameListFormatEx", "NewReadPassTimeParamFor943",
      "NewReadPowerONDislpyString", "NewReadRecordWarning", "NewReadRemoteIP",
      "NewReadSchedulingDisplayString", "NewReadStateLampTime", "NewReadStateTimeParamFor943",
      "NewReadTimeDisplayString", "NewReadTimeGroup", "NewReadTimePeriods", "NewReadWeekProperty",
      "NewReadWordBmp", "NewReadWordParam", "NewRealControlDoor", "NewRealReadDoorState",
      "NewSetAlarm", "NewSetAllDeviceWorkMode", "NewSetAttendMachineMode", "NewSetAutoCorrectTime",
      "NewSetBlackLightDisplayType", "NewSetCardArrayOfOpenDoor", "NewSetCardCountOfOpenDoor",
      "NewSetCardFormatDirectory", "NewSetCardResultType", "NewSetCardTimeInterval",
      "NewSetClockInResult", "NewSetClockMark", "NewSetConsumeMachineMode", "NewSetDayProperty",
      "NewSetDeviceCardLength", "NewSetDeviceCustomMask", "NewSetDeviceExtraInterMode",
      "NewSetDeviceGroupSetup", "NewSetDeviceLoginDisplayString", "NewSetDeviceLogoBmp",
      "NewSetDeviceRecordSaveMode", "NewSetDeviceRingControlMode", "NewSetDeviceScheduling",
      "NewSetDeviceWorkMode", "NewSetDeviceWorkTime", "NewSetDisplayBackLight",
      "NewSetDisplayScreen", "NewSetDisplayScroll", "NewSetDisplaySetup", "NewSetDisplaySetupEx",
      "NewSetDoorLinkageParam", "NewSetDoorMachineMode", "NewSetDoorOpen", "NewSetDoorOpenKind",
      "NewSetDoorParam", "NewSetDoorPassword", "NewSetDoorReaderEnterType", "NewSetDoorTimeParam",
      "NewSetHolidayParamFor943", "NewSetInterfaceParam", "NewSetManagerCard",
      "NewSetPassTimeParamFor943", "NewSetPowerONDislpyString", "NewSetRecordWarning",
      "NewSetRemoteIP", "NewSetSchedulingDisplayString", "NewSetStateLampTime",
      "NewSetStateTimeParamFor943", "NewSetTimeDisplayString", "NewSetTimeGroup",
      "NewSetTimePeriods", "NewSetWeekProperty", "NewWriteWordBmp", "NewWriteWordPage",
      "NewWriteWordParam", "ReadClockApplicationMode", "ReadClockSerialNo", "ReadClockWIFI",
      "ReadCenProvClockID", "ReadDeviceCardLength", "ReadDeviceLanguage", "ReadDeviceTime",
      "ReadDeviceVoice", "ReadDoorPassword", "ReadEMAPKey", "ReadRemoteIPEx", "ReadRingTime",
      "SetCenProvClockID", "SetClockApplicationMode", "SetClockWIFI", "SetDeviceLanguage",
      "SetDeviceTime", "SetDeviceVoice", "SetEMAPKey", "SetRemoteIPEx", "SetRingTime", "Setbuzz",
      // NewDownLoadFontLibrary's pieces; TransformCodePage reaches no terminal.
      "FontBegin", "FontData", "FontEnd",
  };
  // No library connection is used; requests are framed by hand and sent straight to the
  // simulator's TCP port.
  Simulator sim({SimTerminal(5, ChannelKind::kTcp)});
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(sim.Port(0));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  sdk::FrameReader reader;
  uint32_t sequence = 0;
  for (const char* name : names) {
    // Each name must have a spec, and its route must go to a connected terminal.
    const sdk::FunctionSpec* f = sdk::FindFunction(name);
    ASSERT_NE(f, nullptr) << name;
    ASSERT_EQ(f->route, sdk::Route::kConnected) << name;
    // Sequences count from 1. The payload holds each request argument's zero value, encoded as the
    // spec lays it out.
    const auto request = sdk::EncodeFrame(
        {.sequence = ++sequence, .device = 5, .function = f->code,
         .payload = sdk::EncodeArgs(*f, sdk::Direction::kRequest,
                                    sdk::ZeroValues(*f, sdk::Direction::kRequest))});
    ASSERT_EQ(::write(fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
    std::optional<sdk::Frame> reply;
    // The reader outlives each request, so bytes of a frame that arrived split across reads stay
    // with it until Next gives a whole frame.
    while (!(reply = reader.Next())) {
      uint8_t buf[4096];
      const ssize_t n = ::read(fd, buf, sizeof buf);
      // A closed socket or a read error ends the test here instead of looping.
      ASSERT_GT(n, 0) << name;
      reader.Feed(ConstBytes(buf, static_cast<size_t>(n)));
    }
    // The reply must carry the request's sequence, so a status is never judged against another
    // function's reply.
    EXPECT_EQ(reply->sequence, sequence) << name;
    // Only 11 fails this test; 12, 17 or any other status means the terminal knows the function.
    EXPECT_NE(reply->status, 11) << name;
  }
  ::close(fd);
}

// The setter of the card length is newer than the other functions: this
// library exports it, a library without it (the reduced one) still loads.
TEST(SettingsExports, ALibraryWithoutTheCardLengthSetterStillLoads) {
  struct Case {
    const char* path;
    bool has_setter;
  } cases[] = {{TARNVALE_LIBRARY, true}, {TARNVALE_REDUCED_LIBRARY, false}};
  for (const auto& c : cases) {
    // RTLD_NOW resolves every symbol at load, so a library that needs a missing symbol fails here.
    // RTLD_LOCAL keeps the two libraries' symbols apart.
    void* lib = ::dlopen(c.path, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << c.path << ": " << ::dlerror();
    // The setter must be exported by the full library and absent from the reduced one.
    EXPECT_EQ(::dlsym(lib, "NewSetDeviceCardLength") != nullptr, c.has_setter) << c.path;
    // Both libraries must still export ConnectDevice, so the reduced one is usable.
    EXPECT_NE(::dlsym(lib, "ConnectDevice"), nullptr) << c.path;
    ::dlclose(lib);
  }
}

}  // namespace
