// The class bindings against the type library: the server's own registry
// accounts for every member and event, and the coverage check refuses each
// kind of slip a row or a list can carry.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "Apartment.h"
#include "AutomationServer.h"
#include "Binding.h"
#include "Bindings.h"
#include "DataController.h"
#include "DeviceLibrary.h"
#include "DeviceWorkers.h"
#include "MemberRows.h"
#include "SerialQueue.h"
#include "TarnvaleDevControl.h"
#include "TarnvaleDisplayControl.h"
#include "TarnvaleDoorControl.h"
#include "TypeLibrary.h"
#include "support/TempHome.h"

using namespace itarnvale;
using namespace itarnvale::rows;

namespace {

// The registry as the server builds it, over an empty device library.
struct Registry {
  // Gives the data controller a temporary home of its own, so the test touches no real settings.
  test::TempHome home;
  TDataController data{home.path()};
  DeviceLibrary library;
  DeviceWorkers workers{data, library, {}};
  SerialQueue database;
  Apartment apartment;
  AutomationServer server{automation::TypeLibrary::Embedded(), apartment};
  BindingContext ctx{data, library, workers, database, apartment, [] {}};
  // Members are built in declaration order, so the registry comes last, after the server and
  // context it is given.
  ClassRegistry registry{server, ctx};
};

// A substring match, so a case only needs one distinctive phrase of the problem text, not the
// whole message.
bool Mentions(const std::vector<std::string>& problems, const std::string& what) {
  return std::any_of(problems.begin(), problems.end(),
                     [&](const std::string& p) { return p.find(what) != std::string::npos; });
}

std::string Joined(const std::vector<std::string>& problems) {
  std::string s;
  for (const auto& p : problems) s += p + "\n";
  return s;
}

// A class's coverage entry in the registry (null when it is not
// registered), after checking that none of its members is listed as not
// built yet.
const ClassCoverage* BoundWhole(const Registry& r, const std::string& coclass) {
  // A not-built name has the form Class.Member. The part before the dot must differ from the class
  // being checked; for example, DoorControl.ReadDoorState would fail the check for DoorControl.
  for (const std::string& n : NotBuiltYet())
    EXPECT_NE(n.substr(0, n.find('.')), coclass) << n << " is still listed as not built";
  for (const ClassCoverage& cc : r.registry.coverage())
    if (cc.coclass == coclass) return &cc;
  return nullptr;
}

}  // namespace

TEST(Coverage, EveryMemberAndEventOfTheTypeLibraryIsAccountedFor) {
  Registry r;
  // RegisterClasses returns the coverage problems as text, so an empty vector means every class
  // registered cleanly.
  std::vector<std::string> problems = RegisterClasses(r.registry);
  EXPECT_TRUE(problems.empty()) << Joined(problems);
  // The count: bound by rows, hand-written, or listed as not built yet.
  const auto& lib = automation::TypeLibrary::Embedded();
  size_t rows = 0, hand = 0;
  for (const ClassCoverage& c : r.registry.coverage()) {
    rows += c.rows ? c.rows->size() : 0;
    // Hand-written entries containing "/event" are events, not members, so they are left out of
    // the member count. The bool adds 0 or 1.
    for (const std::string& h : c.hand_written) hand += h.find("/event") == std::string::npos;
  }
  size_t listed_members = 0, listed_events = 0;
  for (const std::string& n : NotBuiltYet()) {
    const automation::CoClass* c = lib.FindCoClass(n.substr(0, n.find('.')));
    ASSERT_NE(c, nullptr) << n;
    std::string member = n.substr(n.find('.') + 1);
    size_t kinds = 0;
    // One name can match several members of different kinds, such as a property's get and put, so
    // each match is counted. A listed name that matches no member is counted as an event at the
    // next step.
    for (const auto& m : c->iface.members) kinds += m.name == member;
    listed_members += kinds;
    listed_events += kinds == 0;
  }
  EXPECT_EQ(lib.MemberCount(), 358u);
  EXPECT_EQ(lib.EventCount(), 8u);
  // Each member must come from exactly one source: a row, a hand-written entry, or the not-built
  // list.
  EXPECT_EQ(rows + hand + listed_members, lib.MemberCount());
  EXPECT_EQ(listed_events + 7u, lib.EventCount())
      << "ClockControl and ListControl raise their two events each, TClockUpLoad its three";
}

// Every member of DoorControl, DisplayControl and ListControl is bound: none
// is listed as not built yet, each is a row or a hand-written member, once.
TEST(Coverage, DoorControlAndDisplayControlAreBoundWhole) {
  Registry r;
  ASSERT_TRUE(RegisterClasses(r.registry).empty());
  const auto& lib = automation::TypeLibrary::Embedded();
  const struct {
    const char* coclass;
    size_t members, rows, hand_written;
  } cases[] = {
      {"DoorControl", 46, 46, 0},
      {"DisplayControl", 26, 24, 2},
      // Thirteen hand-written members and the two events it raises.
      {"ListControl", 19, 6, 15},
  };
  for (const auto& c : cases) {
    const automation::CoClass* cls = lib.FindCoClass(c.coclass);
    ASSERT_NE(cls, nullptr) << c.coclass;
    EXPECT_EQ(cls->iface.members.size(), c.members) << c.coclass;
    const ClassCoverage* cov = BoundWhole(r, c.coclass);
    ASSERT_NE(cov, nullptr) << c.coclass << " is not registered";
    ASSERT_NE(cov->rows, nullptr) << c.coclass;
    EXPECT_EQ(cov->rows->size(), c.rows) << c.coclass;
    EXPECT_EQ(cov->hand_written.size(), c.hand_written) << c.coclass;
    std::set<std::string> bound;
    // insert reports false for a name already in the set, so a member bound by two rows fails
    // here.
    for (const DeviceRow& row : *cov->rows) EXPECT_TRUE(bound.insert(row.member).second) << row.member << " twice";
    // Only the name before the slash counts, so a hand-written entry that repeats a row's member
    // also fails.
    for (const std::string& h : cov->hand_written) EXPECT_TRUE(bound.insert(h.substr(0, h.find('/'))).second) << h;
    // Each declared member must appear exactly once among the bound names.
    for (const auto& m : cls->iface.members) EXPECT_EQ(bound.count(m.name), 1u) << c.coclass << "." << m.name;
  }
  // The cycle variants: DoorControl's leave a failed connect alone,
  // DisplayControl's are the standard one.
  for (const DeviceRow& row : DoorControlRows())
    EXPECT_EQ(row.variant, CycleVariant::kNoCloseAfterFailedConnect) << row.member;
  // The standard variant differs from DoorControl's only in what happens after a failed connect,
  // as the comment above states.
  for (const DeviceRow& row : DisplayControlRows()) EXPECT_EQ(row.variant, CycleVariant::kStandard) << row.member;
}

// Every member of CardControl, TestControl, PhotoControl, UDiskControl and
// MealControl, named here with its DISPID: the type library declares it with
// that DISPID (found by name and by DISPID), it is bound exactly once, by a
// row or by hand, and none of the five classes is listed as not built.
TEST(Coverage, CardsTestsPhotosSticksAndCanteenAreBoundWhole) {
  Registry r;
  ASSERT_TRUE(RegisterClasses(r.registry).empty());
  const auto& lib = automation::TypeLibrary::Embedded();
  using K = automation::MemberKind;
  // Kind defaults to Method, so only the IDCardType property needs its kind spelt out, once for
  // get and once for put.
  struct Named {
    const char* name;
    int32_t dispid;
    K kind = K::Method;
  };
  const struct {
    const char* coclass;
    std::vector<Named> members;
  } classes[] = {
      {"CardControl",
       {{"ReadBlockParam", 0xFF}, {"ReadBlockData", 0x100}, {"ReadICSerial", 0x101},
        {"SetBlockParam", 0x102}, {"WriteBlockData", 0x103}, {"ControlICCard", 0x105},
        {"SetICCardPassword", 0x104}, {"SetMFCardPwdSelect", 0xCA}, {"ReadMFCardPwdSelect", 0xC9},
        {"IDCardType", 0xCB, K::PropGet}, {"IDCardType", 0xCB, K::PropPut}, {"ReadCheckCardParam", 0xCC},
        {"ReadM1CardFormatParam", 0xCD}, {"SetM1CardFormatParam", 0xD0},
        {"WriteRFIDCardPassword", 0xCE}, {"SetCheckCardParam", 0xCF}, {"ReadCPUTransactionFileInfo", 0xD1},
        {"SetCPUTransactionFileInfo", 0xD2}, {"ReadAuthorMode", 0xD3}, {"SetAuthorMode", 0xD4}}},
      {"TestControl",
       {{"ReadDeviceSerial", 0xC9}, {"ReadLanIPAndMac", 0xCA}, {"ReadDeviceTypeAndVerion", 0xCB},
        {"ReadMemory", 0xCC}, {"ReadSystemInfo", 0xCD}, {"SetDeviceSerial", 0xCE},
        {"SetLanIPAndMac", 0xCF}, {"SetDeviceTypeAndVersion", 0xD0}, {"WriteMemory", 0xD1},
        {"FlushCard", 0xD2}, {"TestDeviceFunction", 0xD3}, {"Testwatchdog", 0xD4}, {"DeviceUpgrade", 0xD5},
        {"EnterAutoUpgrade", 0xD6}, {"EnterNormalword", 0xD7}, {"TestParam", 0xD8},
        {"ReadLcdTypeAndMode", 0xD9}, {"SetLcdTypeAndMode", 0xDA}, {"ReadCOMInfo", 0xDB},
        {"SetCOMInfo", 0xDC}, {"ReadCOMOuterModule", 0xDD}, {"SetCOMOuterModule", 0xDE}}},
      {"PhotoControl",
       {{"ReadPhotoStorageInfo", 0xC9}, {"ReadPhotoInfo", 0xCA}, {"SavePhoto", 0xCB},
        {"ReadPhotoType", 0xCC}, {"SetPhotoType", 0xCD}, {"ReadPhotoData", 0xCE}}},
      {"UDiskControl",
       {{"UDisktoFile", 0xC9}, {"UDiskCreateNameListFile", 0xCA}, {"UDiskWriteNameList", 0xCB},
        {"UDiskCloseFile", 0xCC}}},
      {"MealControl",
       {{"ReadConsumeFixPrice", 0xC9}, {"SetConsumeFixPrice", 0xCA}, {"ReadPriceOfmenu", 0xCB},
        {"ReadSpanTimeofPrice", 0xCC}, {"SetSpanTimeofPrice", 0xCD}, {"ReadEnterpriseClockID", 0xCE},
        {"SetEnterPriseClockID", 0xCF}, {"ReadClockAIDData", 0xD0}, {"SetClockAIDData", 0xD1},
        {"ReadClockKeyAuth", 0xD2}, {"SetClockKeyAuth", 0xD3}, {"ReadConsumeTimeSpan", 0xD4},
        {"SetConsumeTimeSpan", 0xD5}, {"ReadDayConsumeTimes", 0xD6}, {"SetDayConsumeTimes", 0xD7},
        {"ReadperConsumelimit", 0xD8}, {"SetPerConsumeLimit", 0xD9}, {"ReadDayConsumelimit", 0xDA},
        {"SetDayConsumeLimit", 0xDB}, {"GetWorkModelSta", 0xDC}, {"SetWorkmodelsta", 0xDD},
        {"GetCurrentWorkModelSta", 0xDE}, {"GetConsumetimeParam", 0xDF}, {"SetConsumetimeParam", 0xE0},
        {"ReadCardContrParam", 0xE1}, {"ReadSoundSet", 0xE2}, {"SetSoundSet", 0xE3},
        {"ReadRealTimeCardType", 0xE4}, {"SetRealTimeCardType", 0xE5}, {"SetPriceOfmenu", 0xE6},
        {"SetCardContrParam", 0xE7}, {"SetAutherMode", 0xE8}, {"SetTimePeriod", 0xEA},
        {"ReadTimePeriods", 0xEB}, {"SetConsumeStrategy", 0xE9}, {"ReadConsumeStrategy", 0xEC},
        {"ReadManagerCardEx", 0xED}, {"SetManagerCardEx", 0xEE}, {"ReadRecordReturnFormat", 0xEF},
        {"SetRecordReturnFormat", 0xF0}, {"ReadListCardSaveFormat", 0xF1}, {"SetListCardSaveForamt", 0xF2},
        {"ReadRecordSaveFormat", 0xF3}, {"SetRecordSaveFormat", 0xF4}, {"ReadClockInResult", 0xF5},
        {"SetCardResult", 0xF6}, {"ReadDinnerParam", 0xF7}, {"SetDinnerParam", 0xF8},
        {"ReadReserveMode", 0xF9}, {"WriteReserveMode", 0xFA}, {"ReadVerifyMode", 0xFB},
        {"WriteVerifyMode", 0xFC}, {"SetCPUCardKeySeed", 0xFD}, {"setStaticAuthor", 0xFE},
        {"GetDeviceHandle", 0xFF}}},
  };
  size_t named = 0;
  for (const auto& c : classes) {
    const automation::CoClass* cls = lib.FindCoClass(c.coclass);
    ASSERT_NE(cls, nullptr) << c.coclass;
    EXPECT_EQ(cls->iface.members.size(), c.members.size()) << c.coclass << ": every member is named here";
    const ClassCoverage* cov = BoundWhole(r, c.coclass);
    ASSERT_NE(cov, nullptr) << c.coclass << " is not registered";
    // A multiset keeps duplicates, so a member bound twice shows as a count of 2 instead of being
    // merged.
    std::multiset<std::string> bound;  // "Member/kind"
    if (cov->rows != nullptr)
      for (const DeviceRow& row : *cov->rows) bound.insert(row.member + "/" + std::string(automation::ToString(row.kind)));
    for (const std::string& h : cov->hand_written) bound.insert(h);
    for (const Named& m : c.members) {
      const std::string what = std::string(c.coclass) + "." + m.name;
      // Both lookups pass the kind. IDCardType's get and put share DISPID 0xCB, so the name or
      // DISPID alone does not pick one member.
      const automation::Member* by_name = cls->iface.Find(m.name, m.kind);
      ASSERT_NE(by_name, nullptr) << what;
      // Find may match regardless of case, so the exact spelling is compared separately.
      EXPECT_EQ(by_name->name, m.name) << what << ": spelt as the type library spells it";
      EXPECT_EQ(by_name->dispid, m.dispid) << what;
      const automation::Member* by_dispid = cls->iface.Find(m.dispid, m.kind);
      ASSERT_NE(by_dispid, nullptr) << what;
      EXPECT_EQ(by_dispid->name, m.name) << what;
      EXPECT_EQ(cls->iface.DispIdOf(m.name), m.dispid) << what;
      EXPECT_EQ(bound.count(std::string(m.name) + "/" + std::string(automation::ToString(m.kind))), 1u)
          << what << " is bound once";
      ++named;
    }
    // Every named member has already been counted once, so equal sizes mean no entry is bound
    // beyond the named members.
    EXPECT_EQ(bound.size(), c.members.size()) << c.coclass << ": nothing bound beyond its members";
  }
  // Fixes the size of the table per class: 20, 22, 6, 4 and 55, 107 in all, so a member dropped
  // from the table fails here.
  EXPECT_EQ(named, 20u + 22u + 6u + 4u + 55u);
}

// Each planted slip is reported, naming what is wrong.
TEST(Coverage, APlantedSlipFailsTheCheck) {
  const auto& lib = automation::TypeLibrary::Embedded();
  // A row head for a real DevControl member, reused by the cases that only need a valid target.
  const RowHead head{.coclass = "DevControl", .member = "TestConnection"};
  struct Case {
    const char* what;
    std::vector<DeviceRow> rows;
    std::vector<std::string> not_built;
    std::string reported;
  } cases[] = {
      {"a member name with a typo",
       {MakeRow({.coclass = "DevControl", .member = "TestConection"}, TARNVALE_FUNCTION(ReadDeviceTime), Handle{},
                Scratch{})},
       {},
       "TestConection: no such member"},
      {"a member spelt in another case",
       {MakeRow({.coclass = "DevControl", .member = "testconnection"}, TARNVALE_FUNCTION(ReadDeviceTime), Handle{},
                Scratch{})},
       {},
       "spelt TestConnection"},
      {"a parameter name with a typo",
       {MakeRow({.coclass = "DevControl", .member = "ReadDeviceSerialNo"}, TARNVALE_FUNCTION(InsideNewReadDeviceSerial),
                Scratch{}, P{"SerialN0"})},
       {},
       "no parameter serialn0"},
      {"a parameter used twice",
       {MakeRow({.coclass = "DevControl", .member = "ReadDeviceSerialNo"}, TARNVALE_FUNCTION(InsideNewReadDeviceSerial),
                P{"SerialNo"}, P{"SerialNo"})},
       {},
       "used 2 times"},
      {"a parameter left unused",
       {MakeRow({.coclass = "DevControl", .member = "ReadDeviceSerialNo"}, TARNVALE_FUNCTION(InsideNewReadDeviceSerial),
                Scratch{}, Scratch{})},
       {},
       "parameter SerialNo not used"},
      {"a function missing from the function table",
       {MakeRow(head, TARNVALE_FUNCTION(ConnectionPerThread))},
       {},
       "no library function ConnectionPerThread"},
      {"an [in] parameter the library would write",
       {MakeRow({.coclass = "DevControl", .member = "ModifyDeviceID", .key_param = "OldDev_ID"},
                TARNVALE_FUNCTION(NewReadDeviceWorkMode), P{"NewDev_ID"})},
       {},
       "NewDev_ID is [in] but the library writes it"},
      {"a kind that does not fit the table",
       {MakeRow({.coclass = "DevControl", .member = "ModifyDeviceID", .key_param = "OldDev_ID"},
                TARNVALE_FUNCTION(SetDeviceID), P{"NewDev_ID"}, Fixed<int32_t>{1})},
       {},
       "does not fit the function table"},
      {"a length-read argument filled without its length check",
       {MakeRow({.coclass = "DevControl", .member = "ModifyDeviceID", .key_param = "OldDev_ID"},
                TARNVALE_FUNCTION(NewSetDeviceLogoBmp), Fixed<int32_t>{1}, P{"NewDev_ID"}, Fixed<int32_t>{4})},
       {},
       "needs a Sized source"},
      {"a length check on another argument than the library's length",
       {MakeRow({.coclass = "DevControl", .member = "ModifyDeviceID", .key_param = "OldDev_ID"},
                TARNVALE_FUNCTION(NewSetDeviceLogoBmp), P{"NewDev_ID"}, Sized{"NewDev_ID", "NewDev_ID"},
                Fixed<int32_t>{4})},
       {},
       "takes it as argument 3"},
      {"an ignored parameter that does not exist",
       {MakeRow({.coclass = "DevControl", .member = "TestConnection", .unused = "Colour"},
                TARNVALE_FUNCTION(ReadDeviceTime), Handle{}, Scratch{})},
       {},
       "no parameter colour"},
      {"a not-built name with a typo", {}, {"DevControl.ReadDeviceWorkMod"}, "ReadDeviceWorkMod is not declared"},
      {"a not-built name listed twice", {}, {"DoorControl.ReadDoorState", "DoorControl.ReadDoorState"}, "listed twice"},
      {"a member bound and listed", {MakeRow(head, TARNVALE_FUNCTION(ReadDeviceTime), Handle{}, Scratch{})},
       {"DevControl.TestConnection"}, "bound and also listed"},
      {"a member neither bound nor listed", {}, {}, "DevControl.TestConnection (method) is neither bound"},
  };
  // Each case checks DevControl on its own, with only that case's rows. Every other DevControl
  // member is therefore neither bound nor listed, so the problems list is long, and Mentions only
  // looks for the expected phrase among them.
  for (auto& c : cases) {
    // The empty braces are the hand-written list, so rows are the only binding source in these
    // cases.
    std::vector<ClassCoverage> classes = {ClassCoverage{"DevControl", {}, &c.rows}};
    std::vector<std::string> problems = CheckCoverage(lib, classes, c.not_built);
    EXPECT_TRUE(Mentions(problems, c.reported)) << c.what << ":\n" << Joined(problems);
  }
}

// The rows' conversions on their own.
TEST(DoorDisplayRows, Conversions) {
  // SwitchArg sends 1 for true or any nonzero I4, and 0 for false, an empty variant or I4 0. For
  // example, I4(7) sends 1.
  const struct {
    Variant in;
    int32_t sent;
  } switches[] = {
      {Variant::Bool(true), 1}, {Variant::Bool(false), 0}, {Variant(), 0}, {Variant::I4(7), 1}, {Variant::I4(0), 0},
  };
  // The variant's type name in the failure message tells which case failed, since several cases
  // send the same value.
  for (const auto& c : switches) EXPECT_EQ(SwitchArg(c.in), c.sent) << VarTypeName(c.in.type());
  const struct {
    const char* in;
    const char* out;
  } texts[] = {
      {"", ""},         {"a\r\nb", "a\rb"},       {"\r\n\r\n", "\r\r"}, {"a\nb", "a\nb"},
      {"a\rb", "a\rb"}, {"\n\r", "\n\r"},     {"x\r", "x\r"},         {"\r\r\n", "\r\r"},
  };
  for (const auto& c : texts) EXPECT_EQ(CrLfToCr(c.in), c.out) << c.in;
  // MarkValue gives a one-byte unsigned variant, so 200 stays 200 rather than becoming a signed
  // byte.
  EXPECT_EQ(MarkValue(200), Variant::UInt(VarType::UI1, 200));
}

TEST(DevControlRows, TimeTextsBothWays) {
  // Null and wrong lengths are refused with 12; an impossible date raises.
  for (const Variant& bad : {Variant::Null(), Variant(), Variant::Ansi("2508151230"), Variant::Ansi("")}) {
    // Only BadArgument is caught, so any other exception escapes and fails the test as well.
    try {
      DeviceTimeArg(bad);
      ADD_FAILURE() << "accepted";
    } catch (const BadArgument& e) {
      EXPECT_EQ(e.code(), 12);
    }
  }
  // This text has a valid length but an impossible month. It passes the length check and fails
  // later with std::invalid_argument, not BadArgument.
  EXPECT_THROW(DeviceTimeArg(Variant::Ansi("20251315123000")), std::invalid_argument);
  // A 12-digit text is accepted and written back in 14-digit form: 250815123000 becomes
  // 20250815123000.
  double t = DeviceTimeArg(Variant::Ansi("250815123000"));
  EXPECT_EQ(DeviceTimeText(t).ansi(), "20250815123000");
  // A leap day at the last second round-trips unchanged, so the conversion keeps 29 February and
  // 23:59:59.
  EXPECT_EQ(DeviceTimeText(DeviceTimeArg(Variant::Ansi("20240229235959"))).ansi(), "20240229235959");
}
