/*
 * Checks the automation type library that the build embeds, and the parser that builds such
 * libraries from JSON. Most tests read the shared instance from TypeLibrary::Embedded() through
 * Lib() and compare it with tables of expected rows: class table, member counts, DISPIDs,
 * parameter signatures, help texts, event interfaces, record layouts and resolved types.
 * SCOPED_TRACE labels each row so a failure names its coclass or member. The lookup functions,
 * CanonicalGuid and Parse get their own cases, and Parse runs on small JSON texts built by Doc,
 * where broken input must throw TypeLibraryError. The last test requires the embedded text to
 * equal the JSON file in the source tree.
 */
#include "TypeLibrary.h"

#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace itarnvale::automation {
namespace {

// Every table-driven test below goes through this accessor. Several tests compare pointers
// returned by separate Lib() calls, such as FindByIid against FindCoClass, so they expect Embedded
// to hand back one shared object each time.
const TypeLibrary& Lib() { return TypeLibrary::Embedded(); }

// "[in] long Dev_ID, [out,retval] long Result"
std::string Signature(const Member& m) {
  // Builds the text compared in SpotChecks and EventInterfaces. Each parameter becomes its
  // attribute text from Attributes, its type text and its name, joined by single spaces, and
  // parameters are separated by ", ". A member with no parameters gives "", which is how rows such
  // as StopUpLoad or RemoveAll are written.
  std::string s;
  for (const Param& p : m.params) {
    // The separator goes only between parameters, so the text never starts or ends with ", ".
    if (!s.empty()) s += ", ";
    s += Attributes(p) + " " + p.type.text + " " + p.name;
  }
  return s;
}

// Throws instead of returning a null reference, so a misspelled class name in a table fails the
// test with a message naming the class rather than reading through a null pointer.
const Interface& Itf(const char* coclass) {
  const CoClass* c = Lib().FindCoClass(coclass);
  if (!c) throw std::runtime_error(std::string("no coclass ") + coclass);
  return c->iface;
}

// The library's header fields must match exactly, compared as plain strings.
TEST(TypeLibraryTest, LibraryHeader) {
  EXPECT_EQ(Lib().name, "ITarnvaleDrv");
  EXPECT_EQ(Lib().guid, "{7C2FEE76-3D8E-4D0F-B8DA-4764BF84B45D}");
  EXPECT_EQ(Lib().version, "1.0");
  EXPECT_EQ(Lib().help, "ITarnvale Library");
}

// Member counts as each family states them; a property whose get and put are
// declared apart counts twice (CardControl.IDCardType, the Items of the
// collections), which is how those families count their members.
TEST(TypeLibraryTest, MemberCountsPerInterface) {
  // One expected coclass; events is null when the class has no event interface, and eventCount is
  // then unused.
  struct Row {
    const char* coclass;
    const char* iface;
    size_t members;
    const char* events;  // nullptr: no event interface
    size_t eventCount;
  };
  const Row rows[] = {
      {"DevControl", "IDevControl", 97, nullptr, 0},
      {"CardControl", "ICardControl", 20, nullptr, 0},
      {"DisplayControl", "IDisplayControl", 26, nullptr, 0},
      {"DoorControl", "IDoorControl", 46, nullptr, 0},
      {"DataControl", "IDataControl", 38, nullptr, 0},
      {"TestControl", "ITestControl", 22, nullptr, 0},
      {"ListControl", "IListControl", 19, "IListControlEvents", 2},
      {"ClockControl", "IClockControl", 6, "IClockControlEvents", 2},
      {"TNameListArray", "INameListArray", 5, nullptr, 0},
      {"DeviceInfoList", "IDeviceInfoList", 6, nullptr, 0},
      {"TDeviceDataArray", "IDeviceDataArray", 5, nullptr, 0},
      {"TClockUpLoad", "ITClockUpLoad", 2, "ITClockUpLoadEvents", 3},
      {"UDiskControl", "IUDiskControl", 4, "IUDiskControlEvents", 0},
      {"MealControl", "IMealControl", 55, "IMealControlEvents", 0},
      {"PhotoControl", "IPhotoControl", 6, "IPhotoControlEvents", 0},
      {"CollectData", "ICollectData", 1, "ICollectDataEvents", 1},
  };
  // Asserting the size first keeps the indexed loop from reading past the end of coclasses, and it
  // makes a missing or extra class stop the test.
  ASSERT_EQ(Lib().coclasses.size(), std::size(rows));
  for (size_t i = 0; i < std::size(rows); ++i) {
    const Row& r = rows[i];
    SCOPED_TRACE(r.coclass);
    // Rows pair with coclasses by index, so this test also pins the declaration order of the class
    // table, not only the set of names.
    const CoClass& c = Lib().coclasses[i];
    EXPECT_EQ(c.name, r.coclass);  // declaration order of the class table
    EXPECT_EQ(c.iface.name, r.iface);
    EXPECT_EQ(c.iface.members.size(), r.members);
    // A class with an event interface that has no members (UDiskControl, MealControl,
    // PhotoControl) is still expected to have events present, which is distinct from having no
    // event interface at all.
    if (r.events) {
      ASSERT_TRUE(c.events.has_value());
      EXPECT_EQ(c.events->name, r.events);
      EXPECT_EQ(c.events->members.size(), r.eventCount);
    } else {
      EXPECT_FALSE(c.events.has_value());
    }
  }
  // The totals equal the sums of the table's columns: 97+20+26+46+38+22+19+6+5+6+5+2+4+55+6+1 =
  // 358 interface members and 2+2+3+0+0+0+1 = 8 event members.
  EXPECT_EQ(Lib().MemberCount(), 358u);
  EXPECT_EQ(Lib().EventCount(), 8u);
}

// DevControl's 97 are the registry methods (6), the first-contact methods
// (6), the clock settings and modes (43) and the remaining operations (42):
// DISPIDs 0xC9 to 0x129 without a gap.
TEST(TypeLibraryTest, DevControlDispidsFillTheirRange) {
  // A set drops repeated DISPIDs, so a size of 97 means 97 distinct values. From 0xC9 (201) to
  // 0x129 (297) there are 297-201+1 = 97 integers, so with both ends matching, every value in the
  // range is used once.
  std::set<int32_t> ids;
  for (const Member& m : Itf("DevControl").members) ids.insert(m.dispid);
  ASSERT_EQ(ids.size(), 97u);
  EXPECT_EQ(*ids.begin(), 0xC9);
  EXPECT_EQ(*ids.rbegin(), 0x129);
}

// Uniqueness is required per (DISPID, kind) pair, not per DISPID. A property's get and put share
// one DISPID, as CardControl.IDCardType does at 0xCB.
TEST(TypeLibraryTest, DispidsUniquePerInterfaceAndKind) {
  for (const CoClass& c : Lib().coclasses) {
    // The two-element list holds the main interface and the event interface or null. Null is
    // skipped, so classes without events check only their main interface.
    for (const Interface* itf : {&c.iface, c.events ? &*c.events : nullptr}) {
      if (!itf) continue;
      // A fresh set for each interface, because the same DISPID (for example 0xC9) legitimately
      // appears in many interfaces.
      std::set<std::pair<int32_t, MemberKind>> seen;
      for (const Member& m : itf->members)
        EXPECT_TRUE(seen.emplace(m.dispid, m.kind).second) << itf->name << "." << m.name;
    }
  }
}

// Checks the identity of every class and counts the creatable ones.
TEST(TypeLibraryTest, CreatableClassesAndIdentity) {
  size_t creatable = 0;
  // Seeding the set with the library GUID makes any CLSID or IID equal to it fail as well. Every
  // GUID in the library must be distinct from every other, and they are compared as stored text.
  std::set<std::string> guids = {Lib().guid};
  for (const CoClass& c : Lib().coclasses) {
    SCOPED_TRACE(c.name);
    // Each ProgID is the library name, a dot, then the class name, for example
    // "ITarnvaleDrv.DevControl".
    EXPECT_EQ(c.progid, "ITarnvaleDrv." + c.name);
    EXPECT_TRUE(guids.insert(c.clsid).second);
    EXPECT_TRUE(guids.insert(c.iface.iid).second);
    if (c.events) {
      EXPECT_TRUE(guids.insert(c.events->iid).second);
    }
    // Only creatable classes must name an implementation and use one of the two threading values
    // checked here.
    if (c.creatable) {
      ++creatable;
      EXPECT_FALSE(c.implementation.empty());
      EXPECT_TRUE(c.threading == "single" || c.threading == "apartment");
    }
  }
  // With 16 classes in the table, 15 creatable leaves exactly one that is not, and the checks
  // below show it is CollectData.
  EXPECT_EQ(creatable, 15u);

  const CoClass* collect = Lib().FindCoClass("CollectData");
  ASSERT_NE(collect, nullptr);
  EXPECT_FALSE(collect->creatable);
  EXPECT_TRUE(collect->implementation.empty());
  EXPECT_EQ(collect->clsid, "{77BCAE8C-8220-4592-BA78-3EAD51D0AEAE}");
  EXPECT_EQ(collect->iface.iid, "{D713751D-6ED3-4A86-B21D-1DB961DB1DE0}");
  EXPECT_EQ(collect->events->iid, "{F7AE2B08-4B44-4A68-A589-AD0CC1775110}");
}

// Spot-checks the registration data of a subset of the classes against literal values.
TEST(TypeLibraryTest, ClassTable) {
  struct Row {
    const char* coclass;
    const char* implementation;
    const char* clsid;
    const char* iid;
    const char* eventIid;
    const char* threading;
  };
  const Row rows[] = {
      {"DevControl", "TDevControl", "{145D729C-0CA5-4697-82F4-58BA9B77648F}", "{569A80D0-4DCA-48F4-B2D6-0096CC27E841}", nullptr, "single"},
      {"DataControl", "TDataControl", "{219BE92F-0DB1-4BEF-A292-206F5612D172}", "{CC14C01C-0CC7-4805-A479-3871BF75665F}", nullptr, "single"},
      {"ListControl", "TListControl", "{2E737738-6341-4933-9E70-E3ECD0C59E3F}", "{01C35638-BDA6-48C4-8C40-39D58CC18E62}", "{E056B473-FBFF-447D-AE84-CFACBC7A3190}", "single"},
      {"ClockControl", "TClockControl", "{030E6A21-DC2C-43D7-ACAE-6518D9AA5975}", "{A0FD804A-991B-4905-8B7B-9786AE8C5C0D}", "{BF147D16-01A1-4FFD-B7CE-E54EBEF70065}", "single"},
      {"TNameListArray", "TTNameListArray", "{9136EE06-4FB7-4F4B-AEEA-83E8022AC133}", "{C1905386-1133-4CCC-8D01-C53ED2299BE3}", nullptr, "apartment"},
      {"TClockUpLoad", "TTClockUpLoad", "{D701B66D-3B7E-43E6-8039-EE54287B1E56}", "{B4088008-F3EC-4A97-B533-9CB196A597CC}", "{DCE3F8BE-8F42-414E-B32A-25292E570ED7}", "apartment"},
      {"PhotoControl", "TPhotoControl", "{A9107263-3BD9-471E-9B8D-A45315308846}", "{89901C76-31D9-4B7D-AA23-0B48B6896F30}", "{155F2CA8-9572-45CD-A848-6A202FFFE04B}", "apartment"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.coclass);
    const CoClass* c = Lib().FindCoClass(r.coclass);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->implementation, r.implementation);
    EXPECT_EQ(c->clsid, r.clsid);
    EXPECT_EQ(c->iface.iid, r.iid);
    EXPECT_EQ(c->threading, r.threading);
    // A row without an event IID skips the event check instead of asserting that events are
    // absent. Absence is covered by MemberCountsPerInterface.
    if (r.eventIid) {
      ASSERT_TRUE(c->events.has_value());
      EXPECT_EQ(c->events->iid, r.eventIid);
    }
  }
}

// Class names and ProgIDs match case-insensitively. CLSIDs and IIDs are found in any letter case,
// with or without braces, which matches the forms CanonicalGuid accepts.
TEST(TypeLibraryTest, FindsCoclassByNameProgIdAndClsid) {
  const CoClass* dev = Lib().FindCoClass("DevControl");
  ASSERT_NE(dev, nullptr);
  EXPECT_EQ(Lib().FindCoClass("devcontrol"), dev);
  EXPECT_EQ(Lib().FindByProgId("ITarnvaleDrv.DevControl"), dev);
  EXPECT_EQ(Lib().FindByProgId("itarnvaledrv.DEVCONTROL"), dev);
  EXPECT_EQ(Lib().FindByClsid("{145D729C-0CA5-4697-82F4-58BA9B77648F}"), dev);
  EXPECT_EQ(Lib().FindByClsid("{145d729c-0ca5-4697-82f4-58ba9b77648f}"), dev);
  EXPECT_EQ(Lib().FindByClsid("145d729c-0ca5-4697-82f4-58ba9b77648f"), dev);
  EXPECT_EQ(Lib().FindByIid("{569a80d0-4dca-48f4-b2d6-0096cc27e841}"), dev);
  // FindByIid also matches event interface IIDs; this value is ClockControl's event IID from
  // ClassTable, and the lookup returns the owning coclass.
  EXPECT_EQ(Lib().FindByIid("{BF147D16-01A1-4FFD-B7CE-E54EBEF70065}"), Lib().FindCoClass("ClockControl"));

  // Near misses must return null rather than throw: a plural name, a ProgID without the library
  // prefix, the implementation name in place of the class name, one changed hex digit, a missing
  // closing brace and text that is not a GUID.
  EXPECT_EQ(Lib().FindCoClass("DevControls"), nullptr);
  EXPECT_EQ(Lib().FindByProgId("DevControl"), nullptr);
  EXPECT_EQ(Lib().FindByProgId("ITarnvaleDrv.TDevControl"), nullptr);
  EXPECT_EQ(Lib().FindByClsid("{145D729C-0CA5-4697-82F4-58BA9B77648E}"), nullptr);
  EXPECT_EQ(Lib().FindByClsid("{145D729C-0CA5-4697-82F4-58BA9B77648F"), nullptr);
  EXPECT_EQ(Lib().FindByClsid("not a guid"), nullptr);
}

// Member lookups take a name or a DISPID together with a kind, and they only return a member of
// that kind.
TEST(TypeLibraryTest, FindsMemberByNameOrDispidAndKind) {
  const Interface& dev = Itf("DevControl");
  const Member* add = dev.Find("adddevice", MemberKind::Method);
  ASSERT_NE(add, nullptr);
  EXPECT_EQ(add->name, "AddDevice");
  EXPECT_EQ(add->dispid, 0xC9);
  EXPECT_EQ(dev.Find(0xC9, MemberKind::Method), add);
  // 0xC9 is AddDevice, a method, so asking for a property getter at that DISPID gives null.
  EXPECT_EQ(dev.Find(0xC9, MemberKind::PropGet), nullptr);
  EXPECT_EQ(dev.Find("AddDevice", MemberKind::PropGet), nullptr);
  EXPECT_EQ(dev.Find(0x113, MemberKind::Method)->name, "ReadAllDevice");
  EXPECT_EQ(dev.Find(0xCB, MemberKind::PropGet)->name, "DeviceInfos");
  EXPECT_EQ(dev.Find(0xCB, MemberKind::Method), nullptr);
  // 0x12A is one past DevControl's last DISPID, 0x129.
  EXPECT_EQ(dev.Find(0x12A, MemberKind::Method), nullptr);
  // DispIdOf matches the name case-insensitively and returns an empty optional when nothing
  // matches.
  EXPECT_EQ(dev.DispIdOf("TESTCONNECTION"), 0xCF);
  EXPECT_EQ(dev.DispIdOf("SetDeviceExtraInterMode"), std::nullopt);  // declared as "Exta"
  EXPECT_EQ(dev.DispIdOf("SetDeviceExtaInterMode"), 0x11B);

  // Here get and put are two distinct Member objects that share DISPID 0xCB, and the kind argument
  // decides which one comes back.
  const Interface& card = Itf("CardControl");
  const Member* get = card.Find("IDCardType", MemberKind::PropGet);
  const Member* put = card.Find("idcardtype", MemberKind::PropPut);
  ASSERT_NE(get, nullptr);
  ASSERT_NE(put, nullptr);
  EXPECT_NE(get, put);
  EXPECT_EQ(card.Find(0xCB, MemberKind::PropGet), get);
  EXPECT_EQ(card.Find(0xCB, MemberKind::PropPut), put);
  EXPECT_EQ(card.Find(0xCB, MemberKind::Method), nullptr);
  EXPECT_EQ(card.Find(0xCA, MemberKind::Method)->name, "SetMFCardPwdSelect");
}

// Members checked parameter by parameter: names letter for letter,
// directions, types and defaults.
TEST(TypeLibraryTest, SpotChecks) {
  // One expected member: where to find it, its DISPID and the Signature text of its parameters.
  struct Row {
    const char* coclass;
    const char* member;
    MemberKind kind;
    int32_t dispid;
    const char* signature;
  };
  const Row rows[] = {
      {"DevControl", "AddDevice", MemberKind::Method, 0xC9, "[in] VARIANT DeviceInfo, [out,retval] long Result"},
      {"DevControl", "DeviceCount", MemberKind::PropGet, 0xCC, "[out,retval] long Value"},
      {"DevControl", "DeviceID", MemberKind::PropGet, 0xD5, "[in] long Index, [out,retval] long Value"},
      {"DevControl", "ReadAllDevice", MemberKind::Method, 0x113, "[in,out] VARIANT DevList, [in,out] long Count, [out,retval] long Result"},
      {"DevControl", "AutoSearchDev", MemberKind::Method, 0xCD,
       "[in] long CommType, [in] long MinDev_ID, [in] long MaxDev_ID, [in,out] long Dev_Count, [in,out] VARIANT Dev_List, "
       "[in, optional, defaultvalue(false)] VARIANT_BOOL IsSearchDevID, [out,retval] long Result"},
      {"DevControl", "TestConnection", MemberKind::Method, 0xCF, "[in] long Dev_ID, [out,retval] long Reslt"},
      {"DevControl", "ReadDeviceSerialNo", MemberKind::Method, 0xD2, "[in] long Dev_ID, [in,out] int64 SerialNo, [out,retval] long Result"},
      {"DevControl", "ReadDeviceDateTime", MemberKind::Method, 0xCE, "[in] long Dev_ID, [in,out] LPSTR vDateTime, [out,retval] long Result"},
      {"DevControl", "ReadDeviceWorkTime", MemberKind::Method, 0xDC,
       "[in] long Dev_ID, [in,out] long ForthHour, [in,out] long EighthHour, [in,out] long TwelthHour, "
       "[in,out] long SixteenthHour, [in,out] long TwentiethHour, [in,out] long TwentyFourthHour, [out,retval] long Result"},
      {"DevControl", "SetDeviceWorkTime", MemberKind::Method, 0xDF,
       "[in] long Dev_ID, [in] long FourthHour, [in] long EighthHour, [in] long TwelfthHour, "
       "[in] long SixteenthHour, [in] long TwentiethHour, [in] long TwentyFourthHour, [out,retval] long Result"},
      {"DevControl", "OldGetClockModel", MemberKind::Method, 0xEA,
       "[in] long Dev_ID, [in,out] long Model, [in,out] double Ver, [in,out] long CLS, [out,retval] long Result"},
      {"DevControl", "ReadWordPointBmp", MemberKind::Method, 0x106, "[in] long Dev_ID, [in] LPSTR word, [in,out] LPSTR* PointGrid, [out,retval] long Result"},
      {"DevControl", "ReadWordParam", MemberKind::Method, 0x107,
       "[in] long Dev_ID, [in] long* WordlibraryType, [in] long* StartAddr, [in] long* EndAddr, [out,retval] long Result"},
      {"DevControl", "GetDeviceVersion", MemberKind::Method, 0xE8, "[in] long Dev_ID, [in] long Device_id, [in,out] single Version, [out,retval] long Result"},
      {"DevControl", "SearchDevice", MemberKind::Method, 0xF2,
       "[in,out] DeviceInfoList* DevList, [in, optional] long MaxDevId, [in, optional] long MinDevId, [out,retval] long Result"},
      {"DevControl", "TestDeviceType", MemberKind::Method, 0xF3, "[in,out] TDeviceInfo2* Value"},
      {"DevControl", "CloseITarnvale", MemberKind::Method, 0xF5, "[in] long Dev_ID"},
      {"DevControl", "TransformCodePage", MemberKind::Method, 0x11C,
       "[in] long SourceCodePage, [in] long DescCodePage, [in] BSTR Source, [in,out] BSTR Desc"},
      {"DevControl", "AddLanDevice", MemberKind::Method, 0x120, "[in] BSTR IPAddr, [in] long IPPort, [in] long Dev_ID, [out,retval] long Result"},
      {"DevControl", "SetCenProvClockID", MemberKind::Method, 0x129,
       "[in] long Dev_ID, [in,out] BSTR CenterClockID, [in,out] BSTR ProvClockID, [out,retval] long Result"},
      {"DoorControl", "ReadDeviceDoorParam", MemberKind::Method, 0x10D,
       "[in] long Dev_ID, [in,out] long DoorOpenTime, [in,out] long DoorTimeOut, [out,retval] long Result"},
      {"DoorControl", "SetDeviceAlarm", MemberKind::Method, 0xCA, "[in] long Dev_ID, [in] VARIANT_BOOL Alarm, [out,retval] long Result"},
      {"DoorControl", "SetStateTimePeriodsFor943", MemberKind::Method, 0xEF,
       "[in] long Dev_ID, [in] long iCount, [in] BSTR TimerPeriods, [out,retval] long Result"},
      {"DisplayControl", "ReadDeviceMask", MemberKind::Method, 0xCA,
       "[in] long Dev_ID, [in,out] unsigned char Device_Mask, [in,out] LPSTR* Mask_String, [out,retval] long Result"},
      {"DataControl", "BatchReadRecord", MemberKind::Method, 0xCA,
       "[in] long Dev_ID, [in] long RecordFmtLen, [in] VARIANT RecordFmt, [in,out] long RecordCount, [in,out] VARIANT Records, "
       "[in] VARIANT_BOOL isFirst, [out,retval] long Result"},
      {"DataControl", "GetAllDeviceAllNewData", MemberKind::Method, 0xC9, ""},
      {"DataControl", "GetLineValue", MemberKind::Method, 0xE4,
       "[in] BSTR StrLine, [in] BSTR StrKey, [in,out] BSTR Value, [out,retval] VARIANT_BOOL Result"},
      {"DataControl", "AddDoorPassListCard", MemberKind::Method, 0xCF,
       "[in] long Dev_ID, [in] int WeekPass, [in] LPSTR BeginPass, [in] LPSTR EndPass, [in] LPSTR Card, [in] LPSTR Emp_ID, "
       "[in] LPSTR Emp_Name, [out,retval] long Result"},
      {"CardControl", "IDCardType", MemberKind::PropGet, 0xCB, "[out,retval] long Value"},
      {"CardControl", "IDCardType", MemberKind::PropPut, 0xCB, "[in] long Value"},
      {"CardControl", "SetBlockParam", MemberKind::Method, 0x102,
       "[in] long Dev_ID, [in,out] long BaseInfoBlockNo, [in,out] long ConsumeBolckNo, [in,out] long PunchCardBlockNo, [out,retval] long Result"},
      {"TestControl", "ReadMemory", MemberKind::Method, 0xCC,
       "[in] long Dev_ID, [in] long MemoryType, [in] long MemoryAddr, [in,out] long WordCount, [in,out] LPSTR WordData, "
       "[in,out] unsigned char CheckOunt, [in] long* Result"},
      {"TestControl", "SetLcdTypeAndMode", MemberKind::Method, 0xDA, "[in] long Dev_ID, [in] long TypeAndMode, [out,retval] long Ressult"},
      {"TestControl", "SetDeviceSerial", MemberKind::Method, 0xCE, "[in] long Dev_ID, [in] long Addr, [in] uint64 Serial, [out,retval] long Result"},
      {"TestControl", "WriteMemory", MemberKind::Method, 0xD1,
       "[in] long Dev_ID, [in] long MemoryType, [in] long MemoryAddr, [in] long WordAct, [in] unsigned short WordCount, "
       "[in] LPSTR WordData, [out,retval] long Result"},
      {"TestControl", "TestParam", MemberKind::Method, 0xD8, "[in,out] OlePConnParam vParam, [out,retval] long Result"},
      {"ListControl", "DownLoadListCardEx", MemberKind::Method, 0xD4,
       "[in] long Dev_ID, [in] VARIANT ListCardFmt, [in] long ListCardFmtLen, [in] long ListType, [in] long Week, "
       "[in] BSTR BeginTime, [in] BSTR EndTime, [in] BSTR CardNoList, [in] BSTR EmpNoList, [in] BSTR EmpNameList, "
       "[in] BSTR CustomList1, [in] BSTR CustomList2, [in] BSTR CustomList3, [in] BSTR CustomList4, [out,retval] long Resutl"},
      {"ListControl", "RefrushNameList", MemberKind::Method, 0xCD, ""},
      {"ListControl", "ReadDBListCard", MemberKind::Method, 0xCC, "[in] long Dev_ID, [in,out] INameListArray* aNameList, [out,retval] long Result"},
      {"ListControl", "DownLoadNameList", MemberKind::Method, 0xD5,
       "[in] long Dev_ID, [in] long iCount, [in] INameListArray* NameLists, [out,retval] long Result"},
      {"MealControl", "ReadCardContrParam", MemberKind::Method, 0xE1,
       "[in] long Dev_ID, [in] long CardType, [in,out] long succ, [in,out] long suportbmp, [in,out] long prit, [in,out] long cardsta, "
       "[in,out] long consumeEncrpy, [in,out] long mallowEncrpy, [in,out] long threepEncrpy, [out,retval] long Result"},
      {"MealControl", "SetConsumeStrategy", MemberKind::Method, 0xE9,
       "[in] long Dev_ID, [in] BSTR Data, [in,out] long iResult, [in,out] long iCount, [out,retval] long Result"},
      {"MealControl", "GetDeviceHandle", MemberKind::Method, 0xFF, "[in] long Dev_ID, [in,out] long hport, [out,retval] long Result"},
      {"PhotoControl", "ReadPhotoInfo", MemberKind::Method, 0xCA,
       "[in] long Dev_ID, [in] long PhotoIndex, [in,out] unsigned long PhotoSize, [out,retval] long Result"},
      {"UDiskControl", "UDiskCreateNameListFile", MemberKind::Method, 0xCA,
       "[in] int64 DevSerial, [in] BSTR DeviceType, [in] long Devid, [in] long NameListLen, [in] BSTR NameListFmt, "
       "[in] long NameListCtrl, [in] BSTR Disk, [out,retval] long Result"},
      {"ClockControl", "EventOnReadRecord", MemberKind::Method, 0xCE,
       "[in] BSTR CardNo, [in] BSTR Emp_No, [in] BSTR Emp_Name, [in] BSTR Card_time, [in] long Dev_ID, [in] long Flag, [out,retval] long Result"},
      {"TClockUpLoad", "StartUpLoad", MemberKind::Method, 0xCA, "[in] long ListPort, [out,retval] long Result"},
      {"TClockUpLoad", "StopUpLoad", MemberKind::Method, 0xCB, ""},
      {"TNameListArray", "Items", MemberKind::PropGet, 0xC9, "[in] long Index, [out,retval] TNameList Value"},
      {"TNameListArray", "Items", MemberKind::PropPut, 0xC9, "[in] long Index, [in] TNameList Value"},
      {"TNameListArray", "Add", MemberKind::Method, 0xCC, "[in] TNameList Item, [out,retval] long Result"},
      {"TNameListArray", "RemoveAll", MemberKind::Method, 0xCB, ""},
      {"TDeviceDataArray", "Add", MemberKind::Method, 0xCB, "[in] TDeviceData Item, [out,retval] long Result"},
      {"TDeviceDataArray", "RemoveAll", MemberKind::Method, 0xCC, ""},
      {"DeviceInfoList", "Count", MemberKind::PropGet, 0xCC, "[out,retval] long Value"},
      {"DeviceInfoList", "GetItem", MemberKind::Method, 0xCD, "[in,out] TDeviceInfo2 Item, [out,retval] long Result"},
      {"CollectData", "ReadAllDeviceDaata", MemberKind::Method, 0xC9, "[in] long Dev_ID, [in,out] long RecordCount, [out,retval] long Result"},
  };
  // Find matches names without regard to case, so the name check on the next lines is what holds
  // each spelling letter for letter.
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.coclass) + "." + r.member);
    const Member* m = Itf(r.coclass).Find(r.member, r.kind);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->name, r.member);
    EXPECT_EQ(m->dispid, r.dispid);
    EXPECT_EQ(Signature(*m), r.signature);
  }
}

// Each help text is fetched from the member found as a method, and it must equal the expected
// string exactly. AddDevice's row shows that a member without help text reads as "".
TEST(TypeLibraryTest, HelpTexts) {
  struct Row {
    const char* coclass;
    const char* member;
    const char* help;
  };
  const Row rows[] = {
      {"DataControl", "ReadRecord", "(没实现)"},
      {"DataControl", "GetAllDeviceAllNewData", "(没实现)"},
      {"DataControl", "ReadAllRecord", "一次性采集所有记录(最大512条)"},
      {"DataControl", "ClearAllRecord", "清除设备所有记录(不可恢复)"},
      {"DataControl", "DeleteRecord", "删除指定条数的记录(可恢复)"},
      {"DataControl", "BatchReadDelRecord", "批量读取已删除的记录"},
      {"DataControl", "DeleteAllListCard", "删除指定ID设备的所有名单（黑，白，门禁）"},
      {"DataControl", "SetLisCardTime", "设置名单时段"},
      {"CardControl", "ReadBlockParam", "读取指定ID设备块参数"},
      {"CardControl", "ControlICCard", "指定以某一种方式控制ID设备上的IC卡"},
      {"CardControl", "SetMFCardPwdSelect", "设置MF卡密码选择"},
      {"TestControl", "ReadDeviceSerial", "测试用读取ID和序列号"},
      {"TestControl", "FlushCard", "模拟一次刷卡"},
      {"TestControl", "DeviceUpgrade", "测试升级是否成功"},
      {"TestControl", "EnterAutoUpgrade", "进入升级模式"},
      {"TestControl", "EnterNormalword", "进入正常模式"},
      {"UDiskControl", "UDisktoFile", "U盘文件转普通文件"},
      {"UDiskControl", "UDiskCreateNameListFile", "创建U盘文件"},
      {"UDiskControl", "UDiskWriteNameList", "写U盘名单"},
      {"UDiskControl", "UDiskCloseFile", "结束写U盘文件"},
      {"ListControl", "RefrushNameList", "刷新内置数据库的名单列表,避免重复下载名单"},
      {"ListControl", "ReadDBListCard", "读内置数据库名单"},
      {"ListControl", "DownLoadNameList", "下载名单(兼容所有设备583,417,943)"},
      {"TClockUpLoad", "StartUpLoad", "启动主动上传"},
      {"TClockUpLoad", "StopUpLoad", "停止主动上传"},
      {"DevControl", "AddDevice", ""},
  };
  // Every row names a method, so MemberKind::Method is fixed here. A property listed in this table
  // would not be found and would fail the ASSERT.
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.coclass) + "." + r.member);
    const Member* m = Itf(r.coclass).Find(r.member, MemberKind::Method);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->help, r.help);
  }
}

// Event members are stored with MemberKind::Method, and the lookup by name and the lookup by
// DISPID must reach the same object.
TEST(TypeLibraryTest, EventInterfaces) {
  struct Row {
    const char* coclass;
    const char* event;
    int32_t dispid;
    const char* signature;
    const char* help;
  };
  const Row rows[] = {
      {"ListControl", "OnAfterDownLoad", 0xC9,
       "[in] BSTR CardNo, [in] BSTR EmpNo, [in] BSTR Name, [in] long max, [in] long Position, [in,out] VARIANT_BOOL Stop", ""},
      {"ListControl", "OnReadNameList", 0xCA, "[in] long max, [in] long Pos, [in,out] VARIANT_BOOL Stop", "读到一条名单"},
      {"ClockControl", "OnRealState", 0xC9, "[in] long Devid, [in] long DevState, [in] long RecordCount", ""},
      {"ClockControl", "OnReadRecord", 0xCA,
       "[in] BSTR CardNo, [in] BSTR Emp_No, [in] BSTR Emp_Name, [in] long Dev_ID, [in] BSTR Card_time, [in] long Flag", ""},
      {"TClockUpLoad", "OnReceiveRecord", 0xC9,
       "[in] long Devid, [in] BSTR Serial, [in] long RecordCount, [in] long RecordIndex, [in] BSTR StrRecords", "当收到数据"},
      {"TClockUpLoad", "OnDeviceLogin", 0xCA, "[in] long Devid, [in] BSTR Serial, [in] BSTR IP, [in] long Port, [in,out] long Heartbeat",
       "当有设备登录"},
      {"TClockUpLoad", "OnRefreshDeviceState", 0xCB, "[in] long Devid, [in] BSTR Serial, [in] long State, [in] long RecordCount",
       "设备状态更新"},
      {"CollectData", "OnReadRecord", 0xC9, "[in] BSTR aRecord, [in] long RecordIndex, [in] long RecordMax, [in,out] VARIANT_BOOL StopRead",
       ""},
  };
  // Several classes reuse DISPID 0xC9 and the name OnReadRecord, so each row is looked up inside
  // its own class's event interface.
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.coclass) + "." + r.event);
    const CoClass* c = Lib().FindCoClass(r.coclass);
    ASSERT_NE(c, nullptr);
    ASSERT_TRUE(c->events.has_value());
    const Member* byName = c->events->Find(r.event, MemberKind::Method);
    ASSERT_NE(byName, nullptr);
    EXPECT_EQ(c->events->Find(r.dispid, MemberKind::Method), byName);
    EXPECT_EQ(Signature(*byName), r.signature);
    EXPECT_EQ(byName->help, r.help);
  }
}

// Fields are compared as "name:type" strings in declaration order. Vector equality therefore
// checks the count, the order and each name and type text together.
TEST(TypeLibraryTest, RecordFieldOrders) {
  struct Row {
    const char* record;
    std::vector<std::string> fields;  // "name:type"
  };
  const Row rows[] = {
      {"TConnParam", {"Dev_ID:long", "ComPort:long", "ComBaudrate:long", "IPAddress:BSTR", "IPPort:long", "USBPath:BSTR", "CommType:long"}},
      {"TDeviceInfo2", {"pConnParam:TConnParam", "DevHandle:unsigned long"}},
      {"TNameList",
       {"ListType:long", "CardNo:BSTR", "Emp_No:BSTR", "Emp_Name:BSTR", "Devid:long", "CustomInfo1:BSTR", "CustomInfo2:BSTR",
        "CustomInfo3:BSTR", "CustomInfo4:BSTR", "CustomInfo5:BSTR", "Week:long", "BeginTime:BSTR", "EndTime:BSTR", "Password:BSTR",
        "Right:long"}},
      {"TDeviceData",
       {"CardNo:BSTR", "Emp_No:BSTR", "Emp_Name:BSTR", "Dev_ID:long", "Card_time:BSTR", "Mask:long", "Consume:long", "Blanace:long",
        "Times:long", "Flag:long", "Dev_ver:long", "POS_Sequ:long", "Card_Sequ:long", "Op_CardNo:BSTR", "OverPwd:BSTR",
        "reserved1:BSTR", "reserved2:long"}},
      {"TRingTimeParam", {"Week:unsigned char", "Hour:long", "Minute:long", "Second:long", "TimeLen:long"}},
      {"TbackLightInfo", {"Brightness:unsigned char", "TimeStart:long", "TimeEnd:long"}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.record);
    const Record* rec = Lib().FindRecord(r.record);
    ASSERT_NE(rec, nullptr);
    std::vector<std::string> got;
    for (const RecordField& f : rec->fields) got.push_back(f.name + ":" + f.type.text);
    EXPECT_EQ(got, r.fields);
  }
  // A record field can name another record. TDeviceInfo2's first field holds a TConnParam by
  // value, so its kind is Record, not RecordPtr, and target carries the record's name.
  const Record* info = Lib().FindRecord("TDeviceInfo2");
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->fields[0].type.kind, TypeKind::Record);
  EXPECT_EQ(info->fields[0].type.target, "TConnParam");
}

// Parameter types resolve to a kind, and for records and interfaces also to the name of the
// target. Scalar kinds such as Int64 or LongPtr leave target empty.
TEST(TypeLibraryTest, TypesResolveToRecordsAndInterfaces) {
  struct Row {
    const char* coclass;
    const char* member;
    size_t param;
    TypeKind kind;
    const char* target;
  };
  const Row rows[] = {
      {"ListControl", "ReadDeviceListCard", 1, TypeKind::InterfacePtr, "INameListArray"},
      {"DevControl", "SearchDevice", 0, TypeKind::InterfacePtr, "IDeviceInfoList"},
      {"DevControl", "TestDeviceType", 0, TypeKind::RecordPtr, "TDeviceInfo2"},
      {"TestControl", "TestParam", 0, TypeKind::RecordPtr, "TConnParam"},
      {"TDeviceDataArray", "Add", 0, TypeKind::Record, "TDeviceData"},
      {"DevControl", "ReadDeviceSerialNo", 1, TypeKind::Int64, ""},
      {"TestControl", "ReadDeviceSerial", 2, TypeKind::UInt64, ""},
      {"DevControl", "GetDeviceVersion", 2, TypeKind::Single, ""},
      {"DoorControl", "ReadDeviceDoorState", 1, TypeKind::LpstrPtr, ""},
      {"CardControl", "ReadICSerial", 1, TypeKind::LongPtr, ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.coclass) + "." + r.member);
    const Member* m = Itf(r.coclass).Find(r.member, MemberKind::Method);
    ASSERT_NE(m, nullptr);
    // The index is zero-based, and asserting it is in range keeps a wrong table entry from reading
    // past params.
    ASSERT_LT(r.param, m->params.size());
    EXPECT_EQ(m->params[r.param].type.kind, r.kind);
    EXPECT_EQ(m->params[r.param].type.target, r.target);
  }
}

// RetVal returns the retval parameter when the member declares one, and ArgumentCount leaves it
// out. ReadAllDevice has 3 parameters, the last being retval, giving 2. ReadMemory's Result is not
// retval, so RetVal is null and all 7 parameters count.
TEST(TypeLibraryTest, RetValAndArgumentCount) {
  const Member* ready = Itf("DevControl").Find("ReadAllDevice", MemberKind::Method);
  ASSERT_NE(ready, nullptr);
  ASSERT_NE(ready->RetVal(), nullptr);
  EXPECT_EQ(ready->RetVal()->name, "Result");
  EXPECT_EQ(ready->ArgumentCount(), 2u);
  const Member* memory = Itf("TestControl").Find("ReadMemory", MemberKind::Method);
  ASSERT_NE(memory, nullptr);
  EXPECT_EQ(memory->RetVal(), nullptr);  // its Result is declared [in] long*
  EXPECT_EQ(memory->ArgumentCount(), 7u);
}

// CanonicalGuid returns the braced, upper-case form of a GUID given in either case, with or
// without braces. It rejects a last group one digit short or long, a wrong separator, a non-hex
// digit, parentheses instead of braces, and empty text.
TEST(TypeLibraryTest, CanonicalGuid) {
  struct Row {
    const char* text;
    const char* canonical;  // nullptr: rejected
  };
  const Row rows[] = {
      {"{7C2FEE76-3D8E-4D0F-B8DA-4764BF84B45D}", "{7C2FEE76-3D8E-4D0F-B8DA-4764BF84B45D}"},
      {"{7c2fee76-3d8e-4d0f-b8da-4764bf84b45d}", "{7C2FEE76-3D8E-4D0F-B8DA-4764BF84B45D}"},
      {"7c2fee76-3d8e-4d0f-b8da-4764bf84b45d", "{7C2FEE76-3D8E-4D0F-B8DA-4764BF84B45D}"},
      {"{7C2FEE76-3D8E-4D0F-B8DA-4764BF84B45}", nullptr},
      {"{7C2FEE76-3D8E-4D0F-B8DA-4764BF84B45DA}", nullptr},
      {"{7C2FEE76-3D8E-4D0F-B8DAX4764BF84B45D}", nullptr},
      {"{7C2FEE76-3D8E-4D0F-B8DA-4764BF84B45G}", nullptr},
      {"(7C2FEE76-3D8E-4D0F-B8DA-4764BF84B45D)", nullptr},
      {"", nullptr},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.text);
    auto g = CanonicalGuid(r.text);
    if (r.canonical) {
      ASSERT_TRUE(g.has_value());
      EXPECT_EQ(*g, r.canonical);
    } else {
      EXPECT_FALSE(g.has_value());
    }
  }
}

// A description of one coclass whose member list and records are spliced in
// by each case.
std::string Doc(const std::string& members, const std::string& clsid = "{00000000-0000-0000-0000-000000000001}",
                const std::string& extra = "") {
  // Builds a complete description for Parse: a library header, one record R with a single long
  // field, and one creatable coclass C whose interface IC gets the given members and whose events
  // are null. members must be a comma-separated list of member objects. extra is appended after
  // C's entry inside the coclasses array, so it must start with a comma.
  return R"({"library": {"name": "L", "guid": "{00000000-0000-0000-0000-0000000000AA}", "version": "1.0"},
  "records": [{"name": "R", "fields": [{"name": "a", "type": "long"}]}],
  "coclasses": [{"name": "C", "clsid": ")" +
         clsid + R"(", "progid": "L.C", "implementation": "TC", "creatable": true, "threading": "single",
    "interface": {"name": "IC", "iid": "{00000000-0000-0000-0000-000000000002}", "members": [)" +
         members + "]}, \"events\": null}" + extra + "]}";
}

TEST(TypeLibraryTest, ParsesAMinimalDescription) {
  // "propgetput" declares a property with both get and put under one entry. Its retval type "R*"
  // names the record R in pointer form, and "IC*" names the class's own interface in pointer form.
  const TypeLibrary lib = TypeLibrary::Parse(Doc(
      R"({"name": "P", "dispid": 1, "kind": "propgetput", "params": [{"name": "Value", "dir": "retval", "type": "R*"}]},
         {"name": "M", "dispid": 2, "kind": "method", "params": [{"name": "x", "dir": "in", "type": "IC*"}]})"));
  ASSERT_EQ(lib.coclasses.size(), 1u);
  const Interface& itf = lib.coclasses[0].iface;
  const Member* p = itf.Find("p", MemberKind::PropGet);
  ASSERT_NE(p, nullptr);
  // A propgetput entry is one Member answered for both kinds: the PropPut lookup returns the same
  // pointer as the PropGet lookup. That differs from IDCardType, where get and put are declared as
  // two entries.
  EXPECT_EQ(itf.Find(1, MemberKind::PropPut), p);
  EXPECT_EQ(itf.Find(1, MemberKind::Method), nullptr);
  EXPECT_EQ(p->params[0].type.kind, TypeKind::RecordPtr);
  EXPECT_EQ(itf.Find(2, MemberKind::Method)->params[0].type.kind, TypeKind::InterfacePtr);
  // P and M give 2, so a propgetput entry counts once in MemberCount.
  EXPECT_EQ(lib.MemberCount(), 2u);
  EXPECT_EQ(lib.EventCount(), 0u);
}

TEST(TypeLibraryTest, RejectsBrokenDescriptions) {
  // Building blocks for the broken cases: in is a plain input parameter, ret is a retval
  // parameter, and method wraps a parameter list in a method entry with the given name and DISPID.
  const std::string in = R"({"name": "x", "dir": "in", "type": "long"})";
  const std::string ret = R"({"name": "r", "dir": "retval", "type": "long"})";
  auto method = [](const std::string& name, int dispid, const std::string& params) {
    return R"({"name": ")" + name + R"(", "dispid": )" + std::to_string(dispid) + R"(, "kind": "method", "params": [)" +
           params + "]}";
  };
  // A second coclass D with its own IID that reuses C's default CLSID, appended through Doc's
  // extra argument for the duplicate-CLSID case.
  const std::string second =
      R"(, {"name": "D", "clsid": "{00000000-0000-0000-0000-000000000001}", "progid": "L.D", "implementation": "TD",
         "creatable": true, "threading": "single",
         "interface": {"name": "ID", "iid": "{00000000-0000-0000-0000-000000000003}", "members": []}})";
  struct Row {
    const char* label;
    std::string text;
    const char* message;  // expected part of what()
  };
  // Each row gives a label, the description and a fragment that must appear in the error message.
  // The last two rows are written out in full because Doc always supplies an interface and an
  // implementation.
  const Row rows[] = {
      {"not JSON", "{\"library\": ", "not valid JSON"},
      {"repeated DISPID", Doc(method("A", 5, in) + "," + method("B", 5, in)), "DISPID 5 is already used by A"},
      {"one name, two DISPIDs",
       Doc(R"({"name": "P", "dispid": 7, "kind": "propget", "params": [)" + ret +
           R"(]}, {"name": "p", "dispid": 8, "kind": "propput", "params": [)" + in + "]}"),
       "member p: declared again with another DISPID"},
      {"same kind twice", Doc(method("A", 5, in) + "," + method("A", 5, in)), "DISPID 5 declared twice as method"},
      {"method and property on one DISPID",
       Doc(method("A", 5, in) + R"(, {"name": "A", "dispid": 5, "kind": "propget", "params": [)" + ret + "]}"),
       "is both a method and a property"},
      {"malformed CLSID", Doc(method("A", 5, in), "{00000000-0000-0000-0000-00000000001}"), "coclass C: \"clsid\" is not a GUID"},
      {"CLSID without braces", Doc(method("A", 5, in), "00000000-0000-0000-0000-000000000001"), "is not a GUID in braces"},
      {"CLSID used twice", Doc(method("A", 5, in), "{00000000-0000-0000-0000-000000000001}", second), "coclass D: GUID"},
      {"unknown type", Doc(method("A", 5, R"({"name": "x", "dir": "in", "type": "INope*"})")), "parameter x: unknown type \"INope*\""},
      {"unknown direction", Doc(method("A", 5, R"({"name": "x", "dir": "both", "type": "long"})")), "unknown direction \"both\""},
      {"unknown kind", Doc(R"({"name": "A", "dispid": 5, "kind": "prop", "params": []})"), "unknown kind \"prop\""},
      {"retval not last", Doc(method("A", 5, ret + "," + in)), "the retval parameter r must be the last"},
      {"parameter twice", Doc(method("A", 5, in + "," + in)), "parameter x declared twice"},
      {"propget without retval", Doc(R"({"name": "P", "dispid": 5, "kind": "propget", "params": [)" + in + "]}"),
       "a propget needs a retval parameter"},
      {"missing dispid", Doc(R"({"name": "A", "kind": "method", "params": []})"), "member A: missing \"dispid\""},
      {"no interface",
       R"({"library": {"name": "L", "guid": "{00000000-0000-0000-0000-0000000000AA}", "version": "1.0"},
           "coclasses": [{"name": "C", "clsid": "{00000000-0000-0000-0000-000000000001}", "progid": "L.C",
                          "creatable": false, "interface": null}]})",
       "coclass C: has no interface"},
      {"creatable without implementation",
       R"({"library": {"name": "L", "guid": "{00000000-0000-0000-0000-0000000000AA}", "version": "1.0"},
           "coclasses": [{"name": "C", "clsid": "{00000000-0000-0000-0000-000000000001}", "progid": "L.C",
                          "creatable": true, "interface": {"name": "IC", "iid": "{00000000-0000-0000-0000-000000000002}",
                                                           "members": []}}]})",
       "a creatable class needs an implementation"},
  };
  // Parse must throw TypeLibraryError for every row. If it returns, ADD_FAILURE records that it
  // accepted the text. An exception of any other type escapes the catch and gtest reports the test
  // as failed.
  for (const Row& r : rows) {
    SCOPED_TRACE(r.label);
    try {
      TypeLibrary::Parse(r.text);
      ADD_FAILURE() << "accepted";
    } catch (const TypeLibraryError& e) {
      // The message only has to contain the fragment, so the row keeps the part that names the
      // fault, and e.what() is printed when it does not match.
      EXPECT_NE(std::string(e.what()).find(r.message), std::string::npos) << e.what();
    }
  }
}

// Reads the whole file in binary mode, so the comparison below sees the exact bytes with no
// newline translation. It throws if the file cannot be opened.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The build embeds typelib.json; a stale embedding would serve another
// description than the one in the tree.
TEST(TypeLibraryTest, EmbeddedTextIsTheSourceFile) {
  // The path is formed by string-literal concatenation, so the source-directory macro must expand
  // to a string literal. The two texts must match byte for byte.
  EXPECT_EQ(TypeLibrary::EmbeddedText(), ReadFile(ITARNVALE_SOURCE_DIR "/automation/typelib.json"));
}

}  // namespace
}  // namespace itarnvale::automation
