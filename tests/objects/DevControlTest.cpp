// DevControl's settings members called remotely: the server program started
// by process id in a temporary home, driving a simulated terminal over
// loopback through the bundled libtarnvale.so, seen through the counting
// library (CountingLibrary.cpp) that writes down every connect and close.
//
// What the terminal keeps is read from the simulator by the library's
// argument names (Simulator::Setting, the control channel's `get`); every
// expected value below is written out by hand.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "DeviceProtocol.h"
#include "DeviceRecord.h"
#include "JsonValue.h"
#include "RpcClient.h"
#include "Simulator.h"
#include "support/DatabaseFile.h"
#include "support/OneTerminalSite.h"

using namespace itarnvale;
using namespace itarnvale::test;
using itarnvale::sim::ChannelKind;
using itarnvale::sim::Simulator;
namespace fn = itarnvale::sdk::fn;

namespace {

// One server on one simulated terminal 5 over TCP (model 943, firmware 2.5,
// generation 3), one worker thread, short time-outs, the network search
// kept on loopback.
class DevControlRemote : public OneTerminalSite {
 protected:
  void SetUp() override {
    sim::TerminalConfig t = SimTerminal(5, ChannelKind::kTcp);
    t.model = 943;
    t.version = 2.5;
    t.generation = 3;
    t.serial = 7654321;
    StartSite(kDevice, t);
  }
  // A server of its own (a fresh home) on the same simulator.
  void StartServer() { OneTerminalSite::StartServer(kDevice); }
  void TearDown() override { std::filesystem::remove(server->home() / "library-throw.txt"); }

  using OneTerminalSite::Invoke;
  Json Invoke(const std::string& member, Json args) { return Invoke(dev, member, std::move(args)); }

  static constexpr const char* kDevice = "SearchAddress=127.0.0.1:9\n";
};

// A bell-time entry: week (one byte, three zero padding bytes), hour,
// minute, second, duration.
std::string Ring(const char* week, const char* h, const char* m, const char* s, const char* len) {
  return std::string(week) + "000000" + h + "000000" + m + "000000" + s + "000000" + len + "000000";
}

}  // namespace

// ---------------------------------------------------------------------------
// Every Set/Read pair: each argument a distinct value, the terminal's kept
// values by the library's argument names, then the Read's outs. Two
// arguments swapped on both sides show in the kept values.

struct PairCase {
  const char* set;
  Json set_args;  // after Dev_ID
  Json state;     // name -> the simulator's text
  const char* read;
  Json read_args;  // after Dev_ID
  Json outs;
};

TEST_F(DevControlRemote, EverySetReadPairRoundTrips) {
  const std::string rings = Ring("7f", "08", "1e", "00", "05") + Ring("3e", "0c", "00", "0a", "0a") +
                            Ring("01", "11", "2d", "00", "0f");
  const PairCase cases[] = {
      {"SetCardTimeInterval", {11, 12},
       {{"NewSetCardTimeInterval.TheSaveCard", "11"}, {"NewSetCardTimeInterval.BetweenTwoCard", "12"}},
       "ReadCardTimeInterval", {0, 0}, {{"TheSaveCard", 11}, {"BetweenTwoCard", 12}}},
      {"SetDeviceWorkMode", {21}, {{"NewSetDeviceWorkMode.WorkMode", "21"}},
       "ReadDeviceWorkMode", {0}, {{"WorkMode", 21}}},
      {"SetManagerCard", {2, 31, "123456", "8888"},
       {{"NewSetManagerCard.Control#2", "31"}, {"NewSetManagerCard.ManagerCard#2", "\"123456\""},
        {"NewSetManagerCard.PWD#2", "\"8888\""}},
       "ReadManagerCard", {2, 0, ""}, {{"Control", 31}, {"ManageCard", "123456"}}},
      // Declared as a number: its decimal text is kept.
      {"SetDeviceScheduling", {41}, {{"NewSetDeviceScheduling.Scheduling", "\"41\""}},
       "ReadDeviceScheduling", {0, ""}, {{"SchedulingFlag", 1}, {"Scheduling", "41"}}},
      {"SetDeviceWorkTime", {51, 52, 53, 54, 55, 56},
       {{"NewSetDeviceWorkTime.FourthHour", "51"}, {"NewSetDeviceWorkTime.EighthHour", "52"},
        {"NewSetDeviceWorkTime.TwelfthHour", "53"}, {"NewSetDeviceWorkTime.SixteenthHour", "54"},
        {"NewSetDeviceWorkTime.TwentiethHour", "55"}, {"NewSetDeviceWorkTime.TwentyFourthHour", "56"}},
       "ReadDeviceWorkTime", {0, 0, 0, 0, 0, 0},
       {{"ForthHour", 51}, {"EighthHour", 52}, {"TwelthHour", 53}, {"SixteenthHour", 54}, {"TwentiethHour", 55},
        {"TwentyFourthHour", 56}}},
      {"SetDeviceGroupSetup", {"G1;G2"}, {{"NewSetDeviceGroupSetup.GroupSetup", "\"G1;G2\""}},
       "ReadDeviceGroupSetup", {""}, {{"GroupSetup", "G1;G2"}}},
      {"SetDeviceRingTimeParam", {3, B(rings)},
       {{"SetRingTime.RingNum", "3"}, {"SetRingTime.table", rings + Z(600)}},
       "ReadDeviceRingTimeParam", {0, B("")}, {{"RingNum", 3}, {"RingString", H(rings + Z(600))}}},
      {"SetStateLampParam", {61, 62},
       {{"NewSetStateLampTime.GoodLed", "61"}, {"NewSetStateLampTime.ErrorLed", "62"}},
       "ReadStateLampParam", {0, 0}, {{"GoodLed", 61}, {"ErrorLed", 62}}},
      {"SetDeviceRecordSaveMode", {71}, {{"NewSetDeviceRecordSaveMode.RecordSaveMode", "71"}},
       "ReadDeviceRecordSaveMode", {0}, {{"RecordSaveMode", 71}}},
      // Exta in the member, Extra in the library.
      {"SetDeviceExtaInterMode", {72}, {{"NewSetDeviceExtraInterMode.ExtraInterMode", "72"}},
       "ReadDeviceExtraInterMode", {0}, {{"ExtraInterMode", 72}}},
      {"SetDeviceRingControlMode", {73}, {{"NewSetDeviceRingControlMode.RingControlMode", "73"}},
       "ReadDeviceRingControlMode", {0}, {{"RingControlMode", 73}}},
      {"SetDeviceAttendMachineMode", {74}, {{"NewSetAttendMachineMode.AttendMachineMode", "74"}},
       "ReadDeviceAttendMachineMode", {0}, {{"AttendMachineMode", 74}}},
      {"SetDeviceDoorMachineMode", {75}, {{"NewSetDoorMachineMode.DoorMachineMode", "75"}},
       "ReadDeviceDoorMachineMode", {0}, {{"DoorMachineMode", 75}}},
      {"SetDeviceConsumeMachineMode", {76}, {{"NewSetConsumeMachineMode.ConsumeMachineMode", "76"}},
       "ReadDeviceConsumeMachineMode", {0}, {{"ConsumeMachineMode", 76}}},
      {"SetAllWorkMode", {81, 82, 83, 84, 85, 86, 87, 88},
       {{"NewSetAllDeviceWorkMode.WordMode", "81"}, {"NewSetAllDeviceWorkMode.RecordSave", "82"},
        {"NewSetAllDeviceWorkMode.ExtraInter", "83"}, {"NewSetAllDeviceWorkMode.RingControl", "84"},
        {"NewSetAllDeviceWorkMode.AttendMachine", "85"}, {"NewSetAllDeviceWorkMode.DoorMachine", "86"},
        {"NewSetAllDeviceWorkMode.ConsumeMachine", "87"}, {"NewSetAllDeviceWorkMode.OperateControl", "88"},
        // The single modes follow.
        {"NewSetDoorMachineMode.DoorMachineMode", "86"}},
       "ReadAllWorkMode", {0, 0, 0, 0, 0, 0, 0, 0},
       {{"WordMode", 81}, {"RecordSave", 82}, {"ExtraInter", 83}, {"RingControl", 84}, {"AttendMachine", 85},
        {"DoorMachine", 86}, {"ConsumeMachine", 87}, {"OperateControl", 88}}},
      {"SetInterfaceParam", {91, 92, 93},
       {{"NewSetInterfaceParam.vIN1", "91"}, {"NewSetInterfaceParam.vIN2", "92"}, {"NewSetInterfaceParam.vIN3", "93"}},
       "ReadInterFaceParam", {0, 0, 0}, {{"vIN1", 91}, {"vIN2", 92}, {"vIN3", 93}}},
      // Through the library's setter.
      {"SetCardLength", {16}, {{"CardLength", "16"}}, "ReadCardLength", {0}, {{"CardLength", 16}}},
      {"SetClockApplicationMode", {101}, {{"SetClockApplicationMode.AppMode", "101"}},
       "ReadClockApplicationMode", {0}, {{"AppMode", 101}}},
      {"WriteWordPointBmp", {"A", "0F0F"}, {{"PointGrid#A", "\"0F0F\""}},
       "ReadWordPointBmp", {"A", ""}, {{"PointGrid", "0F0F"}}},
      // The end address is the start while no font library was sent.
      {"SetFontLibraryParam", {3, 4096}, {{"NewWriteWordParam.WordType", "3"}, {"NewWriteWordParam.StartAddr", "4096"}},
       "ReadFontLibraryParam", {0, 0, 0}, {{"FontType", 3}, {"StartAddr", 4096}, {"EndAddr", 4096}}},
      {"WriteWordParam", {4, 8192}, {{"NewWriteWordParam.WordType", "4"}, {"NewWriteWordParam.StartAddr", "8192"}},
       "ReadFontLibraryParam", {0, 0, 0}, {{"FontType", 4}, {"StartAddr", 8192}, {"EndAddr", 8192}}},
      // Declared [in] long*: the client sees no outs.
      {"WriteWordParam", {6, 512}, {{"NewWriteWordParam.WordType", "6"}, {"NewWriteWordParam.StartAddr", "512"}},
       "ReadWordParam", {0, 0, 0}, Json::object()},
      {"SetDeviceTypeString", {"TV-943"}, {{"InsideNewSetDeviceTypeString.DeviceTypeString", "\"TV-943\""}},
       "ReadDeviceTypeAndVersion", {0, 0.0, 0, ""},
       {{"DeviceType", 943}, {"Version", 2.5}, {"StrVersion", "TV-943 V2.50"}}},
      {"SetDeviceCustomMask", {"mask-1"}, {{"NewSetDeviceCustomMask.strMask", "\"mask-1\""}},
       "ReadDeviceCustomMask", {""}, {{"strMask", "mask-1"}}},
      // Blanks trimmed, the length in bytes.
      {"SetRemoteIP", {"127.0.0.9", 5011, 1, "  abc  "},
       {{"NewSetRemoteIP.RemoteIP", "\"127.0.0.9\""}, {"NewSetRemoteIP.RemotePort", "5011"},
        {"NewSetRemoteIP.RemoteType", "1"}, {"NewSetRemoteIP.RemoteParam", "\"abc\""}, {"NewSetRemoteIP.Length", "3"}},
       "ReadRemoteIP", {"", 0, 0, ""},
       {{"RemoteIP", "127.0.0.9"}, {"RemotePort", 5011}, {"RemoteType", 1}, {"RemoteParam", "abc"}}},
      // RemoteType 2: the text as it is, the length 18.
      {"SetRemoteIPEx", {"127.0.0.10", 5012, 2, 3, 4, " p q"},
       {{"SetRemoteIPEx.RemoteIP", "\"127.0.0.10\""}, {"SetRemoteIPEx.RemotePort", "5012"},
        {"SetRemoteIPEx.RemoteType", "2"}, {"SetRemoteIPEx.LanType", "3"}, {"SetRemoteIPEx.WirelessType", "4"},
        {"SetRemoteIPEx.RemoteParam", "\" p q\""}, {"SetRemoteIPEx.Length", "18"}},
       "ReadRemoteIPEx", {"", 0, 0, 0, 0, ""},
       {{"RemoteIP", "127.0.0.10"}, {"RemotePort", 5012}, {"RemoteType", 2}, {"LanType", 3}, {"WirelessType", 4},
        {"RemoteParam", " p q"}}},
      // The key and its length in bytes.
      {"SetEMAPKey", {"KEY123"}, {{"SetEMAPKey.EMAPKey", "\"KEY123\""}, {"SetEMAPKey.Length", "6"}},
       "ReadEMACKey", {""}, {{"EMACKey", "KEY123"}}},
      {"SetWifiParam", {3, 2, "net", "pw"},
       {{"SetClockWIFI.wMode#3", "2"}, {"SetClockWIFI.wName#3", "\"net\""}, {"SetClockWIFI.wPassword#3", "\"pw\""}},
       "ReadWifiParam", {3, 0, "", ""}, {{"wMode", 2}, {"wName", "net"}, {"wPassword", "pw"}}},
      // UTF-16 to the terminal, ANSI back.
      {"SetDeviceVoice", {4, "中文"}, {{"VoiceWord#4", "\"\\u4e2d\\u6587\""}},
       "ReadDeviceVoice", {4, ""}, {{"VoiceWord", "中文"}}},
      {"SetCenProvClockID", {"C01", "P02"},
       {{"SetCenProvClockID.CenterClockID", "\"C01\""}, {"SetCenProvClockID.ProvClockID", "\"P02\""}},
       "ReadCenProvClockID", {"", ""}, {{"CenterClockID", "C01"}, {"ProvClockID", "P02"}}},
      {"SetDeviceCommBaudRate", {19200}, {{"InsideNewSetCommBaudRate.BaudRate#1", "19200"}},
       "ReadDeviceCommBaudRate", {1, 0}, {{"BaudRate", 19200}}},
      // Last: the language changes the code page of the terminal's texts.
      {"SetDeviceLanguage", {2}, {{"SetDeviceLanguage.LanguageID", "2"}},
       "ReadDeviceLanguage", {0}, {{"LanguageID", 2}}},
  };
  for (const PairCase& c : cases) {
    const std::string what = std::string(c.set) + " / " + c.read;
    Json args = c.set_args;
    args.insert(args.begin(), 5);
    Json r = Invoke(c.set, args);
    EXPECT_EQ(r["return"], 0) << what << ": " << r.dump();
    ExpectState(c.state, what);
    args = c.read_args;
    args.insert(args.begin(), 5);
    r = Invoke(c.read, args);
    EXPECT_EQ(r["return"], 0) << what;
    ExpectOuts(r, c.outs, what);
  }
}

// The members without a Read of their own: what the terminal keeps or got.
TEST_F(DevControlRemote, SetOnlyMembersReachTheTerminal) {
  const struct {
    const char* member;
    Json args;  // after Dev_ID
    uint16_t code;
    Json received;
  } cases[] = {
      {"ControlDevice", {3}, fn::kNewControlDevice, {3}},
      {"FiexedUserParam", {9}, fn::kNewFixedUserParam, {9}},
      {"InitDeviceSetting", {5}, fn::kNewInitDeviceSetting, {5}},
      {"ChangeDeviceLanguage", {1}, fn::kChangeDeviceLanguage, {1}},
      {"WriteWordPage", {12, 1, "PAGE"}, fn::kNewWriteWordPage, {12, 1, "PAGE"}},
      {"SetDeviceDatetimeString", {"240131235959"}, fn::kSetDeviceTime, Json::array()},
  };
  for (const auto& c : cases) {
    Json args = c.args;
    args.insert(args.begin(), 5);
    EXPECT_EQ(Invoke(c.member, args)["return"], 0) << c.member;
    std::optional<sdk::Values> got = sim->LastRequest(0, c.code);
    ASSERT_TRUE(got.has_value()) << c.member;
    for (size_t i = 0; i < c.received.size(); ++i) {
      const Json& w = c.received[i];
      if (w.is_number()) {
        EXPECT_EQ((*got)[i].i, w.get<int64_t>()) << c.member << ", value " << i;
      } else {
        EXPECT_EQ(std::string((*got)[i].bytes.begin(), (*got)[i].bytes.end()), w.get<std::string>()) << c.member;
      }
    }
  }
}

// The clock as text: both forms set the same time; the read gives it back
// and records the name-list format and the serial number of the terminal.
TEST_F(DevControlRemote, TheClockAsTextAndWhatItsReadRecords) {
  for (const char* text : {"240131235958", "20240131235958"}) {
    ASSERT_EQ(Invoke("SetDeviceDatetimeString", {5, text})["return"], 0) << text;
    Json r = Invoke("ReadDeviceDateTimeString", {5, ""});
    ASSERT_EQ(r["return"], 0);
    const std::string got = r["out"]["TimeString"];
    // The terminal's clock runs on: the same minute.
    EXPECT_TRUE(got.rfind("20240131235", 0) == 0 || got.rfind("202402010000", 0) == 0) << text << " read " << got;
  }
  // Bad lengths and impossible dates reach nothing.
  const uint64_t before = sim->Executed(0, fn::kSetDeviceTime);
  EXPECT_EQ(Invoke("SetDeviceDatetimeString", {5, "2401312359589"})["return"], 12);
  EXPECT_EQ(Invoke("SetDeviceDatetimeString", {5, "20241331235958"})["return"], 8);
  EXPECT_EQ(sim->Executed(0, fn::kSetDeviceTime), before);
}

// ---------------------------------------------------------------------------
// Which outs each read writes when it fails: the terminal refusing with its
// own status (41), and not answering (the library's 7). `failed` lists every
// in/out parameter as it comes back.

TEST_F(DevControlRemote, WhatEachReadWritesWhenItFails) {
  const struct {
    const char* member;
    Json sent;    // after Dev_ID, by name in declared order
    Json failed;  // the outs after the failure
    int refused;  // the result when the terminal refuses with 41 (the same with 7 when it is 41)
  } cases[] = {
      {"ReadCardTimeInterval", {{"TheSaveCard", 901}, {"BetweenTwoCard", 902}},
       {{"TheSaveCard", 901}, {"BetweenTwoCard", 902}}, 41},
      {"ReadDeviceWorkMode", {{"WorkMode", 903}}, {{"WorkMode", 903}}, 41},
      // Texts read into zeroed buffers and written whatever the status come
      // back empty.
      {"ReadDeviceScheduling", {{"SchedulingFlag", 904}, {"Scheduling", "sent"}},
       {{"SchedulingFlag", 904}, {"Scheduling", ""}}, 41},
      {"ReadDeviceWorkTime",
       {{"ForthHour", 1}, {"EighthHour", 2}, {"TwelthHour", 3}, {"SixteenthHour", 4}, {"TwentiethHour", 5},
        {"TwentyFourthHour", 6}},
       {{"ForthHour", 1}, {"EighthHour", 2}, {"TwelthHour", 3}, {"SixteenthHour", 4}, {"TwentiethHour", 5},
        {"TwentyFourthHour", 6}}, 41},
      // Emptied before anything else.
      {"ReadDeviceGroupSetup", {{"GroupSetup", "sent"}}, {{"GroupSetup", ""}}, 41},
      {"ReadDeviceRingTimeParam", {{"RingNum", 905}, {"RingString", B("aabb")}},
       {{"RingNum", 905}, {"RingString", H("aabb")}}, 41},
      {"ReadStateLampParam", {{"GoodLed", 906}, {"ErrorLed", 907}}, {{"GoodLed", 906}, {"ErrorLed", 907}}, 41},
      {"ReadDeviceRecordSaveMode", {{"RecordSaveMode", 908}}, {{"RecordSaveMode", 908}}, 41},
      {"ReadDeviceExtraInterMode", {{"ExtraInterMode", 909}}, {{"ExtraInterMode", 909}}, 41},
      {"ReadDeviceRingControlMode", {{"RingControlMode", 910}}, {{"RingControlMode", 910}}, 41},
      {"ReadDeviceAttendMachineMode", {{"AttendMachineMode", 911}}, {{"AttendMachineMode", 911}}, 41},
      {"ReadDeviceDoorMachineMode", {{"DoorMachineMode", 912}}, {{"DoorMachineMode", 912}}, 41},
      {"ReadDeviceConsumeMachineMode", {{"ConsumeMachineMode", 913}}, {{"ConsumeMachineMode", 913}}, 41},
      {"ReadManagerCard", {{"Seq", 1}, {"Control", 914}, {"ManageCard", "sent"}},
       {{"Control", 914}, {"ManageCard", ""}}, 41},
      {"ReadAllWorkMode",
       {{"WordMode", 1}, {"RecordSave", 2}, {"ExtraInter", 3}, {"RingControl", 4}, {"AttendMachine", 5},
        {"DoorMachine", 6}, {"ConsumeMachine", 7}, {"OperateControl", 8}},
       {{"WordMode", 1}, {"RecordSave", 2}, {"ExtraInter", 3}, {"RingControl", 4}, {"AttendMachine", 5},
        {"DoorMachine", 6}, {"ConsumeMachine", 7}, {"OperateControl", 8}}, 41},
      {"ReadInterFaceParam", {{"vIN1", 915}, {"vIN2", 916}, {"vIN3", 917}},
       {{"vIN1", 915}, {"vIN2", 916}, {"vIN3", 917}}, 41},
      {"ReadCardLength", {{"CardLength", 918}}, {{"CardLength", 918}}, 41},
      // Written only on 0.
      {"ReadDeviceDateTimeString", {{"TimeString", "sent"}}, {{"TimeString", "sent"}}, 41},
      {"ReadClockApplicationMode", {{"AppMode", 919}}, {{"AppMode", 919}}, 41},
      {"ReadWordPointBmp", {{"word", "A"}, {"PointGrid", "sent"}}, {{"PointGrid", "sent"}}, 41},
      {"ReadDeviceTypeAndVersion", {{"DeviceType", 920}, {"Version", 9.5}, {"CLS", 1}, {"StrVersion", "sent"}},
       {{"DeviceType", 920}, {"Version", 9.5}, {"StrVersion", ""}}, 41},
      // The library's status and a zero version.
      {"GetDeviceVersion", {{"Device_id", 1}, {"Version", 9.5}}, {{"Version", 0.0}}, 41},
      {"ReadDeviceLanIP",
       {{"IPAddr", "a"}, {"SubAddr", "b"}, {"SubMask", "c"}, {"TCPPort", 921}, {"UDPPort", 922}, {"AutoIP", 923},
        {"MacAddr", "d"}},
       {{"IPAddr", ""}, {"SubAddr", ""}, {"SubMask", ""}, {"TCPPort", 921}, {"UDPPort", 922}, {"AutoIP", 923},
        {"MacAddr", ""}}, 41},
      {"ReadFontLibraryParam", {{"FontType", 924}, {"StartAddr", 925}, {"EndAddr", 926}},
       {{"FontType", 924}, {"StartAddr", 925}, {"EndAddr", 926}}, 41},
      {"ReadDeviceCommBaudRate", {{"PortIndex", 1}, {"BaudRate", 927}}, {{"BaudRate", 927}}, 41},
      {"ReadDeviceCustomMask", {{"strMask", "sent"}}, {{"strMask", "sent"}}, 41},
      {"ReadRemoteIP", {{"RemoteIP", "a"}, {"RemotePort", 928}, {"RemoteType", 929}, {"RemoteParam", "b"}},
       {{"RemoteIP", "a"}, {"RemotePort", 928}, {"RemoteType", 929}, {"RemoteParam", "b"}}, 41},
      {"ReadDeviceLanguage", {{"LanguageID", 930}}, {{"LanguageID", 930}}, 41},
      // Any failure of the model read is 12, the outs as sent.
      {"GetDevicModel", {{"Model", 931}, {"Version", 9.5}, {"CLS", 932}},
       {{"Model", 931}, {"Version", 9.5}, {"CLS", 932}}, 12},
      {"ReadRemoteIPEx",
       {{"RemoteIP", "a"}, {"RemotePort", 933}, {"RemoteType", 934}, {"LanType", 935}, {"WirelessType", 936},
        {"RemoteParam", "b"}},
       {{"RemoteIP", "a"}, {"RemotePort", 933}, {"RemoteType", 934}, {"LanType", 935}, {"WirelessType", 936},
        {"RemoteParam", "b"}}, 41},
      {"ReadEMACKey", {{"EMACKey", "sent"}}, {{"EMACKey", ""}}, 41},
      {"ReadWifiParam", {{"wID", 1}, {"wMode", 937}, {"wName", "a"}, {"wPassword", "b"}},
       {{"wMode", 937}, {"wName", "a"}, {"wPassword", "b"}}, 41},
      {"ReadDeviceVoice", {{"VoiceNo", 1}, {"VoiceWord", "sent"}}, {{"VoiceWord", "sent"}}, 41},
      {"ReadCenProvClockID", {{"CenterClockID", "a"}, {"ProvClockID", "b"}},
       {{"CenterClockID", ""}, {"ProvClockID", ""}}, 41},
  };
  for (const auto& c : cases) {
    Json args = Json::array({5});
    for (const auto& [name, v] : c.sent.items()) args.push_back(v);
    // ReadDeviceDateTimeString closes first and connects anew, so the first
    // request is its connect: the terminal refuses the clock read itself
    // (11), and an unanswered request is the connect (16).
    const bool closes_first = std::string(c.member) == "ReadDeviceDateTimeString";
    ASSERT_NO_FATAL_FAILURE(Connected());
    if (closes_first) sim->Unsupport(0, fn::kReadDeviceTime);
    else sim->FailCalls(0, 1, 41);
    Json r = Invoke(c.member, args);
    EXPECT_EQ(r["return"], closes_first ? 11 : c.refused) << c.member << ": refused";
    ExpectOuts(r, c.failed, std::string(c.member) + ", refused");
    sim->ClearFaults(0);

    ASSERT_NO_FATAL_FAILURE(Connected());
    sim->DropReplies(0, 1);
    r = Invoke(c.member, args);
    EXPECT_EQ(r["return"], closes_first ? 16 : c.refused == 41 ? 7 : c.refused) << c.member << ": no answer";
    ExpectOuts(r, c.failed, std::string(c.member) + ", no answer");
    sim->ClearFaults(0);
  }
}

// A group setup read that never reaches the terminal comes back empty as
// well: a terminal that refuses the connect, and a number that is not in
// the directory.
TEST_F(DevControlRemote, TheGroupSetupIsEmptiedBeforeTheConnect) {
  ASSERT_EQ(Invoke("SetDeviceGroupSetup", {5, "G1"})["return"], 0);
  sim->RefuseConnects(0, true);
  ASSERT_EQ(Invoke("TestConnection", {99})["return"], 5) << "no connection left open";
  Json r = Invoke("ReadDeviceGroupSetup", {5, "sent"});
  EXPECT_EQ(r["return"], 16);
  EXPECT_EQ(r["out"]["GroupSetup"], "");
  r = Invoke("ReadDeviceGroupSetup", {99, "sent"});
  EXPECT_EQ(r["return"], 5);
  EXPECT_EQ(r["out"]["GroupSetup"], "");
  sim->RefuseConnects(0, false);
  r = Invoke("ReadDeviceGroupSetup", {5, "sent"});
  EXPECT_EQ(r["return"], 0);
  EXPECT_EQ(r["out"]["GroupSetup"], "G1");
}

// ---------------------------------------------------------------------------
// Each member's cycle variant, seen in the library's connects and closes:
//   - with the terminal refusing connections and no connection open: one
//     connect, answered 16; the standard and close-after-the-call variants
//     then close, the no-close and raw-close variants do not;
//   - with the terminal served: one connect (which finds the connection
//     open) and no close, except close-after-the-call (one close).
// Members without a terminal connect and close nothing.

enum class V { kStandard, kNoClose, kRaw, kCloseAfterCall, kClosesFirst, kDisconnect, kNoTerminal };

TEST_F(DevControlRemote, EachMembersCycleVariantInConnectsAndCloses) {
  const std::string empty_table = Z(660);
  const struct {
    const char* member;
    Json args;  // after Dev_ID (none for kNoTerminal members: all of them)
    V variant;
  } cases[] = {
      {"SetCardTimeInterval", {1, 2}, V::kStandard},
      {"ReadCardTimeInterval", {0, 0}, V::kStandard},
      {"ReadDeviceWorkMode", {0}, V::kStandard},
      {"SetDeviceWorkMode", {1}, V::kStandard},
      {"SetManagerCard", {1, 1, "1", "2"}, V::kStandard},
      {"ReadDeviceScheduling", {0, ""}, V::kStandard},
      {"ReadDeviceWorkTime", {0, 0, 0, 0, 0, 0}, V::kStandard},
      {"ReadDeviceGroupSetup", {""}, V::kStandard},
      {"SetDeviceScheduling", {1}, V::kStandard},
      {"SetDeviceWorkTime", {1, 2, 3, 4, 5, 6}, V::kStandard},
      {"SetDeviceGroupSetup", {"g"}, V::kStandard},
      {"ReadDeviceRingTimeParam", {0, B("")}, V::kStandard},
      {"ReadStateLampParam", {0, 0}, V::kStandard},
      {"SetDeviceRingTimeParam", {0, B(empty_table)}, V::kStandard},
      {"SetStateLampParam", {1, 2}, V::kStandard},
      {"ReadDeviceRecordSaveMode", {0}, V::kStandard},
      {"ReadDeviceExtraInterMode", {0}, V::kStandard},
      {"ReadDeviceRingControlMode", {0}, V::kStandard},
      {"ReadDeviceAttendMachineMode", {0}, V::kStandard},
      {"ReadDeviceDoorMachineMode", {0}, V::kStandard},
      {"ReadDeviceConsumeMachineMode", {0}, V::kStandard},
      {"SetDeviceRecordSaveMode", {1}, V::kStandard},
      {"SetDeviceExtaInterMode", {1}, V::kStandard},
      {"SetDeviceRingControlMode", {1}, V::kStandard},
      {"SetDeviceAttendMachineMode", {1}, V::kStandard},
      {"SetDeviceDoorMachineMode", {1}, V::kStandard},
      {"SetDeviceConsumeMachineMode", {1}, V::kStandard},
      {"ReadManagerCard", {1, 0, ""}, V::kStandard},
      {"OldGetClockModel", {0, 0.0, 0}, V::kNoTerminal},
      {"OldSetClockModel", {1, 1.0, 1}, V::kNoTerminal},
      {"InitDeviceSetting", {0}, V::kNoClose},
      {"ReadAllWorkMode", {0, 0, 0, 0, 0, 0, 0, 0}, V::kNoClose},
      {"SetAllWorkMode", {1, 2, 3, 4, 5, 6, 7, 8}, V::kNoClose},
      {"ReadInterFaceParam", {0, 0, 0}, V::kStandard},
      {"SetInterfaceParam", {1, 2, 3}, V::kStandard},
      {"ControlDevice", {0}, V::kStandard},
      {"SetCardLength", {10}, V::kStandard},
      {"ReadCardLength", {0}, V::kStandard},
      {"FiexedUserParam", {0}, V::kRaw},
      {"ReadDeviceDateTimeString", {""}, V::kClosesFirst},
      {"SetDeviceDatetimeString", {"250815123000"}, V::kStandard},
      {"ReadClockApplicationMode", {0}, V::kRaw},
      {"SetClockApplicationMode", {1}, V::kRaw},
      {"ReadWordPointBmp", {"A", ""}, V::kStandard},
      {"ReadWordParam", {0, 0, 0}, V::kStandard},
      {"WriteWordPointBmp", {"A", "1"}, V::kStandard},
      {"WriteWordParam", {1, 1}, V::kStandard},
      {"WriteWordPage", {1, 0, "x"}, V::kStandard},
      {"ReadDeviceTypeAndVersion", {0, 0.0, 0, ""}, V::kStandard},
      {"SetDeviceCommBaudRate", {9600}, V::kCloseAfterCall},
      {"SetDeviceLanIP", {6, "1"}, V::kStandard},
      {"SetDeviceTypeString", {"T"}, V::kStandard},
      {"GetDeviceVersion", {0, 0.0}, V::kStandard},
      {"ReadDeviceLanIP", {"", "", "", 0, 0, 0, ""}, V::kNoClose},
      {"ReadFontLibraryParam", {0, 0, 0}, V::kNoClose},
      {"SetFontLibraryParam", {1, 1}, V::kNoClose},
      {"ReadDeviceCommBaudRate", {1, 0}, V::kCloseAfterCall},
      {"DisconnectDevice", Json::array(), V::kDisconnect},
      {"ReadDeviceCustomMask", {""}, V::kStandard},
      {"SetDeviceCustomMask", {"m"}, V::kStandard},
      {"SetRemoteIP", {"127.0.0.1", 1, 1, "p"}, V::kStandard},
      {"ReadRemoteIP", {"", 0, 0, ""}, V::kStandard},
      {"SetDeviceLanguage", {1}, V::kStandard},
      {"ReadDeviceLanguage", {0}, V::kStandard},
      {"GetDevicModel", {0, 0.0, 0}, V::kStandard},
      {"SendCmd", {"c", "p", ""}, V::kNoTerminal},
      {"SetRemoteIPEx", {"127.0.0.1", 1, 1, 1, 1, "p"}, V::kStandard},
      {"ReadRemoteIPEx", {"", 0, 0, 0, 0, ""}, V::kStandard},
      {"ChangeDeviceLanguage", {0}, V::kRaw},
      {"ReadEMACKey", {""}, V::kRaw},
      {"SetEMAPKey", {"k"}, V::kRaw},
      {"ReadWifiParam", {1, 0, "", ""}, V::kRaw},
      {"SetWifiParam", {1, 1, "n", "p"}, V::kRaw},
      {"ReadDeviceVoice", {1, ""}, V::kRaw},
      {"SetDeviceVoice", {1, "v"}, V::kRaw},
      {"ReadCenProvClockID", {"", ""}, V::kRaw},
      {"SetCenProvClockID", {"c", "p"}, V::kRaw},
  };
  for (const auto& c : cases) {
    Json args = c.args;
    if (c.variant != V::kNoTerminal || std::string(c.member).rfind("Old", 0) == 0 || std::string(c.member) == "SendCmd")
      args.insert(args.begin(), 5);

    // No connection left: terminal 99 is not in the directory.
    ASSERT_EQ(Invoke("TestConnection", {99})["return"], 5) << c.member;
    sim->RefuseConnects(0, true);
    size_t mark = LibraryCalls().size();
    Json r = Invoke(c.member, args);
    Cycle refused = CycleSince(mark);
    switch (c.variant) {
      case V::kNoTerminal:
        EXPECT_TRUE(r["return"].is_null()) << c.member << ": Result not written";
        EXPECT_EQ(refused.connects, 0) << c.member;
        EXPECT_EQ(refused.closes, 0) << c.member;
        break;
      case V::kClosesFirst:
        EXPECT_EQ(r["return"], 16) << c.member;
        EXPECT_EQ(refused.connects, 1) << c.member;
        EXPECT_GE(refused.closes - refused.closes_after_connect, 1) << c.member << ": closes before connecting";
        EXPECT_EQ(refused.closes_after_connect, 1) << c.member;
        break;
      default:
        EXPECT_EQ(r["return"], 16) << c.member;
        EXPECT_EQ(refused.connects, 1) << c.member;
        EXPECT_EQ(refused.closes_after_connect,
                  c.variant == V::kNoClose || c.variant == V::kRaw ? 0 : 1)
            << c.member;
    }

    sim->RefuseConnects(0, false);
    ASSERT_NO_FATAL_FAILURE(Connected());
    mark = LibraryCalls().size();
    r = Invoke(c.member, args);
    Cycle served = CycleSince(mark);
    switch (c.variant) {
      case V::kNoTerminal:
        EXPECT_TRUE(r["return"].is_null()) << c.member;
        EXPECT_EQ(served.connects, 0) << c.member;
        EXPECT_EQ(served.closes, 0) << c.member;
        break;
      case V::kCloseAfterCall:
        EXPECT_EQ(r["return"], 0) << c.member;
        EXPECT_EQ(served.connects, 1) << c.member;
        EXPECT_EQ(served.closes_after_connect, 1) << c.member;
        break;
      case V::kClosesFirst:
        EXPECT_EQ(r["return"], 0) << c.member;
        EXPECT_EQ(served.connects, 1) << c.member;
        EXPECT_GE(served.closes, 1) << c.member << ": closes the open connection first";
        EXPECT_EQ(served.closes_after_connect, 0) << c.member;
        break;
      case V::kDisconnect:
        EXPECT_EQ(r["return"], 0) << c.member;
        EXPECT_EQ(served.connects, 2) << c.member;
        EXPECT_EQ(served.closes_after_connect, 1) << c.member;
        break;
      default:
        EXPECT_EQ(r["return"], 0) << c.member << ": " << r.dump();
        EXPECT_EQ(served.connects, 1) << c.member;
        EXPECT_EQ(served.closes, 0) << c.member;
    }
  }

  // The members without Dev_ID: no terminal at all.
  const struct {
    const char* member;
    Json args;
    bool has_result;
  } free_members[] = {
      {"TransformCodePage", {936, 65001, "abc", ""}, false},
      {"AddLanDevice", {"127.0.0.1", 4001, 41}, true},
      {"AddComDevice", {1, 9600, 42}, true},
      {"EditDevice", {5, B("")}, false},
      {"SearchDevice", {nullptr, 255, 1}, true},
  };
  for (const auto& c : free_members) {
    size_t mark = LibraryCalls().size();
    Json r = Invoke(c.member, c.args);
    Cycle seen = CycleSince(mark);
    EXPECT_EQ(seen.connects, 0) << c.member;
    EXPECT_EQ(seen.closes, 0) << c.member;
    EXPECT_EQ(r["return"].is_null(), !c.has_result) << c.member << ": " << r.dump();
  }
}

// An exception in the operation: the raw-close variant closes through the
// library alone, the standard variant through its own close; both answer 8
// (no status was written) and the next call connects again.
TEST_F(DevControlRemote, AnExceptionInTheOperationClosesTheConnection) {
  for (const char* member : {"ReadClockApplicationMode", "ReadDeviceLanguage"}) {
    ASSERT_NO_FATAL_FAILURE(Connected());
    std::ofstream(server->home() / "library-throw.txt") << member << "\n";
    size_t mark = LibraryCalls().size();
    Json r = Invoke(member, {5, 77});
    Cycle seen = CycleSince(mark);
    EXPECT_EQ(r["return"], 8) << member;
    EXPECT_EQ(r["out"].begin().value(), 77) << member << ": the out as sent";
    EXPECT_EQ(seen.connects, 1) << member;
    EXPECT_EQ(seen.closes_after_connect, 1) << member;
    std::filesystem::remove(server->home() / "library-throw.txt");
    mark = LibraryCalls().size();
    EXPECT_EQ(Invoke(member, {5, 0})["return"], 0) << member;
    EXPECT_EQ(CycleSince(mark).connects, 1) << member;
  }
}

// An exception in the operation after the connect: both variants answer 8
// and close through the library, but only the raw-close variant leaves the
// connection marked open, so the worker closes it once more when the server
// stops; after the standard variant there is nothing left to close.
TEST_F(DevControlRemote, AnExceptionLeavesOnlyTheRawVariantMarkedOpen) {
  const struct {
    const char* member;
    int closes_at_stop;
  } cases[] = {
      {"ReadClockApplicationMode", 1},
      {"ReadDeviceLanguage", 0},
  };
  for (const auto& c : cases) {
    ASSERT_NO_FATAL_FAILURE(StartServer());
    // Nothing open: terminal 99 is not in the directory.
    ASSERT_EQ(Invoke("TestConnection", {99})["return"], 5) << c.member;
    std::ofstream(server->home() / "library-throw.txt") << c.member << "\n";
    size_t mark = LibraryCalls().size();
    Json r = Invoke(c.member, {5, 77});
    Cycle seen = CycleSince(mark);
    EXPECT_EQ(r["return"], 8) << c.member << ": " << r.dump();
    EXPECT_EQ(seen.connects, 1) << c.member;
    EXPECT_EQ(seen.closes_after_connect, 1) << c.member;
    mark = LibraryCalls().size();
    client.reset();
    EXPECT_EQ(server->Stop(), 0) << c.member;
    EXPECT_EQ(CycleSince(mark).closes, c.closes_at_stop) << c.member;
  }
}

// The clock read records the terminal's name-list format (with the entry
// length) and its serial number in one DeviceParam row, each only when its
// own read answers 0; the clock's status alone is the result.
TEST_F(DevControlRemote, TheClockReadRecordsFormatAndSerialEachOnItsOwnSuccess) {
  auto rows = [&] {
    auto db = OpenSqliteFile(server->home() / "BaseData.db");
    return db->Query(Sql{"select DevId, NameListFmt, NameListLen, Serial from DeviceParam order by DevId"}).rows;
  };
  auto text = [](const SqlValue& v) { return ValueAsInteger(v) ? std::to_string(*ValueAsInteger(v)) : ValueAsText(v); };
  const struct {
    const char* what;
    uint16_t refused;  // 0: none
    const char* format;
    const char* length;
    const char* serial;
  } steps[] = {
      {"format read refused", fn::kNewReadNameListFormatEx, "", "", "7654321"},
      {"serial read refused", fn::kReadClockSerialNo, "", "356", "7654321"},
      {"both answered", 0, "", "356", "7654321"},
  };
  for (const auto& st : steps) {
    if (st.refused != 0) sim->FailFunction(0, st.refused, 0, 1, 41);
    EXPECT_EQ(Invoke("ReadDeviceDateTimeString", {5, ""})["return"], 0) << st.what;
    sim->ClearFaults(0);
    auto got = rows();
    ASSERT_EQ(got.size(), 1u) << st.what;
    EXPECT_EQ(text(got[0][0]), "5") << st.what;
    EXPECT_EQ(text(got[0][1]), st.format) << st.what;
    EXPECT_EQ(text(got[0][2]), st.length) << st.what;
    EXPECT_EQ(text(got[0][3]), st.serial) << st.what;
  }
  // The clock refused: nothing else is read.
  const uint64_t serial_reads = sim->Received(0, fn::kReadClockSerialNo);
  sim->FailFunction(0, fn::kReadDeviceTime, 0, 1, 41);
  EXPECT_EQ(Invoke("ReadDeviceDateTimeString", {5, "kept"})["return"], 41);
  EXPECT_EQ(sim->Received(0, fn::kReadClockSerialNo), serial_reads);
}

// A font library goes to the terminal in 1024-byte pieces from a file inside
// the allowed folders (relative paths under the client folder files/); a
// refused piece leaves the terminal's old library, and a path outside the
// folders, a server's own file or a link reaches no terminal.
TEST_F(DevControlRemote, AFontLibraryGoesWholeOrNotAtAll) {
  const std::filesystem::path fonts = server->home() / "files" / "fonts";
  std::filesystem::create_directories(fonts);
  std::string font(2500, '\0');
  for (size_t i = 0; i < font.size(); ++i) font[i] = static_cast<char>(i * 7 + 3);
  std::ofstream(fonts / "f16.bin", std::ios::binary) << font;
  std::ofstream(fonts / "empty.bin", std::ios::binary).flush();
  std::ofstream(fonts / "other.bin", std::ios::binary) << std::string(1030, 'x');
  const std::string outside = (std::filesystem::temp_directory_path() / "no-font-here.bin").string();
  std::filesystem::create_symlink(fonts / "f16.bin", fonts / "link.bin");

  const struct {
    const char* what;
    int type;
    std::string path;
    int fail_piece;  // 0: none; n: the n-th piece answers 41
    int result;
    int pieces;      // FontData requests the terminal received
    bool connects;
    int end_type;    // the font library the terminal keeps afterwards
    int end_size;
  } cases[] = {
      {"relative path", 2, "fonts/f16.bin", 0, 0, 3, true, 2, 2500},
      {"absolute path", 4, (fonts / "other.bin").string(), 0, 0, 2, true, 4, 1030},
      {"second piece refused", 2, "fonts/f16.bin", 2, 41, 2, true, 4, 1030},
      {"missing file", 2, "fonts/none.bin", 0, 23, 0, true, 4, 1030},
      {"empty file", 2, "fonts/empty.bin", 0, 15, 0, true, 4, 1030},
      {"outside the folders", 2, outside, 0, 12, 0, false, 4, 1030},
      {"climbing out", 2, "fonts/../../f16.bin", 0, 12, 0, false, 4, 1030},
      {"no name", 2, "", 0, 12, 0, false, 4, 1030},
      // The server's token would go to a terminal the client chose.
      {"the token", 2, "../api.token", 0, 12, 0, false, 4, 1030},
      {"the token by its full path", 2, (server->home() / "api.token").string(), 0, 12, 0, false, 4, 1030},
      {"a link", 2, "fonts/link.bin", 0, 12, 0, false, 4, 1030},
  };
  for (const auto& c : cases) {
    ASSERT_NO_FATAL_FAILURE(Connected());
    if (c.fail_piece > 0) sim->FailFunction(0, fn::kFontData, c.fail_piece - 1, 1, 41);
    const uint64_t pieces = sim->Received(0, fn::kFontData);
    const size_t mark = LibraryCalls().size();
    EXPECT_EQ(Invoke("DownLoadFontLibrary", {5, c.type, c.path})["return"], c.result) << c.what;
    EXPECT_EQ(sim->Received(0, fn::kFontData) - pieces, static_cast<uint64_t>(c.pieces)) << c.what;
    EXPECT_EQ(CycleSince(mark).connects, c.connects ? 1 : 0) << c.what;
    sim->ClearFaults(0);
    Json r = Invoke("ReadFontLibraryParam", {5, 0, 0, 0});
    ASSERT_EQ(r["return"], 0) << c.what;
    EXPECT_EQ(r["out"]["FontType"], c.end_type) << c.what;
    EXPECT_EQ(r["out"]["EndAddr"].get<int64_t>() - r["out"]["StartAddr"].get<int64_t>(), c.end_size) << c.what;
  }
}

// ---------------------------------------------------------------------------
// Hand-written members.

// The bell-time table's check: RingNum 0..33, an empty entry (TimeLen 0)
// all zero among the first 32; the 33rd is not examined. A refusal is 12
// before any connect.
TEST_F(DevControlRemote, TheBellTableIsCheckedBeforeAnyConnect) {
  const std::string ok = Ring("7f", "08", "00", "00", "05");
  const struct {
    const char* what;
    int ring_num;
    std::string table;
    int result;
  } cases[] = {
      {"all zero", 0, Z(660), 0},
      {"one entry, shorter than the table (zero-filled)", 1, ok, 0},
      {"TimeLen 0 with hour 7", 1, Ring("00", "07", "00", "00", "00"), 12},
      {"TimeLen 0 with a padding byte", 1, "00010000" + Z(16), 12},
      {"entry 31 broken", 1, Z(31 * 20) + Ring("00", "00", "01", "00", "00"), 12},
      {"entry 32 not examined", 1, Z(32 * 20) + Ring("00", "09", "00", "00", "00"), 0},
      {"RingNum 33", 33, Z(660), 0},
      {"RingNum 34", 34, Z(660), 12},
      {"RingNum -1", -1, Z(660), 12},
  };
  for (const auto& c : cases) {
    ASSERT_NO_FATAL_FAILURE(Connected());
    const uint64_t before = sim->Received(0, fn::kSetRingTime);
    size_t mark = LibraryCalls().size();
    EXPECT_EQ(Invoke("SetDeviceRingTimeParam", {5, c.ring_num, B(c.table)})["return"], c.result) << c.what;
    EXPECT_EQ(sim->Received(0, fn::kSetRingTime), before + (c.result == 0 ? 1 : 0)) << c.what;
    if (c.result != 0) {
      EXPECT_EQ(CycleSince(mark).connects, 0) << c.what;
    }
  }
  // A terminal reporting no entries leaves RingString as sent.
  ASSERT_EQ(Invoke("SetDeviceRingTimeParam", {5, 0, B(Z(660))})["return"], 0);
  Json r = Invoke("ReadDeviceRingTimeParam", {5, 9, B("0102")});
  EXPECT_EQ(r["return"], 0);
  EXPECT_EQ(r["out"]["RingNum"], 0);
  EXPECT_EQ(Hex(JsonToVariant(r["out"]["RingString"]).bytes()), "0102");
}

// A changed speed or address rewrites only those columns of the directory
// row (serial, class and the rest kept), and the next connect uses it.
TEST_F(DevControlRemote, SpeedAndAddressRewriteOnlyTheirColumns) {
  // Terminal 5's row with a USB path beside its network address (the
  // column a whole-record rewrite would wipe; serial and class are not read
  // back by the directory).
  Json info = client->Call("Invoke", {{"object", dev}, {"member", "DeviceInfos"}, {"kind", "get"}, {"args", {5}}});
  TDeviceInfoRec rec = TDeviceInfoRec::Decode(JsonToVariant(info["return"]).bytes());
  rec.conn.USBPath = "/dev/ttyACM7";
  rec.conn.ComPort = 2;
  const auto image = rec.Encode();
  ASSERT_EQ(Invoke("AddDevice", {B(Hex(std::vector<uint8_t>(image.begin(), image.end())))})["return"], 0);
  // Every column, as ReadAllDevice gives it.
  auto read_row = [&] {
    Json i = Invoke("ReadAllDevice", {B(""), 0});
    EXPECT_EQ(i["out"]["Count"], 1);
    return TDeviceInfoRec::Decode(JsonToVariant(i["out"]["DevList"]).bytes());
  };
  const TDeviceInfoRec before = read_row();
  ASSERT_EQ(before.conn.USBPath, "/dev/ttyACM7");

  // A speed the terminal refuses still goes into the directory.
  EXPECT_EQ(Invoke("SetDeviceCommBaudRate", {5, 12345})["return"], 12);
  TDeviceInfoRec want = before;
  want.conn.ComBaudrate = 12345;
  EXPECT_EQ(read_row(), want);

  // A new address within 127.0.0.0/8: the terminal moves, the directory
  // follows, the next call reaches it there.
  EXPECT_EQ(Invoke("SetDeviceLanIP", {5, 1, "127.0.0.3"})["return"], 0);
  want.conn.IPAddress = "127.0.0.3";
  EXPECT_EQ(read_row(), want);
  EXPECT_EQ(Invoke("TestConnection", {5})["return"], 0);
  // A port that is not a number: the library's status, the directory as it was.
  EXPECT_EQ(Invoke("SetDeviceLanIP", {5, 5, "port"})["return"], 12);
  EXPECT_EQ(read_row(), want);
  // Another kind leaves the directory alone.
  EXPECT_EQ(Invoke("SetDeviceLanIP", {5, 3, "255.255.0.0"})["return"], 0);
  EXPECT_EQ(read_row(), want);
}

// The registry shortcuts: an entry of that number replaced, everything not
// named empty.
TEST_F(DevControlRemote, AddLanAndComDeviceRegisterWithoutContact) {
  auto read_row = [&](int id) {
    Json i = client->Call("Invoke", {{"object", dev}, {"member", "DeviceInfos"}, {"kind", "get"}, {"args", {id}}});
    return TDeviceInfoRec::Decode(JsonToVariant(i["return"]).bytes());
  };
  const uint64_t accepted = sim->Accepted(0);
  EXPECT_EQ(Invoke("AddLanDevice", {"127.0.0.4", 4005, 5})["return"], 0);
  TDeviceInfoRec want;
  want.conn.Dev_ID = 5;
  want.conn.IPAddress = "127.0.0.4";
  want.conn.IPPort = 4005;
  want.conn.CommType = ctTCP;
  EXPECT_EQ(read_row(5), want);
  EXPECT_EQ(Invoke("AddComDevice", {3, 19200, 8})["return"], 0);
  TDeviceInfoRec com;
  com.conn.Dev_ID = 8;
  com.conn.ComPort = 3;
  com.conn.ComBaudrate = 19200;
  com.conn.CommType = ctSerial;
  EXPECT_EQ(read_row(8), com);
  EXPECT_EQ(sim->Accepted(0), accepted);
}

// Versions and models, and the members that answer from the library alone.
TEST_F(DevControlRemote, VersionsModelsAndCodePages) {
  Json r = Invoke("GetDeviceVersion", {5, 0, 0.0});
  EXPECT_EQ(r["return"], 0);
  EXPECT_DOUBLE_EQ(r["out"]["Version"].get<double>(), 3.0);
  r = Invoke("GetDevicModel", {5, 0, 0.0, 0});
  EXPECT_EQ(r["return"], 0);
  EXPECT_EQ(r["out"]["Model"], 943);
  EXPECT_DOUBLE_EQ(r["out"]["Version"].get<double>(), 2.5);
  // An unreachable terminal: the connect's status, Version 0.
  r = Invoke("GetDeviceVersion", {99, 0, 4.5});
  EXPECT_EQ(r["return"], 5);
  EXPECT_DOUBLE_EQ(r["out"]["Version"].get<double>(), 0.0);

  // CP936 to US-ASCII: the two Chinese characters become '?'.
  r = Invoke("TransformCodePage", {936, 20127, "中文abc", ""});
  EXPECT_TRUE(r["return"].is_null());
  EXPECT_EQ(r["out"]["Desc"], "??abc");
  // A code page the library does not know: Desc empty.
  r = Invoke("TransformCodePage", {1, 65001, "x", "before"});
  EXPECT_EQ(r["out"]["Desc"], "");

  // Wi-Fi texts above 31 bytes: 12 before any connect.
  size_t mark = LibraryCalls().size();
  EXPECT_EQ(Invoke("SetWifiParam", {5, 1, 1, std::string(32, 'n'), "p"})["return"], 12);
  EXPECT_EQ(Invoke("SetWifiParam", {5, 1, 1, "n", std::string(32, 'p')})["return"], 12);
  EXPECT_EQ(CycleSince(mark).connects, 0);
  EXPECT_EQ(Invoke("SetWifiParam", {5, 1, 1, std::string(31, 'n'), "p"})["return"], 0);

  // The members without behaviour write nothing.
  r = Invoke("OldGetClockModel", {5, 1, 2.0, 3});
  EXPECT_TRUE(r["return"].is_null());
  r = Invoke("SendCmd", {5, "c", "p", "v"});
  EXPECT_TRUE(r["return"].is_null());
}
