/*
 * Builds DoorControl's member rows and registers the class. Each row binds one automation member
 * to one library function and its argument descriptors, and runs it in one shared cycle variant.
 * Tables cross the boundary as text, so small adapters here give the DoorTables codecs the shapes
 * a row expects: (count, text) to block for writes and (block, count) to text for reads. The row
 * vector is built once, on the first call to DoorControlRows, and registration keeps a pointer to
 * it. The object holds no state, so the class is just its rows.
 */
#include "TarnvaleDoorControl.h"

#include "CodePage.h"
#include "DoorTables.h"

namespace itarnvale {

// The empty and null checks come first, so ToBool never sees a missing argument and such a call
// sends 0.
int32_t SwitchArg(const Variant& v) {
  if (v.is_empty() || v.is_null()) return 0;
  return v.ToBool() ? 1 : 0;
}

namespace {

// The table codecs in the shape a row takes: (count, text) -> block and
// (block, count) -> text. Tables without a client count ignore it; the
// count-driven ones check it against the block (12 outside 0..entries).
TableBlock WeekBlock(int32_t, std::string_view text) { return WeekTextToBlock(text); }
// The count these four adapters receive is dropped. SetDayProperty and SetTimeGroup send the line
// count to the library through their own TableCount{} descriptor instead.
TableBlock DayBlock(int32_t, std::string_view text) { return DayTextToBlock(text); }
TableBlock TimeGroupBlock(int32_t, std::string_view text) { return TimeGroupTextToBlock(text); }
TableBlock LinkageBlock(int32_t, std::string_view text) { return LinkageTextToBlock(text); }
TableBlock MultiCardBlock(int32_t, std::string_view text) { return MultiCardTextToBlock(text); }
// Unlike the adapters above, this one forwards the client count, which the row takes from its
// "Count" parameter (TableIn{..., "Count"}). It also forwards the system code page, so the text is
// converted with the ANSI code page that the other texts use.
TableBlock PassTimeBlock(int32_t count, std::string_view text) {
  return PassTimeTextToBlock(count, text, SystemCodePage());
}
TableBlock HolidayBlock(int32_t count, std::string_view text) {
  return HolidayTextToBlock(count, text, SystemCodePage());
}

// Only ReadWeekProperty and ReadCardArrayOfOpenDoor need a wrapper, because their rows supply no
// count. The other reads pass the DoorTables BlockToText functions directly in the (block, count)
// shape.
std::string WeekText(ConstBytes block, int32_t) { return WeekBlockToText(block); }
std::string MultiCardText(ConstBytes block, int32_t) { return MultiCardBlockToText(block); }

// Every row below uses this one constant, so all DoorControl members run the same cycle variant.
constexpr CycleVariant kDoorCycle = CycleVariant::kNoCloseAfterFailedConnect;

}  // namespace

// A function-local static, so the rows are built on the first call, which the language makes
// thread-safe. Every later call returns the same vector. RegisterDoorControl stores its address,
// which stays valid for the life of the program.
const std::vector<DeviceRow>& DoorControlRows() {
  using namespace rows;
  // Within a row, the argument descriptors follow the library function's parameter order.
  // Reordering them, for example swapping CorrectRound and CorrectType, changes what the library
  // receives rather than how the client names it. Only ReadDoorPassword lists Handle{} explicitly
  // among its arguments.
  static const std::vector<DeviceRow> kRows = {
      // ---- Door output, state, alarm and buzzer ----
      MakeRow({.coclass = "DoorControl", .member = "ReadDeviceDoorParam", .variant = kDoorCycle, .outs = Outs::kAlways},
              TARNVALE_FUNCTION(NewReadDoorParam), P{"DoorOpenTime"}, P{"DoorTimeOut"}),
      // The library points DoorState at text it keeps; on a failure the
      // client's text comes back.
      MakeRow({.coclass = "DoorControl", .member = "ReadDeviceDoorState", .variant = kDoorCycle, .outs = Outs::kAlways},
              TARNVALE_FUNCTION(NewReadDoorState), Ref{"DoorState"}),
      MakeRow({.coclass = "DoorControl", .member = "SetDeviceDoorParam", .variant = kDoorCycle},
              TARNVALE_FUNCTION(NewSetDoorParam), P{"DoorOpenTime"}, P{"DoorTimeOut"}),
      // A null DoorState reaches the library as a null pointer (it answers 12).
      MakeRow({.coclass = "DoorControl", .member = "SetDeviceDoorOpen", .variant = kDoorCycle},
              TARNVALE_FUNCTION(NewSetDoorOpen), P{"DoorState"}),
      MakeRow({.coclass = "DoorControl", .member = "SetDeviceAlarm", .variant = kDoorCycle},
              TARNVALE_FUNCTION(NewSetAlarm), In<int32_t>{"Alarm", &SwitchArg}),
      MakeRow({.coclass = "DoorControl", .member = "SetDeviceBuzz", .variant = kDoorCycle},
              TARNVALE_FUNCTION(Setbuzz), In<int32_t>{"Buzz", &SwitchArg}),
      MakeRow({.coclass = "DoorControl", .member = "ReadDoorTimeParam", .variant = kDoorCycle, .outs = Outs::kAlways},
              TARNVALE_FUNCTION(NewReadDoorTimeParam), P{"TimeKind"}, P{"TimeSecond"}),
      MakeRow({.coclass = "DoorControl", .member = "SetDoorTimeParam", .variant = kDoorCycle},
              TARNVALE_FUNCTION(NewSetDoorTimeParam), P{"TimeKind"}, P{"TimeSecond"}),

      // ---- Week, day and time-group timetables ----
      // Always seven lines; the write takes the first seven lines and passes
      // no count.
      MakeRow({.coclass = "DoorControl", .member = "ReadWeekProperty", .variant = kDoorCycle},
              TARNVALE_FUNCTION(NewReadWeekProperty), TableOut{"Weeks", &WeekText}),
      MakeRow({.coclass = "DoorControl", .member = "SetWeekProperty", .variant = kDoorCycle},
              TARNVALE_FUNCTION(NewSetWeekProperty), TableIn{"Weeks", &WeekBlock}),
      MakeRow({.coclass = "DoorControl", .member = "ReadDayProperty", .variant = kDoorCycle},
              TARNVALE_FUNCTION(NewReadDayProperty), Count{}, TableOut{"Days", &DayBlockToText}),
      // At most 16 lines are sent, with their number as the count, although
      // the block holds 32.
      MakeRow({.coclass = "DoorControl", .member = "SetDayProperty", .variant = kDoorCycle},
              TARNVALE_FUNCTION(NewSetDayProperty), TableCount{}, TableIn{"Days", &DayBlock}),
      // TimeGroups is emptied once connected: after a refusal it is empty.
      MakeRow({.coclass = "DoorControl", .member = "ReadTimeGroup", .variant = kDoorCycle,
               .outs = Outs::kEmptiedFirst},
              TARNVALE_FUNCTION(NewReadTimeGroup), Count{}, TableOut{"TimeGroups", &TimeGroupBlockToText}),
      MakeRow({.coclass = "DoorControl", .member = "SetTimeGroup", .variant = kDoorCycle},
              TARNVALE_FUNCTION(NewSetTimeGroup), TableCount{}, TableIn{"TimeGroup", &TimeGroupBlock}),

      // ---- Clock adjustment, record warning, passwords ----
      // The library takes CorrectRound before CorrectType, both ways.
      MakeRow({.coclass = "DoorControl", .member = "ReadAutoCorrectTime", .variant = kDoorCycle, .outs = Outs::kAlways},
              TARNVALE_FUNCTION(NewReadAutoCorrectTime), P{"CorrectRound"}, P{"CorrectType"}, P{"CorrectSecond"}),
      MakeRow({.coclass = "DoorControl", .member = "SetAutoCorrectTime", .variant = kDoorCycle},
              TARNVALE_FUNCTION(NewSetAutoCorrectTime), P{"CorrectRound"}, P{"CorrectType"}, P{"CorrectSecond"}),
      MakeRow({.coclass = "DoorControl", .member = "ReadRecordWarning", .variant = kDoorCycle, .outs = Outs::kAlways},
              TARNVALE_FUNCTION(NewReadRecordWarning), P{"RecordWarning"}),
      MakeRow({.coclass = "DoorControl", .member = "SetRecordWarning", .variant = kDoorCycle},
              TARNVALE_FUNCTION(NewSetRecordWarning), P{"RecordWarning"}),
      // PWD only on 0, from a zeroed 1024-byte buffer.
      MakeRow({.coclass = "DoorControl", .member = "ReadDoorPassword", .variant = kDoorCycle},
              TARNVALE_FUNCTION(ReadDoorPassword), Handle{}, P{"PWDType"}, P{"Enabled"}, P{"PWD"}),
      MakeRow({.coclass = "DoorControl", .member = "SetDoorPassword", .variant = kDoorCycle},
              TARNVALE_FUNCTION(NewSetDoorPassword), P{"PWDType"}, P{"Enabled"}, P{"PWD"}),

      // ---- Integrated door controller ----
      MakeRow({.coclass = "DoorControl", .member = "ReadDoorControlParam", .variant = kDoorCycle,
               .outs = Outs::kAlways},
              TARNVALE_FUNCTION(NewReadDoorControlParam), P{"Door"}, P{"EnableEnter"}, P{"EnterMode"},
              P{"EnableOutput"}, P{"OutputMode"}),
      MakeRow({.coclass = "DoorControl", .member = "SetDoorControlParam", .variant = kDoorCycle},
              TARNVALE_FUNCTION(NewSetDoorControlParam), P{"Door"}, P{"EnableEnter"}, P{"EnterMode"},
              P{"EnableOutput"}, P{"OutputMode"}),
      // DoorCount is the number of linkage entries the terminal returned.
      MakeRow({.coclass = "DoorControl", .member = "ReadDoorLinkageParam", .variant = kDoorCycle},
              TARNVALE_FUNCTION(NewReadDoorLinkageParam), P{"LinkageIndex"}, P{"EventIndex"}, Count{"DoorCount"},
              TableOut{"LinkageParams", &LinkageBlockToText}),
      // The count sent is the text's number of lines (at most 8); the
      // client's DoorCount is not used.
      MakeRow({.coclass = "DoorControl", .member = "SetDoorLinkageParam", .variant = kDoorCycle,
               .unused = "DoorCount"},
              TARNVALE_FUNCTION(NewSetDoorLinkageParam), P{"LinkageIndex"}, P{"EventIndex"}, TableCount{},
              TableIn{"LinkageParams", &LinkageBlock}),
      MakeRow({.coclass = "DoorControl", .member = "RealControlDoor", .variant = kDoorCycle},
              TARNVALE_FUNCTION(NewRealControlDoor), P{"Action"}),
      MakeRow({.coclass = "DoorControl", .member = "RealReadDoorState", .variant = kDoorCycle, .outs = Outs::kAlways},
              TARNVALE_FUNCTION(NewRealReadDoorState), P{"State"}),
      MakeRow({.coclass = "DoorControl", .member = "ReadDoorReaderEnterType", .variant = kDoorCycle,
               .outs = Outs::kAlways},
              TARNVALE_FUNCTION(NewReadDoorReaderEnterType), P{"ReadIndex"}, P{"EnterType"}),
      MakeRow({.coclass = "DoorControl", .member = "SetDoorReaderEnterType", .variant = kDoorCycle},
              TARNVALE_FUNCTION(NewSetDoorReaderEnterType), P{"ReaderIndex"}, P{"EnterType"}),

      // ---- Multi-card opening ----
      MakeRow({.coclass = "DoorControl", .member = "ReadCardCountOfOpenDoor", .variant = kDoorCycle,
               .outs = Outs::kAlways},
              TARNVALE_FUNCTION(NewReadCardCountOfOpenDoor), P{"CardCount"}),
      MakeRow({.coclass = "DoorControl", .member = "SetCardCountOfOpenDoor", .variant = kDoorCycle},
              TARNVALE_FUNCTION(NewSetCardCountOfOpenDoor), P{"CardCount"}),
      // Cards is emptied once connected: after a refusal it is empty.
      MakeRow({.coclass = "DoorControl", .member = "ReadCardArrayOfOpenDoor", .variant = kDoorCycle,
               .outs = Outs::kEmptiedFirst},
              TARNVALE_FUNCTION(NewReadCardArrayOfOpenDoor), P{"CardArrayIndex"}, P{"Flag"},
              TableOut{"Cards", &MultiCardText}),
      MakeRow({.coclass = "DoorControl", .member = "SetCardArrayOfOpenDoor", .variant = kDoorCycle},
              TARNVALE_FUNCTION(NewSetCardArrayOfOpenDoor), P{"CardArrayIndex"}, P{"Flag"},
              TableIn{"Cards", &MultiCardBlock}),

      // ---- Single settings ----
      MakeRow({.coclass = "DoorControl", .member = "ReadCardFormatDirectory", .variant = kDoorCycle,
               .outs = Outs::kAlways},
              TARNVALE_FUNCTION(NewReadCardFormatDirectory), P{"DirectorySection"}),
      MakeRow({.coclass = "DoorControl", .member = "SetCardFormatDirectory", .variant = kDoorCycle},
              TARNVALE_FUNCTION(NewSetCardFormatDirectory), P{"DirectorySection"}),
      MakeRow({.coclass = "DoorControl", .member = "ReadBlackLightDisplayType", .variant = kDoorCycle,
               .outs = Outs::kAlways},
              TARNVALE_FUNCTION(NewReadBlackLightDisplayType), P{"DisplayType"}),
      MakeRow({.coclass = "DoorControl", .member = "SetBlackLightDisplayType", .variant = kDoorCycle},
              TARNVALE_FUNCTION(NewSetBlackLightDisplayType), P{"DisplayType"}),
      MakeRow({.coclass = "DoorControl", .member = "ReadDoorOpenType", .variant = kDoorCycle, .outs = Outs::kAlways},
              TARNVALE_FUNCTION(NewReadDoorOpenKind), P{"OpenType"}),
      MakeRow({.coclass = "DoorControl", .member = "SetDoorOpenType", .variant = kDoorCycle},
              TARNVALE_FUNCTION(NewSetDoorOpenKind), P{"OpenType"}),

      // ---- Count-driven timetables: exactly Count lines are sent, Count
      // passed unchanged; the reads format the entries the terminal reports
      // (never more than the block holds) and write Count back ----
      MakeRow({.coclass = "DoorControl", .member = "ReadTimePeriods", .variant = kDoorCycle},
              TARNVALE_FUNCTION(NewReadTimePeriods), Count{"Count"}, TableOut{"TimePeriods", &TimePeriodBlockToText}),
      MakeRow({.coclass = "DoorControl", .member = "SetTimePeriods", .variant = kDoorCycle},
              TARNVALE_FUNCTION(NewSetTimePeriods), P{"Count"},
              TableIn{"TimePeriods", &TimePeriodTextToBlock, "Count"}),
      MakeRow({.coclass = "DoorControl", .member = "ReadStateTimePeriodsFor943", .variant = kDoorCycle},
              TARNVALE_FUNCTION(NewReadStateTimeParamFor943), Count{"Count"},
              TableOut{"TimePeriods", &StateTimeBlockToText}),
      MakeRow({.coclass = "DoorControl", .member = "SetStateTimePeriodsFor943", .variant = kDoorCycle},
              TARNVALE_FUNCTION(NewSetStateTimeParamFor943), P{"iCount"},
              TableIn{"TimerPeriods", &StateTimeTextToBlock, "iCount"}),
      MakeRow({.coclass = "DoorControl", .member = "ReadPassTimePeriodsFor943", .variant = kDoorCycle},
              TARNVALE_FUNCTION(NewReadPassTimeParamFor943), Count{"Count"},
              TableOut{"TimePeriods", &PassTimeBlockToText}),
      MakeRow({.coclass = "DoorControl", .member = "SetPassTimePeriodsFor943", .variant = kDoorCycle},
              TARNVALE_FUNCTION(NewSetPassTimeParamFor943), P{"Count"},
              TableIn{"TimePeriods", &PassTimeBlock, "Count"}),
      MakeRow({.coclass = "DoorControl", .member = "ReadHolidayPeriodsFor943", .variant = kDoorCycle},
              TARNVALE_FUNCTION(NewReadHolidayParamFor943), Count{"Count"},
              TableOut{"TimePeriods", &HolidayBlockToText}),
      MakeRow({.coclass = "DoorControl", .member = "SetHolidayPeriodsFor943", .variant = kDoorCycle},
              TARNVALE_FUNCTION(NewSetHolidayParamFor943), P{"Count"},
              TableIn{"TimePeriods", &HolidayBlock, "Count"}),
  };
  // A reference to the static vector; callers must not copy and modify it expecting the registry
  // to see the change.
  return kRows;
}

// The ClassTable passed is empty, so every DoorControl member comes from the rows. This differs
// from ListControl, whose hand-written members are added to the table before registration.
void RegisterDoorControl(ClassRegistry& registry) {
  // The factory ignores its argument and makes a fresh TDoorControl for each client object.
  // Because the class has no members, separate objects share nothing except the rows.
  registry.Register<TDoorControl>("DoorControl", ClassTable<TDoorControl>{}, &DoorControlRows(),
                                  [](const auto&) { return std::make_unique<TDoorControl>(); });
}

}  // namespace itarnvale
