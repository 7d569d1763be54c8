/*
 * Serves the DevControl class: its directory methods (AddDevice, DelDevice, DeviceInfos,
 * DeviceCount, ReadAllDevice) go through the shared TDataController, and its hand-written device
 * methods go through a DeviceCycle or a bare library connection. The helpers turn the clock text a
 * client sends into a TDateTime and back, and check Wi-Fi texts before any connection is made.
 * DevControlRows is a static table that maps each remaining member to one library function and
 * describes its parameters. RegisterDevControl binds the directory members to the database thread
 * and the device members to terminal workers, then registers the class with those rows.
 */
#include "TarnvaleDevControl.h"

#include <charconv>
#include <cstdio>
#include <stdexcept>
#include <string_view>

#include "uConvert.h"
#include "VariantBuffers.h"

namespace itarnvale {

// Starts at rcBadArgument so a missing byte array never reaches the directory; otherwise the
// result is whatever SaveDevice answers for the decoded record.
int32_t TDevControl::AddDevice(const std::optional<std::vector<uint8_t>>& DeviceInfo) {
  int32_t result = rcBadArgument;
  // The binding passes nothing when DeviceInfo is neither a byte array nor an array it can
  // convert.
  if (!DeviceInfo) return result;
  TDeviceInfoRec rec = TDeviceInfoRec::FromClientBytes(*DeviceInfo);
  result = data_.SaveDevice(rec);
  return result;
}

int32_t TDevControl::DelDevice(int32_t Dev_ID) { return data_.DeleteDevice(Dev_ID); }

// Encodes the directory row for Dev_ID into its byte image and copies it into a fresh vector for
// the client.
std::vector<uint8_t> TDevControl::DeviceInfos(int32_t Dev_ID) {
  auto img = data_.GetDeviceInfo(Dev_ID).Encode();
  return std::vector<uint8_t>(img.begin(), img.end());
}

int32_t TDevControl::DeviceCount() { return data_.GetDeviceCount(); }

// Takes the count first and the rows second; when the count is zero or negative, DevList is left
// as it was and rcNoDevice is returned, so the binding does not write it.
int32_t TDevControl::ReadAllDevice(std::vector<uint8_t>& DevList, int32_t& Count) {
  Count = data_.GetDeviceCount();
  if (Count <= 0) return rcNoDevice;
  std::vector<TDeviceInfoRec> all = data_.ReadAllDevices();
  // The count and the rows come from two statements; another server may add
  // or remove terminals in between. Exactly Count records are returned.
  all.resize(static_cast<size_t>(Count));
  // If fewer rows came back than Count, the resize above padded the list with default-constructed
  // records, so the encoded list always holds exactly Count entries.
  DevList = EncodeRecords(all);
  return rcOK;
}

}  // namespace itarnvale

// ---- First-contact device methods ----

namespace itarnvale {

namespace {

using Library = DeviceCycle::Library;

// "yyyymmddhhnnss"
std::string FormatDeviceTime(TDateTime t) {
  // Every field is zero-padded and the year takes four digits, so for example hour 9, minute 5,
  // second 0 end the text with "090500".
  DateTimeParts p = DecodeDateTime(t);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d%02d%02d%02d%02d%02d", p.year, p.month, p.day, p.hour,
                p.minute, p.second);
  return buf;
}

// A part of the time text as a decimal number; nothing when it is not one.
std::optional<int> NumberPart(std::string_view part) {
  // The part counts as a number only when from_chars consumes every character: "07" gives 7, while
  // "7x" or " 7" gives nothing.
  int v = 0;
  auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), v);
  if (ec != std::errc() || end != part.data() + part.size()) return std::nullopt;
  return v;
}

}  // namespace

// The time that SetDeviceDatetime sends: 12 or 14 characters, each part a
// decimal number or, when it is not one, the current component. Nothing for
// another length; throws std::invalid_argument for an impossible date.
std::optional<TDateTime> DeviceTimeFromText(std::string_view text, const DateTimeParts& now) {
  // The text's length alone decides the year width, and so the offsets of every later part.
  size_t year_len;
  if (text.size() == 12)
    year_len = 2;
  else if (text.size() == 14)
    year_len = 4;
  else
    return std::nullopt;
  // A part that is not a decimal number falls back to the matching component of `now`, so an
  // unreadable month keeps the current month.
  auto part = [&](size_t at, size_t len, int current) {
    return NumberPart(text.substr(at, len)).value_or(current);
  };
  DateTimeParts p;
  if (year_len == 2) {
    // A two-digit year is taken as 2000 plus its value (31 becomes 2031); an unreadable one keeps
    // the current four-digit year, not a two-digit fallback.
    auto yy = NumberPart(text.substr(0, 2));
    p.year = yy ? 2000 + *yy : now.year;
  } else {
    p.year = part(0, 4, now.year);
  }
  // Month, day, hour, minute and second then follow in fixed two-character slots: at offsets 4, 6,
  // 8, 10 and 12 for 14 characters, and at 2, 4, 6, 8 and 10 for 12.
  size_t at = year_len;
  p.month = part(at, 2, now.month);
  p.day = part(at + 2, 2, now.day);
  p.hour = part(at + 4, 2, now.hour);
  p.minute = part(at + 6, 2, now.minute);
  p.second = part(at + 8, 2, now.second);
  // The device time carries whole seconds only.
  p.msec = 0;
  // EncodeDateTime gives nothing for components that form no real date or time (month 13, hour
  // 25), and that case becomes an exception rather than an empty result.
  auto t = EncodeDateTime(p);
  if (!t) throw std::invalid_argument("'" + std::string(text) + "' is not a possible date and time");
  return t;
}

double DeviceTimeArg(const Variant& text) {
  // Null and empty variants become the empty text, whose length of 0 then fails the length check;
  // any other value is converted to ANSI text, and that conversion reports failures against the
  // DateTime name.
  std::string t = text.is_null() || text.is_empty() ? std::string() : text.ChangeType(VarType::AnsiStr, "DateTime").ansi();
  // Parts that are not numbers are filled from the local time at the moment of the call.
  auto time = DeviceTimeFromText(t, LocalNowParts());
  if (!time) throw BadArgument("DateTime must be 12 or 14 characters long");
  return *time;
}

// Formats the double the library wrote as the 14-character text that the ReadDeviceDateTime row
// hands back.
Variant DeviceTimeText(const double& time) { return Variant::Ansi(FormatDeviceTime(time)); }

// Changes the terminal first and the directory second, so a terminal that refuses the new number
// leaves the directory untouched.
int32_t TDevControl::ModifyDeviceID(DeviceCycle& cycle, int32_t OldDev_ID, int32_t NewDev_ID) {
  return cycle.Run(OldDev_ID, {.member = "DevControl.ModifyDeviceID", .operation = [&](Library& lib, int32_t& Result) {
    Result = lib.CallWithHandle(TARNVALE_FUNCTION(SetDeviceID), NewDev_ID);
    // Any non-zero status from the terminal is returned as it is, and no renumbering is attempted.
    if (Result != rcOK) return;
    // The row keeps every column and changes only its number.
    if (data_.RenumberDevice(OldDev_ID, NewDev_ID) < 1) {
      // When no directory row changed, the terminal already answers to the new number while the
      // directory still lists the old one; this is logged and reported as rcDirectoryError, not as
      // the terminal's 0.
      data_.ErrorLog("ModifyDeviceID: terminal " + std::to_string(OldDev_ID) +
                     " now answers to " + std::to_string(NewDev_ID) +
                     ", but the directory row of " + std::to_string(OldDev_ID) +
                     " could not be renumbered");
      Result = rcDirectoryError;
    }
  }});
}

// Static: it uses only the connection it is given and no directory. MinDev_ID and MaxDev_ID matter
// only for the non-USB search, which takes them in the order maximum and then minimum.
int32_t TDevControl::AutoSearchDev(DeviceConnection& lib, int32_t CommType, int32_t MinDev_ID, int32_t MaxDev_ID,
                                   int32_t& Dev_Count, std::vector<uint8_t>& Dev_List, bool IsSearchDevID) {
  // The found terminals are written into a zeroed buffer of the fixed search-array size.
  std::vector<uint8_t> buffer(devinfo_layout::kSearchArraySize, 0);
  const DeviceLibrary& l = lib.library();
  if (CommType == ctUSB) {
    // kFunctionMissing means the loaded library has no such function; for USB, the library writes
    // the count through the pointer.
    if (!l.Invoke(TARNVALE_FUNCTION(SearchUSBDevice), buffer.data(), &Dev_Count)) return kFunctionMissing;
  } else {
    auto n = l.Invoke(TARNVALE_FUNCTION(SearchDev), buffer.data(), MaxDev_ID, MinDev_ID, int32_t{IsSearchDevID ? 1 : 0});
    if (!n) return kFunctionMissing;
    // The non-USB search returns its count instead of writing it.
    Dev_Count = *n;
  }
  // Dev_List is replaced only when something was found; with a count of 0 or less it keeps what
  // the caller passed, while the result is still rcOK.
  if (Dev_Count > 0) Dev_List = std::move(buffer);
  return rcOK;
}

// ---- The member rows ----

std::string WifiText(std::string_view ansi) {
  // The check is on the ANSI byte length, not on characters, and it throws before any connection
  // is made; a text within the limit is returned unchanged.
  if (ansi.size() > kWifiTextBytes)
    throw BadArgument("a Wi-Fi name or password of " + std::to_string(ansi.size()) + " bytes (at most " +
                      std::to_string(kWifiTextBytes) + ")");
  return std::string(ansi);
}

namespace {
// Short names for the two cycle variants that many rows use.
constexpr CycleVariant kNoClose = CycleVariant::kNoCloseAfterFailedConnect;
constexpr CycleVariant kRaw = CycleVariant::kRawClose;
}  // namespace

const std::vector<DeviceRow>& DevControlRows() {
  using namespace rows;
  // Built once on the first call (function-local static initialisation is thread-safe), and every
  // later call returns the same table.
  static const std::vector<DeviceRow> kRows = {
      // The status of reading the terminal's clock.
      MakeRow({.coclass = "DevControl", .member = "TestConnection"}, TARNVALE_FUNCTION(ReadDeviceTime), Handle{},
              Scratch{}),
      // On 0, vDateTime := the terminal's time as "yyyymmddhhnnss"; written
      // also when the client passed null.
      MakeRow({.coclass = "DevControl", .member = "ReadDeviceDateTime"}, TARNVALE_FUNCTION(ReadDeviceTime), Handle{},
              Out<double>{"vDateTime", &DeviceTimeText}),
      // "yymmddhhnnss" or "yyyymmddhhnnss": another length gives 12 without
      // connecting, an impossible date 8.
      MakeRow({.coclass = "DevControl", .member = "SetDeviceDatetime"}, TARNVALE_FUNCTION(SetDeviceTime), Handle{},
              In<double>{"DateTime", &DeviceTimeArg}),
      // SerialNo is written back whatever the status (the library leaves it
      // as it was on a failure).
      MakeRow({.coclass = "DevControl", .member = "ReadDeviceSerialNo", .outs = Outs::kAlways},
              TARNVALE_FUNCTION(InsideNewReadDeviceSerial), Scratch{}, P{"SerialNo"}),

      // ---- Clock settings and modes. Numbers the library writes come back
      // whatever the status (as sent when it wrote nothing); texts as each
      // row says ----
      MakeRow({.coclass = "DevControl", .member = "SetCardTimeInterval"}, TARNVALE_FUNCTION(NewSetCardTimeInterval),
              P{"TheSaveCard"}, P{"BetweenTwoCard"}),
      MakeRow({.coclass = "DevControl", .member = "ReadCardTimeInterval", .outs = Outs::kAlways},
              TARNVALE_FUNCTION(NewReadCardTimeInterval), P{"TheSaveCard"}, P{"BetweenTwoCard"}),
      MakeRow({.coclass = "DevControl", .member = "ReadDeviceWorkMode", .outs = Outs::kAlways},
              TARNVALE_FUNCTION(NewReadDeviceWorkMode), P{"WorkMode"}),
      MakeRow({.coclass = "DevControl", .member = "SetDeviceWorkMode"}, TARNVALE_FUNCTION(NewSetDeviceWorkMode),
              P{"WorkMode"}),
      MakeRow({.coclass = "DevControl", .member = "SetManagerCard"}, TARNVALE_FUNCTION(NewSetManagerCard),
              P{"CardListNumber"}, P{"Control"}, P{"ManagerCard"}, P{"PWD"}),
      // Scheduling from a zeroed buffer whatever the status (empty after a
      // failure).
      MakeRow({.coclass = "DevControl", .member = "ReadDeviceScheduling", .outs = Outs::kAlways},
              TARNVALE_FUNCTION(NewReadDeviceScheduling), P{"SchedulingFlag"}, P{"Scheduling"}),
      // The type library spells the second and third TwelthHour and ForthHour
      // here, TwelfthHour and FourthHour in the write.
      MakeRow({.coclass = "DevControl", .member = "ReadDeviceWorkTime", .outs = Outs::kAlways},
              TARNVALE_FUNCTION(NewReadDeviceWorkTime), P{"ForthHour"}, P{"EighthHour"}, P{"TwelthHour"},
              P{"SixteenthHour"}, P{"TwentiethHour"}, P{"TwentyFourthHour"}),
      // GroupSetup is emptied before anything else (a terminal that cannot
      // be reached gives the empty text too) and written only on 0.
      MakeRow({.coclass = "DevControl", .member = "ReadDeviceGroupSetup", .outs = Outs::kEmptiedBeforeLookup},
              TARNVALE_FUNCTION(NewReadDeviceGroupSetup), P{"GroupSetup"}),
      // Declared as a number: its decimal text reaches the library.
      MakeRow({.coclass = "DevControl", .member = "SetDeviceScheduling"}, TARNVALE_FUNCTION(NewSetDeviceScheduling),
              P{"Scheduling"}),
      MakeRow({.coclass = "DevControl", .member = "SetDeviceWorkTime"}, TARNVALE_FUNCTION(NewSetDeviceWorkTime),
              P{"FourthHour"}, P{"EighthHour"}, P{"TwelfthHour"}, P{"SixteenthHour"}, P{"TwentiethHour"},
              P{"TwentyFourthHour"}),
      MakeRow({.coclass = "DevControl", .member = "SetDeviceGroupSetup"}, TARNVALE_FUNCTION(NewSetDeviceGroupSetup),
              P{"GroupSetup"}),
      MakeRow({.coclass = "DevControl", .member = "ReadStateLampParam", .outs = Outs::kAlways},
              TARNVALE_FUNCTION(NewReadStateLampTime), P{"GoodLed"}, P{"ErrorLed"}),
      MakeRow({.coclass = "DevControl", .member = "SetStateLampParam"}, TARNVALE_FUNCTION(NewSetStateLampTime),
              P{"GoodLed"}, P{"ErrorLed"}),
      MakeRow({.coclass = "DevControl", .member = "ReadDeviceRecordSaveMode", .outs = Outs::kAlways},
              TARNVALE_FUNCTION(NewReadDeviceRecordSaveMode), P{"RecordSaveMode"}),
      MakeRow({.coclass = "DevControl", .member = "ReadDeviceExtraInterMode", .outs = Outs::kAlways},
              TARNVALE_FUNCTION(NewReadDeviceExtraInterMode), P{"ExtraInterMode"}),
      MakeRow({.coclass = "DevControl", .member = "ReadDeviceRingControlMode", .outs = Outs::kAlways},
              TARNVALE_FUNCTION(NewReadDeviceRingControlMode), P{"RingControlMode"}),
      MakeRow({.coclass = "DevControl", .member = "ReadDeviceAttendMachineMode", .outs = Outs::kAlways},
              TARNVALE_FUNCTION(NewReadAttendMachineMode), P{"AttendMachineMode"}),
      MakeRow({.coclass = "DevControl", .member = "ReadDeviceDoorMachineMode", .outs = Outs::kAlways},
              TARNVALE_FUNCTION(NewReadDoorMachineMode), P{"DoorMachineMode"}),
      MakeRow({.coclass = "DevControl", .member = "ReadDeviceConsumeMachineMode", .outs = Outs::kAlways},
              TARNVALE_FUNCTION(NewReadConsumeMachineMode), P{"ConsumeMachineMode"}),
      MakeRow({.coclass = "DevControl", .member = "SetDeviceRecordSaveMode"},
              TARNVALE_FUNCTION(NewSetDeviceRecordSaveMode), P{"RecordSaveMode"}),
      // The member is spelt Exta, the library function Extra.
      MakeRow({.coclass = "DevControl", .member = "SetDeviceExtaInterMode"},
              TARNVALE_FUNCTION(NewSetDeviceExtraInterMode), P{"ExtraInterMode"}),
      MakeRow({.coclass = "DevControl", .member = "SetDeviceRingControlMode"},
              TARNVALE_FUNCTION(NewSetDeviceRingControlMode), P{"RingControlMode"}),
      MakeRow({.coclass = "DevControl", .member = "SetDeviceAttendMachineMode"},
              TARNVALE_FUNCTION(NewSetAttendMachineMode), P{"AttendMachineMode"}),
      MakeRow({.coclass = "DevControl", .member = "SetDeviceDoorMachineMode"},
              TARNVALE_FUNCTION(NewSetDoorMachineMode), P{"DoorMachineMode"}),
      MakeRow({.coclass = "DevControl", .member = "SetDeviceConsumeMachineMode"},
              TARNVALE_FUNCTION(NewSetConsumeMachineMode), P{"ConsumeMachineMode"}),
      // ManageCard from a zeroed buffer whatever the status.
      MakeRow({.coclass = "DevControl", .member = "ReadManagerCard", .outs = Outs::kAlways},
              TARNVALE_FUNCTION(NewReadManagerCard), P{"Seq"}, P{"Control"}, P{"ManageCard"}),
      MakeRow({.coclass = "DevControl", .member = "InitDeviceSetting", .variant = kNoClose},
              TARNVALE_FUNCTION(NewInitDeviceSetting), P{"Setting"}),
      MakeRow({.coclass = "DevControl", .member = "ReadAllWorkMode", .variant = kNoClose, .outs = Outs::kAlways},
              TARNVALE_FUNCTION(NewReadAllDeviceWorkMode), P{"WordMode"}, P{"RecordSave"}, P{"ExtraInter"},
              P{"RingControl"}, P{"AttendMachine"}, P{"DoorMachine"}, P{"ConsumeMachine"}, P{"OperateControl"}),
      MakeRow({.coclass = "DevControl", .member = "SetAllWorkMode", .variant = kNoClose},
              TARNVALE_FUNCTION(NewSetAllDeviceWorkMode), P{"WordMode"}, P{"RecordSave"}, P{"ExtraInter"},
              P{"RingControl"}, P{"AttendMachine"}, P{"DoorMachine"}, P{"ConsumeMachine"}, P{"OperateControl"}),
      MakeRow({.coclass = "DevControl", .member = "ReadInterFaceParam", .outs = Outs::kAlways},
              TARNVALE_FUNCTION(NewReadInterfaceParam), P{"vIN1"}, P{"vIN2"}, P{"vIN3"}),
      MakeRow({.coclass = "DevControl", .member = "SetInterfaceParam"}, TARNVALE_FUNCTION(NewSetInterfaceParam),
              P{"vIN1"}, P{"vIN2"}, P{"vIN3"}),
      MakeRow({.coclass = "DevControl", .member = "ControlDevice"}, TARNVALE_FUNCTION(NewControlDevice),
              P{"ControlWord"}),
      MakeRow({.coclass = "DevControl", .member = "ReadCardLength", .outs = Outs::kAlways},
              TARNVALE_FUNCTION(ReadDeviceCardLength), P{"CardLength"}),
      MakeRow({.coclass = "DevControl", .member = "FiexedUserParam", .variant = kRaw},
              TARNVALE_FUNCTION(NewFixedUserParam), P{"Param"}),
      // "yymmddhhnnss" or "yyyymmddhhnnss" as SetDeviceDatetime takes it.
      MakeRow({.coclass = "DevControl", .member = "SetDeviceDatetimeString"}, TARNVALE_FUNCTION(SetDeviceTime),
              Handle{}, In<double>{"TimeString", &DeviceTimeArg}),
      MakeRow({.coclass = "DevControl", .member = "ReadClockApplicationMode", .variant = kRaw, .outs = Outs::kAlways},
              TARNVALE_FUNCTION(ReadClockApplicationMode), Handle{}, P{"AppMode"}),
      MakeRow({.coclass = "DevControl", .member = "SetClockApplicationMode", .variant = kRaw},
              TARNVALE_FUNCTION(SetClockApplicationMode), Handle{}, P{"AppMode"}),

      // ---- Fonts ----
      // PointGrid follows the pointer the library set (its own text), or
      // comes back as sent.
      MakeRow({.coclass = "DevControl", .member = "ReadWordPointBmp", .outs = Outs::kAlways},
              TARNVALE_FUNCTION(NewReadWordBmp), P{"word"}, Ref{"PointGrid"}),
      // Declared [in] long*: the library writes copies the client never sees.
      MakeRow({.coclass = "DevControl", .member = "ReadWordParam"}, TARNVALE_FUNCTION(NewReadWordParam),
              Copy{"WordlibraryType"}, Copy{"StartAddr"}, Copy{"EndAddr"}),
      MakeRow({.coclass = "DevControl", .member = "WriteWordPointBmp"}, TARNVALE_FUNCTION(NewWriteWordBmp),
              P{"word"}, P{"PointGrid"}),
      MakeRow({.coclass = "DevControl", .member = "WriteWordParam"}, TARNVALE_FUNCTION(NewWriteWordParam),
              P{"WordType"}, P{"StartAddr"}),
      MakeRow({.coclass = "DevControl", .member = "WriteWordPage"}, TARNVALE_FUNCTION(NewWriteWordPage),
              P{"PageAddr"}, P{"SectAct"}, P{"WriteData"}),
      MakeRow({.coclass = "DevControl", .member = "ReadFontLibraryParam", .variant = kNoClose,
               .outs = Outs::kAlways},
              TARNVALE_FUNCTION(NewReadWordParam), P{"FontType"}, P{"StartAddr"}, P{"EndAddr"}),
      MakeRow({.coclass = "DevControl", .member = "SetFontLibraryParam", .variant = kNoClose},
              TARNVALE_FUNCTION(NewWriteWordParam), P{"FontType"}, P{"StartAddr"}),

      // ---- Identity ----
      // StrVersion from a zeroed buffer whatever the status; CLS is declared
      // [in] long*: the library writes a copy.
      MakeRow({.coclass = "DevControl", .member = "ReadDeviceTypeAndVersion", .outs = Outs::kAlways},
              TARNVALE_FUNCTION(NewGetClockModel), P{"DeviceType"}, P{"Version"}, Copy{"CLS"}, P{"StrVersion"}),
      MakeRow({.coclass = "DevControl", .member = "SetDeviceTypeString"},
              TARNVALE_FUNCTION(InsideNewSetDeviceTypeString), P{"DeviceTypeString"}),
      // strMask only on 0, from a zeroed buffer.
      MakeRow({.coclass = "DevControl", .member = "ReadDeviceCustomMask"}, TARNVALE_FUNCTION(NewReadDeviceCustomMask),
              P{"strMask"}),
      MakeRow({.coclass = "DevControl", .member = "SetDeviceCustomMask"}, TARNVALE_FUNCTION(NewSetDeviceCustomMask),
              P{"strMask"}),
      MakeRow({.coclass = "DevControl", .member = "SetDeviceLanguage"}, TARNVALE_FUNCTION(SetDeviceLanguage),
              P{"LanguageID"}),
      MakeRow({.coclass = "DevControl", .member = "ReadDeviceLanguage", .outs = Outs::kAlways},
              TARNVALE_FUNCTION(ReadDeviceLanguage), P{"LanguageID"}),
      MakeRow({.coclass = "DevControl", .member = "ChangeDeviceLanguage", .variant = kRaw},
              TARNVALE_FUNCTION(ChangeDeviceLanguage), Handle{}, P{"ChsOrCht"}),
      // EMACKey from a zeroed buffer whatever the status; the length is not
      // reported.
      MakeRow({.coclass = "DevControl", .member = "ReadEMACKey", .variant = kRaw, .outs = Outs::kAlways},
              TARNVALE_FUNCTION(ReadEMAPKey), Handle{}, P{"EMACKey"}, Scratch{}),
      // Both texts from zeroed buffers whatever the status.
      MakeRow({.coclass = "DevControl", .member = "ReadCenProvClockID", .variant = kRaw, .outs = Outs::kAlways},
              TARNVALE_FUNCTION(ReadCenProvClockID), Handle{}, P{"CenterClockID"}, P{"ProvClockID"}),
      // The library points VoiceWord at its own text; copied only on 0.
      MakeRow({.coclass = "DevControl", .member = "ReadDeviceVoice", .variant = kRaw},
              TARNVALE_FUNCTION(ReadDeviceVoice), Handle{}, P{"VoiceNo"}, Ref{"VoiceWord"}),

      // ---- Communication ----
      // The four texts from zeroed buffers whatever the status.
      MakeRow({.coclass = "DevControl", .member = "ReadDeviceLanIP", .variant = kNoClose, .outs = Outs::kAlways},
              TARNVALE_FUNCTION(InsideNewReadLanIP), P{"IPAddr"}, P{"SubAddr"}, P{"SubMask"}, P{"TCPPort"},
              P{"UDPPort"}, P{"AutoIP"}, P{"MacAddr"}),
      MakeRow({.coclass = "DevControl", .member = "ReadDeviceCommBaudRate", .variant = CycleVariant::kCloseAfterCall,
               .outs = Outs::kAlways},
              TARNVALE_FUNCTION(InsideNewReadCommBaudRate), P{"PortIndex"}, P{"BaudRate"}),
      // Every out only on 0; the parameter's length is not reported.
      MakeRow({.coclass = "DevControl", .member = "ReadRemoteIP"}, TARNVALE_FUNCTION(NewReadRemoteIP),
              P{"RemoteIP"}, P{"RemotePort"}, P{"RemoteType"}, P{"RemoteParam"}, Scratch{}),
      MakeRow({.coclass = "DevControl", .member = "ReadRemoteIPEx"}, TARNVALE_FUNCTION(ReadRemoteIPEx), Handle{},
              P{"RemoteIP"}, P{"RemotePort"}, P{"RemoteType"}, P{"LanType"}, P{"WirelessType"}, P{"RemoteParam"},
              Scratch{}),
      // wID goes by the address of a copy; every out only on 0.
      MakeRow({.coclass = "DevControl", .member = "ReadWifiParam", .variant = kRaw},
              TARNVALE_FUNCTION(ReadClockWIFI), Handle{}, Copy{"wID"}, P{"wMode"}, P{"wName"}, P{"wPassword"}),
      // A name or password above 31 ANSI bytes gives 12 without connecting.
      MakeRow({.coclass = "DevControl", .member = "SetWifiParam", .variant = kRaw}, TARNVALE_FUNCTION(SetClockWIFI),
              Handle{}, P{"wID"}, P{"wMode"}, Text{"wName", &WifiText}, Text{"wPassword", &WifiText}),
  };
  // The reference is to a static object, so the pointer that registration keeps stays valid for
  // the whole process.
  return kRows;
}

// ---- The binding ----

void RegisterDevControl(ClassRegistry& registry) {
  using M = automation::MemberKind;
  // Every member lambda captures the context by reference, so the registry's context must outlive
  // every registered DevControl member.
  const BindingContext& ctx = registry.context();
  ClassTable<TDevControl> t;
  // Registry methods: the directory, on the database thread.
  auto on_db = [&ctx](Call& c, std::function<void(CallFrame&)> work) {
    std::shared_ptr<CallFrame> f = c.shared_frame();
    OnDatabase(ctx, c, [f, work] { work(*f); });
  };
  t.Add("AddDevice", M::Method, [on_db](TDevControl& o, Call& c) {
    on_db(c, [&o](CallFrame& f) {
      const Variant& info = f.Arg("DeviceInfo");
      std::optional<std::vector<uint8_t>> bytes;
      // Only a byte array or an array converted to bytes is passed on; any other type leaves
      // `bytes` empty, which AddDevice turns into rcBadArgument.
      if (info.type() == VarType::Bytes) bytes = info.bytes();
      else if (info.type() == VarType::Array) bytes = info.ChangeType(VarType::Bytes, "DeviceInfo").bytes();
      f.Return(Variant::I4(o.AddDevice(bytes)));
    });
  });
  t.Add("DelDevice", M::Method, [on_db](TDevControl& o, Call& c) {
    on_db(c, [&o](CallFrame& f) { f.Return(Variant::I4(o.DelDevice(f.Arg("Dev_ID").ToInt32()))); });
  });
  t.Add("DeviceInfos", M::PropGet, [on_db](TDevControl& o, Call& c) {
    on_db(c, [&o](CallFrame& f) { f.Return(Variant::Bytes(o.DeviceInfos(f.Arg("Dev_ID").ToInt32()))); });
  });
  t.Add("DeviceCount", M::PropGet, [on_db](TDevControl& o, Call& c) {
    on_db(c, [&o](CallFrame& f) { f.Return(Variant::I4(o.DeviceCount())); });
  });
  // No behaviour: the value is not written.
  t.Add("DeviceID", M::PropGet, [](TDevControl&, Call&) {});
  // Count is always written back, while DevList is set only on rcOK, so a client with no terminals
  // gets a count and its DevList stays as it was.
  t.Add("ReadAllDevice", M::Method, [on_db](TDevControl& o, Call& c) {
    on_db(c, [&o](CallFrame& f) {
      std::vector<uint8_t> list;
      // The incoming Count is read, but ReadAllDevice overwrites it before anything uses it.
      int32_t count = f.Arg("Count").ToInt32();
      int32_t result = o.ReadAllDevice(list, count);
      f.Set("Count", Variant::I4(count));
      if (result == rcOK) f.Set("DevList", Variant::Bytes(std::move(list)));
      f.Return(Variant::I4(result));
    });
  });
  // Hand-written device methods.
  t.Add("ModifyDeviceID", M::Method, [&ctx](TDevControl& o, Call& c) {
    // The frame is shared so the terminal worker can return into it after this lambda has
    // finished; the object itself is captured by reference.
    std::shared_ptr<CallFrame> f = c.shared_frame();
    const int32_t old_id = f->Arg("OldDev_ID").ToInt32(), new_id = f->Arg("NewDev_ID").ToInt32();
    // Runs on the worker for the old number, so it waits behind any other call queued for that
    // terminal.
    OnTerminal(ctx, c, old_id, [&o, f, old_id, new_id](DeviceCycle& cycle) {
      f->Return(Variant::I4(o.ModifyDeviceID(cycle, old_id, new_id)));
    });
  });
  t.Add("AutoSearchDev", M::Method, [&ctx](TDevControl&, Call& c) {
    std::shared_ptr<CallFrame> f = c.shared_frame();
    // Not tied to any one terminal's worker, since the search decides which terminals exist.
    OnTerminal(ctx, c, DeviceWorkers::kNoTerminal, [f](DeviceCycle& cycle) {
      // An empty Dev_Count starts from 0; any other value has to convert to an integer, and a
      // failed conversion is reported under the Dev_Count name.
      int32_t count = f->Arg("Dev_Count").is_empty() ? 0 : f->Arg("Dev_Count").ToInt32("Dev_Count");
      std::vector<uint8_t> found;
      // The search by number is off unless IsSearchDevID is present, non-empty and true.
      bool by_id = f->Present("IsSearchDevID") && !f->Arg("IsSearchDevID").is_empty() &&
                   f->Arg("IsSearchDevID").ToBool("IsSearchDevID");
      int32_t result = TDevControl::AutoSearchDev(cycle.library(), f->Arg("CommType").ToInt32(),
                                                  f->Arg("MinDev_ID").ToInt32(), f->Arg("MaxDev_ID").ToInt32(), count,
                                                  found, by_id);
      // The count is written back whatever the result, including for kFunctionMissing, where it
      // keeps the starting value.
      f->Set("Dev_Count", Variant::I4(count));
      // Dev_List is written only when a positive count came with a buffer, and the conversion
      // keeps the full search-array size.
      if (count > 0 && !found.empty()) {
        Variant list;
        BufferToVariant(found, list, devinfo_layout::kSearchArraySize);
        f->Set("Dev_List", std::move(list));
      }
      f->Return(Variant::I4(result));
    });
  });
  // The setting members are added to the same table before it is registered.
  AddDevControlSettings(t, ctx);
  // Starts the process's exit; returns before it happens. Dev_ID is not
  // used.
  t.Add("CloseITarnvale", M::Method, [&ctx](TDevControl&, Call&) {
    // When no close handler is set, the call does nothing at all.
    if (ctx.request_close) ctx.request_close();
  });
  // The factory captures the shared controller's address, so every DevControl object works on the
  // same TDataController, which must outlive them.
  TDataController* data = &ctx.data;
  registry.Register<TDevControl>("DevControl", std::move(t), &DevControlRows(),
                                 [data](const auto&) { return std::make_unique<TDevControl>(*data); });
}

}  // namespace itarnvale
