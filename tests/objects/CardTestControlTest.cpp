// CardControl and TestControl called remotely: the server program started
// by process id in a temporary home, driving a simulated terminal over
// loopback through the bundled libtarnvale.so (seen through the counting
// library, which writes down every connect and close).
//
// What the terminal received is read from the simulator (the in-values of
// the last request per function, decoded by the function table) and from
// its settings by name; every expected value below is written out by hand.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "DeviceProtocol.h"
#include "JsonValue.h"
#include "RpcClient.h"
#include "Simulator.h"
#include "TarnvaleCardControl.h"
#include "support/OneTerminalSite.h"

using namespace itarnvale;
using namespace itarnvale::test;
using itarnvale::sim::ChannelKind;
using itarnvale::sim::Simulator;
namespace fn = itarnvale::sdk::fn;

namespace {

// The M1 format of the worked example: values 7 and -2, one entry 1..6.
Json M1Example() { return Json::array({7, -2, 1, Json::array({Json::array({1, 2, 3, 4, 5, 6})})}); }
const std::string kM1ExampleHex = "07000000" "feffffff" "01000000"
                                  "01000000" "02000000" "03000000" "04000000" "05000000" "06000000";

enum class Cls { kCard, kTest };

// Terminal 5 over TCP with a CardControl and a TestControl.
class CardTest : public OneTerminalSite {
 protected:
  void SetUp() override {
    StartSite();
    card = Create("CardControl");
    test = Create("TestControl");
  }
  using OneTerminalSite::Invoke;
  Json Invoke(Cls c, const std::string& member, Json args) {
    return Invoke(c == Cls::kCard ? card : test, member, std::move(args));
  }

  Json card, test;
};

}  // namespace

// ---------------------------------------------------------------------------
// The M1 card format block, worked examples.

TEST(M1CardFormat, ParamsToBlockAndBack) {
  const M1Block block = M1ParamsToBlock(JsonToVariant(M1Example()));
  EXPECT_EQ(Hex(std::vector<uint8_t>(block.begin(), block.end())), kM1ExampleHex + Z(396 - 36));
  EXPECT_EQ(VariantToJson(M1BlockToParams(block)), M1Example());

  // Two entries: element 3 holds two arrays of six.
  const Json two = Json::array({0, 1, 2, Json::array({Json::array({1, 1, 1, 1, 1, 1}),
                                                     Json::array({-1, 0, 65536, 2, 3, 4})})});
  const M1Block b2 = M1ParamsToBlock(JsonToVariant(two));
  EXPECT_EQ(Hex(std::vector<uint8_t>(b2.begin() + 36, b2.begin() + 60)),
            "ffffffff" "00000000" "00000100" "02000000" "03000000" "04000000");
  EXPECT_EQ(VariantToJson(M1BlockToParams(b2)), two);

  // n = 0: element 3 is an empty array, whatever the client put there.
  const M1Block b0 = M1ParamsToBlock(JsonToVariant(Json::array({5, 6, 0, "ignored"})));
  EXPECT_EQ(Hex(std::vector<uint8_t>(b0.begin(), b0.end())), "05000000" "06000000" + Z(388));
  EXPECT_EQ(VariantToJson(M1BlockToParams(b0)), Json::array({5, 6, 0, Json::array()}));

  // A terminal that reports 17 entries gets the 16 the block holds; a
  // negative count none.
  M1Block wild{};
  EncodeInt32(wild, m1_layout::kCount, 17);
  EXPECT_EQ(VariantToJson(M1BlockToParams(wild))[3].size(), 16u);
  EncodeInt32(wild, m1_layout::kCount, -3);
  EXPECT_EQ(VariantToJson(M1BlockToParams(wild))[2], 0);
}

TEST(M1CardFormat, ParamsThatDescribeNoBlockAreRefused) {
  const Json refused[] = {
      Json::array({1, 2, 17, Json::array()}),                        // more entries than the block holds
      Json::array({1, 2, -1, Json::array()}),                        // a negative count
      Json::array({1, 2, 2, Json::array({Json::array({1, 2, 3, 4, 5, 6})})}),  // fewer entries than stated
      Json::array({1, 2, 1, Json::array({Json::array({1, 2, 3, 4, 5})})}),     // an entry of five
      Json::array({1, 2, 1, 7}),                                     // entries that are no array
      Json::array({1, 2, 0}),                                        // three elements
      Json(5),                                                       // no array at all
  };
  for (const Json& p : refused) {
    try {
      M1ParamsToBlock(JsonToVariant(p));
      ADD_FAILURE() << p.dump() << " was accepted";
    } catch (const BadArgument& e) {
      EXPECT_EQ(e.code(), 12) << p.dump();
    }
  }
  EXPECT_THROW(M1ParamsToBlock(JsonToVariant(Json::array({1, "x", 0, Json::array()}))), TypeMismatch);
}

TEST(IDCardType, StoredValues) {
  EXPECT_EQ(IDCardTypeValue(""), 10);
  EXPECT_EQ(IDCardTypeValue("3"), 3);
  EXPECT_EQ(IDCardTypeValue("-4"), -4);
  EXPECT_EQ(IDCardTypeValue("3a"), 10);
  EXPECT_EQ(IDCardTypeValue("x"), 10);
}

// ---------------------------------------------------------------------------
// Every Set/Read pair: the Set's arguments reach the terminal in the
// library's order, the terminal keeps them (read back by name from the
// simulator where it names them), and the Read gives them back.

struct PairCase {
  Cls cls;
  const char* set;
  Json set_args;  // after Dev_ID
  uint16_t set_code;
  Json received;  // the Set's in-values as the terminal decoded them
  const char* read;
  Json read_args;  // after Dev_ID
  Json outs;       // the Read's outs
  std::vector<std::pair<const char*, const char*>> kept;  // settings by name
};

TEST_F(CardTest, EverySetReadPairRoundTrips) {
  const PairCase cases[] = {
      {Cls::kCard, "SetBlockParam", {4, 8, 12}, fn::kNewSetBlockParam, {4, 8, 12},
       "ReadBlockParam", {0, 0, 0}, {{"BaseInfoBlockNo", 4}, {"ConsumeBlockNo", 8}, {"PunchCardBlockNo", 12}},
       {{"NewSetBlockParam.ConsumeBlockNo", "8"}}},
      {Cls::kCard, "SetMFCardPwdSelect", {2}, fn::kNewSetMFCardPassWordSelect, {2},
       "ReadMFCardPwdSelect", {0}, {{"Select", 2}}, {}},
      // The library's third and fourth values are 0 from the Set.
      {Cls::kCard, "SetCheckCardParam", {5, 9}, fn::kSetCheckCardParam, {5, 9, 0, 0},
       "ReadCheckCardParam", {0, 0}, {{"M1Param", 5}, {"CPUParam", 9}}, {}},
      {Cls::kCard, "SetM1CardFormatParam", {3, M1Example()}, fn::kSetM1CardFormatParam, {3, H(kM1ExampleHex), 396},
       "ReadM1CardFormatParam", {3, nullptr}, {{"Params", M1Example()}}, {}},
      {Cls::kCard, "SetCPUTransactionFileInfo", {1, 16129, "A0000003330101", 14}, fn::kSetCPUTransactionFileInfo,
       {1, 16129, "A0000003330101", 14},
       "ReadCPUTransactionFileInfo", {0, 0, "", 0},
       {{"EnabledBit", 1}, {"FID", 16129}, {"AID", "A0000003330101"}, {"AIDLen", 14}}, {}},
      // AIDLen goes as given, whatever the text's length: the library reads
      // the AID to its NUL.
      {Cls::kCard, "SetCPUTransactionFileInfo", {0, 2, "A0", 1024}, fn::kSetCPUTransactionFileInfo, {0, 2, "A0", 1024},
       "ReadCPUTransactionFileInfo", {9, 9, "", 9}, {{"EnabledBit", 0}, {"FID", 2}, {"AID", "A0"}, {"AIDLen", 1024}},
       {}},
      {Cls::kCard, "SetCPUTransactionFileInfo", {3, 4, "", -1}, fn::kSetCPUTransactionFileInfo, {3, 4, "", -1},
       "ReadCPUTransactionFileInfo", {9, 9, "x", 9}, {{"EnabledBit", 3}, {"FID", 4}, {"AID", ""}, {"AIDLen", -1}}, {}},
      {Cls::kCard, "SetAuthorMode", {3}, fn::kSetAuthorMode, {3}, "ReadAuthorMode", {0}, {{"AuthorMode", 3}}, {}},

      // 2^40 + 5 reaches the terminal whole.
      {Cls::kTest, "SetDeviceSerial", {17, 1099511627781LL}, fn::kPrivateSetDeviceSerial, {17, 1099511627781LL},
       "ReadDeviceSerial", {0, 0}, {{"Addr", 17}, {"Serial", 1099511627781LL}}, {}},
      {Cls::kTest, "SetLanIPAndMac", {"127.0.0.9", "127.0.0.0", "255.0.0.0", 5005, 5006, 1, "00-11-22-33-44-55"},
       fn::kPrivateSetLanIPAndMac, {"127.0.0.9", "127.0.0.0", "255.0.0.0", 5005, 5006, 1, "00-11-22-33-44-55"},
       "ReadLanIPAndMac", {"", "", "", 0, 0, 0, ""},
       {{"PortAddr", "127.0.0.9"}, {"SubNet", "127.0.0.0"}, {"MaskAddr", "255.0.0.0"}, {"TCPPort", 5005},
        {"UDPPort", 5006}, {"AutoIP", 1}, {"MacAddr", "00-11-22-33-44-55"}}, {}},
      {Cls::kTest, "SetDeviceTypeAndVersion", {"TV-900", "2.31", "TV-900 V2.31 build 7 of thirty"},
       fn::kPrivateSetDeviceTypeAndEdition, {"TV-900", "2.31", "TV-900 V2.31 build 7 of thirty"},
       "ReadDeviceTypeAndVerion", {"a", "b", "c"},
       {{"DeviceType", "TV-900"}, {"SoftVersion", "2.31"}, {"VersionString", "TV-900 V2.31 build 7 of thirty"}}, {}},
      {Cls::kTest, "SetLcdTypeAndMode", {33}, fn::kInsideNewSetLcdTypeAndMode, {33},
       "ReadLcdTypeAndMode", {0}, {{"TypeAndMode", 33}}, {}},
      {Cls::kTest, "SetCOMInfo", {2, 9600}, fn::kInsideNewSetCOMInfo, {2, 9600},
       "ReadCOMInfo", {2, 0}, {{"Info", 9600}}, {}},
      {Cls::kTest, "SetCOMOuterModule", {3, 4}, fn::kInsideNewSetCOMOuterModule, {3, 4},
       "ReadCOMOuterModule", {3, 0}, {{"Info", 4}}, {}},
      // Bytes with zeros among them, written to the RAM and read back as
      // bytes: the count read and the 8-bit sum of 00 01 fe 00.
      {Cls::kTest, "WriteMemory", {1, 16, 0, 4, B("0001fe00")}, fn::kPrivateWriteMemory, {1, 16, 0, 4, H("0001fe00")},
       "ReadMemory", {1, 16, 4, B(""), 0, 0},
       {{"WordCount", 4}, {"WordData", H("0001fe00")}, {"CheckOunt", 255}, {"Result", 0}}, {}},
  };
  for (const PairCase& c : cases) {
    const std::string what = std::string(c.set) + " / " + c.read;
    Json args = c.set_args;
    args.insert(args.begin(), 5);
    EXPECT_EQ(Invoke(c.cls, c.set, args)["return"], 0) << what;
    ExpectReceived(c.set_code, c.received, what);
    for (const auto& [name, value] : c.kept) EXPECT_EQ(sim->Setting(0, name), value) << what << ", " << name;
    args = c.read_args;
    args.insert(args.begin(), 5);
    Json r = Invoke(c.cls, c.read, args);
    if (std::string(c.read) != "ReadMemory") {
      EXPECT_EQ(r["return"], 0) << what;
    }
    ExpectOuts(r, c.outs, what);
  }
  // What the RAM holds now, byte for byte.
  const std::vector<uint8_t> ram = sim->Memory(0, sim::MemoryStore::kRam);
  EXPECT_EQ(Hex(std::vector<uint8_t>(ram.begin() + 14, ram.begin() + 22)), "ffff0001fe00ffff");
}

// The members without a Read: what reaches the terminal, and what it keeps.
TEST_F(CardTest, SetOnlyMembersReachTheTerminal) {
  const struct {
    Cls cls;
    const char* member;
    Json args;  // after Dev_ID
    uint16_t code;
    Json received;
    std::vector<std::pair<const char*, const char*>> kept;
  } cases[] = {
      {Cls::kCard, "ControlICCard", {2, 9, "FFFFFFFFFFFF"}, fn::kNewControlICCard, {2, 9, "FFFFFFFFFFFF"},
       {{"NewControlICCard.Block", "9"}}},
      // The password of six characters passes the length 6.
      {Cls::kCard, "WriteRFIDCardPassword", {2, "abcdef"}, fn::kWriteRFIDCardPassword, {2, "abcdef", 6}, {}},
      {Cls::kCard, "SetICCardPassword", {1, "FFFFFFFFFFFF", "123456ABCDEF"}, fn::kNewWriteICCardPassWord,
       {1, "FFFFFFFFFFFF", "123456ABCDEF"}, {}},
      {Cls::kTest, "Testwatchdog", {1}, fn::kPrivateWatchDog, {1}, {{"PrivateWatchDog.Act", "1"}}},
      {Cls::kTest, "EnterAutoUpgrade", Json::array(), fn::kPrivateAutoUpgrade, Json::array(), {}},
      {Cls::kTest, "EnterNormalword", Json::array(), fn::kPrivateNormalWork, Json::array(), {}},
      // A card type of 1 passes the 32-bit value 1.
      {Cls::kTest, "FlushCard", {1, B("0012"), 2}, fn::kPrivateFlushCard, {1, H("0012"), 2}, {}},
  };
  for (const auto& c : cases) {
    Json args = c.args;
    args.insert(args.begin(), 5);
    EXPECT_EQ(Invoke(c.cls, c.member, args)["return"], 0) << c.member;
    ExpectReceived(c.code, c.received, c.member);
    for (const auto& [name, value] : c.kept) EXPECT_EQ(sim->Setting(0, name), value) << c.member << ", " << name;
  }
  // The IC card password in force changed: the old one no longer opens it.
  EXPECT_EQ(Invoke(card, "SetICCardPassword", {5, 1, "FFFFFFFFFFFF", "000000000000"})["return"], 12);
  EXPECT_EQ(Invoke(card, "SetICCardPassword", {5, 1, "123456ABCDEF", "000000000000"})["return"], 0);
}

// The reads that answer what the terminal is, not what was set.
TEST_F(CardTest, TerminalAnswersOfTheTestFunctions) {
  const struct {
    const char* member;
    Json args;  // after Dev_ID
    Json outs;
  } cases[] = {
      // Key 2: the flash size in KiB (2 MiB).
      {"ReadSystemInfo", {2}, {{"KeyNo", 2048}}},
      // No firmware upgrade installed.
      {"DeviceUpgrade", {9}, {{"UpgradeResult", 0}}},
      // Action 1 tests the keypad; action 0 echoes the data, here bytes.
      {"TestDeviceFunction", {1, 7, "before", 0}, {{"ActResult", 1}, {"DataResult", "keypad ok"}, {"DataResultlen", 9}}},
      {"TestDeviceFunction", {0, 7, B("68656c6c6f"), 5},
       {{"ActResult", 0}, {"DataResult", H("68656c6c6f")}, {"DataResultlen", 5}}},
      // The EEPROM is erased; 16 bytes wanted 2 bytes before its end give 2.
      {"ReadMemory", {2, 8190, 16, B(""), 0, 0}, {{"WordCount", 2}, {"WordData", H("ffff")}, {"CheckOunt", 254},
                                                {"Result", 0}}},
  };
  for (const auto& c : cases) {
    Json args = c.args;
    args.insert(args.begin(), 5);
    Json r = Invoke(test, c.member, args);
    if (std::string(c.member) != "ReadMemory") {
      EXPECT_EQ(r["return"], 0) << c.member;
    }
    ExpectOuts(r, c.outs, c.member);
  }
}

// A flushed card is a swipe that the terminal's records hold, with zero
// bytes of a binary card number kept.
TEST_F(CardTest, FlushedCardsAreStoredSwipes) {
  EXPECT_EQ(Invoke(test, "FlushCard", {5, 0, "12345678", 8})["return"], 0);
  EXPECT_EQ(Invoke(test, "FlushCard", {5, 1, B("001200ab"), 4})["return"], 0);
  // Six characters of the text only.
  EXPECT_EQ(Invoke(test, "FlushCard", {5, 0, "87654321", 6})["return"], 0);
  EXPECT_EQ(sim->RecordCards(0), (std::vector<std::string>{"12345678", "001200AB", "876543"}));
}

// ---------------------------------------------------------------------------
// Arguments refused before any library call: 12 (8 for an element that is
// no number), nothing sent to the terminal.

TEST_F(CardTest, ArgumentsRefusedBeforeAnyCall) {
  const struct {
    Cls cls;
    const char* member;
    Json args;  // after Dev_ID
    uint16_t code;
    int32_t result;
  } cases[] = {
      {Cls::kCard, "SetM1CardFormatParam", {1, Json::array({1, 2, 17, Json::array()})}, fn::kSetM1CardFormatParam, 12},
      {Cls::kCard, "SetM1CardFormatParam", {1, Json::array({1, 2, -1, Json::array()})}, fn::kSetM1CardFormatParam, 12},
      {Cls::kCard, "SetM1CardFormatParam", {1, Json::array({1, 2, 2, Json::array({Json::array({1, 2, 3, 4, 5, 6})})})},
       fn::kSetM1CardFormatParam, 12},
      {Cls::kCard, "SetM1CardFormatParam", {1, "no array"}, fn::kSetM1CardFormatParam, 12},
      {Cls::kCard, "SetM1CardFormatParam", {1, Json::array({"x", 2, 0, Json::array()})}, fn::kSetM1CardFormatParam, 8},
      {Cls::kTest, "WriteMemory", {1, 0, 0, 5, B("01020304")}, fn::kPrivateWriteMemory, 12},
      {Cls::kTest, "WriteMemory", {1, 0, 0, 3, "ab"}, fn::kPrivateWriteMemory, 12},
      {Cls::kTest, "FlushCard", {0, "1234", 5}, fn::kPrivateFlushCard, 12},
      {Cls::kTest, "FlushCard", {0, "1234", -1}, fn::kPrivateFlushCard, 12},
  };
  ASSERT_NO_FATAL_FAILURE(Connected());
  for (const auto& c : cases) {
    const std::string what = std::string(c.member) + " " + c.args.dump();
    Json args = c.args;
    args.insert(args.begin(), 5);
    const uint64_t before = sim->Received(0, c.code);
    EXPECT_EQ(Invoke(c.cls, c.member, args)["return"], c.result) << what;
    EXPECT_EQ(sim->Received(0, c.code), before) << what << ": reached the terminal";
  }
  // A null password is not sent: the result is the connect's 0.
  const uint64_t before = sim->Received(0, fn::kWriteRFIDCardPassword);
  EXPECT_EQ(Invoke(card, "WriteRFIDCardPassword", {5, 1, nullptr})["return"], 0);
  EXPECT_EQ(sim->Received(0, fn::kWriteRFIDCardPassword), before);
}

// ---------------------------------------------------------------------------
// A status of the terminal comes back as the result; a terminal that does
// not answer gives the library's 7; what the failing reads write.

TEST_F(CardTest, StatusesComeBackAsResult) {
  const struct {
    Cls cls;
    const char* member;
    Json args;    // after Dev_ID
    Json failed;  // the outs after a refusal or no answer (null: not checked)
  } cases[] = {
      {Cls::kCard, "ReadBlockParam", {901, 902, 903},
       {{"BaseInfoBlockNo", 901}, {"ConsumeBlockNo", 902}, {"PunchCardBlockNo", 903}}},
      {Cls::kCard, "SetBlockParam", {1, 2, 3}, {{"BaseInfoBlockNo", 1}, {"ConsumeBolckNo", 2}, {"PunchCardBlockNo", 3}}},
      {Cls::kCard, "ControlICCard", {1, 2, "pw"}, Json::object()},
      {Cls::kCard, "SetICCardPassword", {0, "a", "b"}, Json::object()},
      {Cls::kCard, "SetMFCardPwdSelect", {1}, Json::object()},
      {Cls::kCard, "ReadMFCardPwdSelect", {904}, {{"Select", 904}}},
      {Cls::kCard, "ReadCheckCardParam", {905, 906}, {{"M1Param", 905}, {"CPUParam", 906}}},
      {Cls::kCard, "ReadM1CardFormatParam", {1, "sent"}, {{"Params", "sent"}}},
      {Cls::kCard, "WriteRFIDCardPassword", {1, "pw"}, Json::object()},
      {Cls::kCard, "SetCheckCardParam", {1, 2}, Json::object()},
      {Cls::kCard, "SetM1CardFormatParam", {1, M1Example()}, Json::object()},
      {Cls::kCard, "ReadCPUTransactionFileInfo", {907, 908, "sent", 909},
       {{"EnabledBit", 907}, {"FID", 908}, {"AID", "sent"}, {"AIDLen", 909}}},
      {Cls::kCard, "SetCPUTransactionFileInfo", {1, 2, "A0", 2},
       {{"EnabledBit", 1}, {"FID", 2}, {"AID", "A0"}, {"AIDLen", 2}}},
      {Cls::kCard, "ReadAuthorMode", {910}, {{"AuthorMode", 910}}},
      {Cls::kCard, "SetAuthorMode", {1}, Json::object()},
      {Cls::kTest, "ReadDeviceSerial", {911, 912}, {{"Addr", 911}, {"Serial", 912}}},
      // The texts the library points at start null: empty after a failure.
      {Cls::kTest, "ReadLanIPAndMac", {"a", "b", "c", 913, 914, 915, "d"},
       {{"PortAddr", ""}, {"SubNet", ""}, {"MaskAddr", ""}, {"TCPPort", 913}, {"UDPPort", 914}, {"AutoIP", 915},
        {"MacAddr", ""}}},
      // Zeroed buffers, written whatever the status.
      {Cls::kTest, "ReadDeviceTypeAndVerion", {"a", "b", "c"},
       {{"DeviceType", ""}, {"SoftVersion", ""}, {"VersionString", ""}}},
      {Cls::kTest, "ReadSystemInfo", {1}, {{"KeyNo", 1}}},
      {Cls::kTest, "SetDeviceSerial", {1, 2}, Json::object()},
      {Cls::kTest, "SetLanIPAndMac", {"a", "b", "c", 1, 2, 3, "d"}, Json::object()},
      {Cls::kTest, "SetDeviceTypeAndVersion", {"a", "b", "c"}, Json::object()},
      {Cls::kTest, "WriteMemory", {1, 0, 0, 1, "a"}, Json::object()},
      {Cls::kTest, "FlushCard", {0, "1", 1}, Json::object()},
      {Cls::kTest, "TestDeviceFunction", {1, 916, "sent", 917},
       {{"ActResult", 916}, {"DataResult", "sent"}, {"DataResultlen", 917}}},
      {Cls::kTest, "Testwatchdog", {1}, Json::object()},
      {Cls::kTest, "DeviceUpgrade", {918}, {{"UpgradeResult", 918}}},
      {Cls::kTest, "EnterAutoUpgrade", Json::array(), Json::object()},
      {Cls::kTest, "EnterNormalword", Json::array(), Json::object()},
      {Cls::kTest, "ReadLcdTypeAndMode", {919}, {{"TypeAndMode", 919}}},
      {Cls::kTest, "SetLcdTypeAndMode", {1}, Json::object()},
      {Cls::kTest, "ReadCOMInfo", {1, 920}, {{"Info", 920}}},
      {Cls::kTest, "SetCOMInfo", {1, 2}, Json::object()},
      {Cls::kTest, "ReadCOMOuterModule", {1, 921}, {{"Info", 921}}},
      {Cls::kTest, "SetCOMOuterModule", {1, 2}, Json::object()},
  };
  for (const auto& c : cases) {
    Json args = c.args;
    args.insert(args.begin(), 5);
    ASSERT_NO_FATAL_FAILURE(Connected());
    sim->FailCalls(0, 1, 41);
    Json r = Invoke(c.cls, c.member, args);
    EXPECT_EQ(r["return"], 41) << c.member << ": refused";
    for (const auto& [name, v] : c.failed.items()) EXPECT_EQ(r["out"][name], v) << c.member << ", refused: " << name;

    sim->DropReplies(0, 1);
    r = Invoke(c.cls, c.member, args);
    EXPECT_EQ(r["return"], 7) << c.member << ": no answer";
    for (const auto& [name, v] : c.failed.items()) EXPECT_EQ(r["out"][name], v) << c.member << ", no answer: " << name;

    // The connect is refused: the connect's status, every out as sent.
    sim->RefuseConnects(0, true);
    r = Invoke(c.cls, c.member, args);
    EXPECT_EQ(r["return"], 16) << c.member << ": connect refused";
    for (const auto& [name, v] : r["out"].items())
      EXPECT_NE(std::find(c.args.begin(), c.args.end(), v), c.args.end()) << c.member << ", connect refused: " << name;
    sim->ClearFaults(0);
  }
}

// ReadMemory declares its result as a parameter: the status comes back there,
// with the check byte and the count the library left.
TEST_F(CardTest, ReadMemoryWritesItsResultParameter) {
  ASSERT_NO_FATAL_FAILURE(Connected());
  sim->FailCalls(0, 1, 41);
  Json r = Invoke(test, "ReadMemory", {5, 1, 0, 8, "sent", 77, 0});
  EXPECT_EQ(r["return"], nullptr);
  ExpectOuts(r, {{"WordCount", 8}, {"WordData", "sent"}, {"CheckOunt", 0}, {"Result", 41}}, "refused");
  // A text comes back as text, up to its first zero byte.
  ASSERT_EQ(Invoke(test, "WriteMemory", {5, 2, 100, 0, 4, B("41420043")})["return"], 0);
  r = Invoke(test, "ReadMemory", {5, 2, 100, 4, "sent", 0, 0});
  ExpectOuts(r, {{"WordCount", 4}, {"WordData", "AB"}, {"CheckOunt", 0x41 + 0x42 + 0x43}, {"Result", 0}}, "text");
}

// ---------------------------------------------------------------------------
// The members that do no library work.

TEST_F(CardTest, MembersWithoutLibraryWork) {
  // Connect only: the connect's status, every argument untouched.
  for (const char* member : {"ReadBlockData", "ReadICSerial"}) {
    const Json args = std::string(member) == "ReadBlockData" ? Json{5, 77, "sent"} : Json{5, 78, 79};
    Json r = Invoke(card, member, args);
    EXPECT_EQ(r["return"], 0) << member;
    for (const auto& [name, v] : r["out"].items()) EXPECT_TRUE(v == 77 || v == "sent") << member << " " << name;
  }
  // The standard cycle closes after a failed connect, ReadICSerial's does
  // not.
  sim->RefuseConnects(0, true);
  for (const auto& [member, closes] : {std::pair{"ReadBlockData", 1}, std::pair{"ReadICSerial", 0}}) {
    ASSERT_EQ(Invoke(dev, "TestConnection", {6})["return"].is_number(), true);  // leaves another block current
    const size_t from = LibraryCalls().size();
    const Json args = std::string(member) == "ReadBlockData" ? Json{5, 77, "sent"} : Json{5, 78, 79};
    EXPECT_EQ(Invoke(card, member, args)["return"], 16) << member;
    const std::vector<std::string> calls = LibraryCalls();
    int connects = 0, closes_after = 0;
    for (size_t i = from; i < calls.size(); ++i) {
      if (calls[i].rfind("ConnectDevice", 0) == 0) ++connects;
      if (calls[i] == "CloseDevice" && connects > 0) ++closes_after;
    }
    EXPECT_EQ(connects, 1) << member;
    EXPECT_EQ(closes_after, closes) << member;
  }
  sim->ClearFaults(0);
  // No terminal and no Result: nothing is written.
  const uint64_t accepted = sim->Accepted(0);
  Json r = Invoke(card, "WriteBlockData", {5, 3, "data"});
  EXPECT_EQ(r["return"], nullptr);
  EXPECT_EQ(r["out"], Json::object());
  const Json record = {{"Dev_ID", 5}, {"ComPort", 1}, {"ComBaudrate", 9600}, {"IPAddress", "127.0.0.1"},
                       {"IPPort", 5005}, {"USBPath", ""}, {"CommType", 1}};
  r = Invoke(test, "TestParam", Json::array({record}));
  EXPECT_EQ(r["return"], nullptr);
  EXPECT_EQ(r["out"]["vParam"], record);
  EXPECT_EQ(sim->Accepted(0), accepted);
}

// IDCardType is kept in the database, 10 until it is written.
TEST_F(CardTest, IDCardTypeIsASystemSetting) {
  auto get = [&] { return client->Call("Invoke", InvokeParams(card, "IDCardType", Json::array(), "get"))["return"]; };
  EXPECT_EQ(get(), 10);
  client->Call("Invoke", InvokeParams(card, "IDCardType", Json::array({3}), "put"));
  EXPECT_EQ(get(), 3);
}
