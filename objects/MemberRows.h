// Member rows: a device member that is one library call is one row of data.
//
// A row names the class and member, the library function (typed by its C
// declaration in tarnvale.h), where each C argument comes from, the cycle
// variant and how out-values are written back. One mechanism (MakeRow below,
// run by RunRow in Binding.cpp) runs every row:
//   - in the cycle's check step (after the lookup, before any connect) it
//     converts the in-values from their declared automation types; a value
//     a conversion refuses gives its result code (12) with no connect;
//   - every buffer it hands the library is zeroed and sized from the
//     library's function table, never from what a client sent; a buffer the
//     library only writes starts zeroed (what the terminal did not fill
//     comes back empty, never a client's old text);
//   - the operation calls the function through its C type, the status is
//     Result, and the outs are written back by the row's rule.
//
// Argument sources, one per C argument, in the function's order:
//   Handle{}            GetDevHandle() at the moment of the call
//   P{"Name"}           the member's parameter Name, converted by the C
//                       argument's type (values for [in]; pointers for
//                       [out] / [in,out]; char* texts through the ANSI code
//                       page, cut to the buffer at a character boundary, a
//                       null LPSTR as a null pointer; uint8_t* blocks as
//                       byte arrays, min(array, buffer) bytes)
//   In<T>{"Name", fn}   an [in] parameter converted by fn (Variant -> T)
//   Out<T>{"Name", fn}  an [out]/[in,out] parameter: the library writes a T
//                       (starting from T{}, not the client's value), fn
//                       turns it into the value written back
//   Scratch{}           an out the member does not report
//   Copy{"Name"}        an [in] number passed by the address of a copy: the
//                       library may write there, the client never sees it
//   Fixed<T>{v}         a fixed value
//   Ref{"Name"}         an LPSTR* for a char** argument: the library gets the
//                       address of a pointer to the call's text buffer
//                       (CallFrame::TextBuffer; null for a null text) and may
//                       point it at text it keeps; the text pointed at after
//                       the call is written back
//   Text{"Name", fn}    an [in] text for a const char* argument, rewritten
//                       by fn (ANSI -> ANSI) before it is cut to the buffer
//   Sized{"Name", "Len"} a byte array or LPSTR text the library reads
//                       exactly Len bytes of (the function table's kInBytes):
//                       Len below 0 or above the buffer gives 12; a byte
//                       array shorter than Len is followed by zeros; a value
//                       that is no byte array gives 12 unless Len is 0
//   Count{} / Count{"Name"}  an int32* the library writes a count or length
//                       into (the member's own variable, or [in,out] Name);
//                       after the call it is the row's count for TableOut
//                       and SizedOut
//   SizedOut{"Name"}    a block the library fills: written back as a byte
//                       array of exactly the row's count of bytes (0 to the
//                       buffer's size)
//   TableIn{"Name", encode, "Count"}  a table text (ANSI) that encode turns
//                       into the block, with the client's Count when named;
//                       a text that does not parse (TableTextError) gives 12
//   TableCount{}        the entry count the row's TableIn worked out
//   TableOut{"Name", format}  a table block the library fills: written back
//                       as the text format(block, the row's count)
// MakeRow checks at compile time that there is one source per C argument
// and that each source fits its argument's type; the coverage check
// (CheckCoverage) checks names and directions against the type library and
// buffer kinds against the function table when the server starts.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "AutomationServer.h"
#include "DeviceCycle.h"
#include "DeviceLibrary.h"
#include "DoorTables.h"
#include "Variant.h"

namespace itarnvale {

// Thrown by a conversion for a value it refuses: the member's result is
// `code` (12 unless said otherwise) and nothing reaches the terminal.
class BadArgument : public std::runtime_error {
 public:
  explicit BadArgument(const std::string& why, int32_t code = rcBadArgument)
      : std::runtime_error(why), code_(code) {}
  int32_t code() const { return code_; }

 private:
  int32_t code_;
};

// When out-values are written back. Numbers the library writes through a
// pointer start from the client's value, so on a failure (the library
// leaves them alone) they come back as sent under every rule; the rule
// decides for texts, blocks and tables.
enum class Outs {
  kOnSuccess,     // only when the status is 0
  kAlways,        // whatever the status
  kEmptiedFirst,  // texts and blocks emptied once connected, before the
                  // call; written when the status is 0
  kEmptiedBeforeLookup,  // texts and blocks emptied before anything else
                         // (so also when the lookup or the connect fails);
                         // written when the status is 0
};

namespace rows {

struct Handle {};
struct Scratch {};
template <typename T>
struct Fixed {
  T value;
};
struct P {
  const char* name;
};
struct Copy {
  const char* name;
};
template <typename T>
struct In {
  const char* name;
  T (*convert)(const Variant&);
};
template <typename T>
struct Out {
  const char* name;
  Variant (*convert)(const T&);
};
struct Ref {
  const char* name;
};
struct Text {
  const char* name;
  std::string (*rewrite)(std::string_view ansi);
};
struct Sized {
  const char* name;
  const char* length;
};
struct Count {
  const char* name = nullptr;
};
struct SizedOut {
  const char* name;
};
struct TableIn {
  const char* name;
  TableBlock (*encode)(int32_t count, std::string_view ansi);
  const char* count = nullptr;
};
struct TableCount {};
struct TableOut {
  const char* name;
  std::string (*format)(ConstBytes block, int32_t count);
};

// Out<T> fills one T through a pointer, even where the pointer's type
// (uint8_t*) would otherwise name a block.
template <typename S>
struct IsOut : std::false_type {};
template <typename T>
struct IsOut<Out<T>> : std::true_type {};

// The kind of C argument a source fills, as the coverage check compares it
// with the function table.
enum class SlotKind { kHandle, kValue, kText, kConstText, kBlock, kConstBlock, kPointer, kDouble };

template <typename A>
constexpr SlotKind KindOf() {
  if constexpr (std::is_same_v<A, char*>) return SlotKind::kText;
  else if constexpr (std::is_same_v<A, const char*>) return SlotKind::kConstText;
  else if constexpr (std::is_same_v<A, uint8_t*>) return SlotKind::kBlock;
  else if constexpr (std::is_same_v<A, const uint8_t*>) return SlotKind::kConstBlock;
  else if constexpr (std::is_pointer_v<A>) return SlotKind::kPointer;
  else if constexpr (std::is_floating_point_v<A>) return SlotKind::kDouble;
  else return SlotKind::kValue;
}

template <typename S, typename A>
constexpr bool Fits() {
  if constexpr (std::is_same_v<S, Handle>) return std::is_same_v<A, uint32_t>;
  else if constexpr (std::is_same_v<S, Scratch>) return std::is_pointer_v<A> && !std::is_const_v<std::remove_pointer_t<A>>;
  else if constexpr (std::is_same_v<S, P>)
    return std::is_arithmetic_v<A> || std::is_same_v<A, char*> || std::is_same_v<A, const char*> ||
           std::is_same_v<A, uint8_t*> || std::is_same_v<A, const uint8_t*> ||
           (std::is_pointer_v<A> && std::is_arithmetic_v<std::remove_pointer_t<A>>);
  else if constexpr (std::is_same_v<S, Copy>)
    return std::is_pointer_v<A> && std::is_arithmetic_v<std::remove_pointer_t<A>> &&
           !std::is_const_v<std::remove_pointer_t<A>>;
  else if constexpr (std::is_same_v<S, Ref>) return std::is_same_v<A, char**>;
  else if constexpr (std::is_same_v<S, Text>) return std::is_same_v<A, const char*>;
  else if constexpr (std::is_same_v<S, Sized>)
    return std::is_same_v<A, const char*> || std::is_same_v<A, const uint8_t*>;
  else if constexpr (std::is_same_v<S, Count>) return std::is_same_v<A, int32_t*>;
  else if constexpr (std::is_same_v<S, SizedOut>) return std::is_same_v<A, uint8_t*>;
  else if constexpr (std::is_same_v<S, TableIn>) return std::is_same_v<A, const uint8_t*>;
  else if constexpr (std::is_same_v<S, TableCount>) return std::is_same_v<A, int32_t>;
  else if constexpr (std::is_same_v<S, TableOut>) return std::is_same_v<A, uint8_t*>;
  else return false;
}
template <typename A, typename T>
constexpr bool Fits(const Fixed<T>*) { return std::is_convertible_v<T, A>; }
template <typename A, typename T>
constexpr bool Fits(const In<T>*) { return std::is_same_v<T, A>; }
template <typename A, typename T>
constexpr bool Fits(const Out<T>*) { return std::is_same_v<T*, A>; }

template <typename S, typename A>
constexpr bool SourceFits() {
  if constexpr (requires { Fits<A>(static_cast<const S*>(nullptr)); }) return Fits<A>(static_cast<const S*>(nullptr));
  else return Fits<S, A>();
}

}  // namespace rows

// What one C argument of a row says, for the coverage check and the runner.
struct RowArg {
  enum class From { kHandle, kScratch, kFixed, kParam, kWorkedOut };
  From from = From::kParam;
  std::string param;  // kParam
  rows::SlotKind kind = rows::SlotKind::kValue;
  std::string length_param;  // Sized: the parameter holding the length
  bool copy = false;         // Copy: written by the library, never back
};

struct DeviceRow {
  std::string coclass;
  std::string member;
  automation::MemberKind kind = automation::MemberKind::Method;
  std::string key_param = "Dev_ID";  // the terminal the call goes to
  std::string function;              // the library function
  CycleVariant variant = CycleVariant::kStandard;
  Outs outs = Outs::kOnSuccess;
  std::vector<RowArg> args;
  std::string unused;  // a parameter the member takes and deliberately ignores
  // Builds the cycle steps of one call: the check converts the in-values,
  // the operation calls the function and writes the outs back.
  std::function<DeviceCycle::Steps(CallFrame& frame, std::shared_ptr<void>& state)> steps;
};

struct RowHead {
  const char* coclass;
  const char* member;
  CycleVariant variant = CycleVariant::kStandard;
  Outs outs = Outs::kOnSuccess;
  const char* key_param = "Dev_ID";
  automation::MemberKind kind = automation::MemberKind::Method;
  const char* unused = nullptr;
};

namespace rows {

// Storage for one C argument during a call.
template <typename A>
struct Slot {
  // Values and pointed-to values.
  std::remove_cv_t<std::remove_pointer_t<A>> value{};
  // Texts and blocks: a zeroed buffer of the function table's size.
  std::vector<uint8_t> buffer;
  // A null LPSTR: the library gets a null pointer.
  bool null = false;
};

// What the sources of one call share: the table a TableIn worked out, and
// the count a Count source holds after the call.
struct RowState {
  TableBlock table;
  int32_t count = 0;
};

// The function table's buffer size for argument `i` of `function`
// (at least 1; 1024 where the table names none).
size_t BufferSize(std::string_view function, size_t i);
// Whether the library reads argument `i` of `function` before writing it
// (an in/out text), so the client's value goes into the buffer.
bool LibraryReads(std::string_view function, size_t i);

Variant ValueToVariant(int32_t v);
Variant ValueToVariant(int64_t v);
Variant ValueToVariant(double v);
Variant ValueToVariant(uint8_t v);
Variant ValueToVariant(uint32_t v);
Variant ValueToVariant(int16_t v);
Variant TextToVariant(const std::vector<uint8_t>& buffer);
Variant BlockToVariant(const std::vector<uint8_t>& buffer);
// The in-value of parameter `name`: Empty converts to 0 / "" / no bytes.
int64_t IntegerArg(const CallFrame& f, const std::string& name);
double DoubleArg(const CallFrame& f, const std::string& name);
std::string AnsiArg(const CallFrame& f, const std::string& name);
// Whether the client passed null for parameter `name` (a null LPSTR).
bool NullArg(const CallFrame& f, const std::string& name);

// `ansi` into a zeroed text buffer, cut at a character boundary of the
// system code page so that the buffer keeps its terminator.
void CopyText(std::string_view ansi, std::vector<uint8_t>& buffer);
// Parameter `name`'s byte array into a zeroed buffer: min(array, buffer)
// bytes; nothing for a value that holds no array. Returns the array's size
// (0 when there is none).
size_t CopyBytes(const CallFrame& f, const std::string& name, std::vector<uint8_t>& buffer);
// Sized: checks the length parameter and fills the buffer (text or bytes).
void PrepareSized(const CallFrame& f, const Sized& src, bool text, std::vector<uint8_t>& buffer, bool& null);
// TableIn: the block of the client's text; BadArgument (12) for a text that
// does not parse or a block that does not fit the buffer.
void PrepareTable(const CallFrame& f, const TableIn& src, std::vector<uint8_t>& buffer, RowState& state);
// Ref: the text the pointer points at after the call (null stays null).
Variant RefToVariant(CallFrame& f, const std::string& name, const char* text);
// SizedOut: the first `count` bytes (clamped to 0..buffer size).
Variant SizedBlockToVariant(const std::vector<uint8_t>& buffer, int32_t count);

// Fills a slot before the call.
template <typename S, typename A>
void Prepare(const S& src, Slot<A>& slot, CallFrame& f, std::string_view function, size_t i, RowState& state) {
  using V = std::remove_cv_t<std::remove_pointer_t<A>>;
  constexpr SlotKind k = KindOf<A>();
  if constexpr (!IsOut<S>::value && (k == SlotKind::kText || k == SlotKind::kConstText || k == SlotKind::kBlock ||
                                     k == SlotKind::kConstBlock)) {
    slot.buffer.assign(BufferSize(function, i), 0);
  }
  if constexpr (IsOut<S>::value || std::is_same_v<S, Handle> || std::is_same_v<S, Scratch> ||
                std::is_same_v<S, TableCount> || std::is_same_v<S, TableOut> || std::is_same_v<S, SizedOut>) {
    return;
  } else if constexpr (requires { src.value; }) {
    slot.value = static_cast<V>(src.value);  // Fixed<T>
  } else if constexpr (requires { src.convert(std::declval<const Variant&>()); }) {
    slot.value = src.convert(f.Arg(src.name));  // In<T>
  } else if constexpr (std::is_same_v<S, Ref>) {
    slot.value = f.TextBuffer(src.name, BufferSize(function, i));
  } else if constexpr (std::is_same_v<S, Text>) {
    CopyText(src.rewrite(AnsiArg(f, src.name)), slot.buffer);
  } else if constexpr (std::is_same_v<S, Sized>) {
    PrepareSized(f, src, k == SlotKind::kConstText, slot.buffer, slot.null);
  } else if constexpr (std::is_same_v<S, Count>) {
    if (src.name != nullptr) slot.value = static_cast<V>(IntegerArg(f, src.name));
  } else if constexpr (std::is_same_v<S, Copy>) {
    slot.value = static_cast<V>(IntegerArg(f, src.name));
  } else if constexpr (std::is_same_v<S, TableIn>) {
    PrepareTable(f, src, slot.buffer, state);
  } else if constexpr (std::is_same_v<S, P>) {
    if constexpr (k == SlotKind::kConstText) {
      if (NullArg(f, src.name)) slot.null = true;
      else CopyText(AnsiArg(f, src.name), slot.buffer);
    } else if constexpr (k == SlotKind::kText) {
      if (LibraryReads(function, i)) CopyText(AnsiArg(f, src.name), slot.buffer);
    } else if constexpr (k == SlotKind::kConstBlock) {
      CopyBytes(f, src.name, slot.buffer);
    } else if constexpr (k == SlotKind::kBlock) {
      // Filled by the library only.
    } else if constexpr (std::is_floating_point_v<V>) {
      slot.value = static_cast<V>(DoubleArg(f, src.name));
    } else {
      slot.value = static_cast<V>(IntegerArg(f, src.name));
    }
  }
}

// The C argument from its slot.
template <typename S, typename A>
A Pass(const S&, Slot<A>& slot, DeviceConnection& lib, const RowState& state) {
  if constexpr (std::is_same_v<S, Handle>)
    return lib.Handle();
  else if constexpr (std::is_same_v<S, TableCount>)
    return state.table.count;
  else if constexpr (IsOut<S>::value)
    return &slot.value;
  else if constexpr (std::is_same_v<A, char*> || std::is_same_v<A, const char*>)
    return slot.null ? nullptr : reinterpret_cast<A>(slot.buffer.data());
  else if constexpr (std::is_same_v<A, uint8_t*> || std::is_same_v<A, const uint8_t*>)
    return slot.null ? nullptr : slot.buffer.data();
  else if constexpr (std::is_pointer_v<A>)
    return &slot.value;
  else
    return slot.value;
}

// After the call, before any write-back: a Count gives the row its count.
template <typename S, typename A>
void Settle(const S&, const Slot<A>& slot, RowState& state) {
  if constexpr (std::is_same_v<S, Count>) state.count = slot.value;
}

// Empties a text or block out (Outs::kEmptiedFirst, kEmptiedBeforeLookup).
template <typename S, typename A>
void Empty(const S& src, Slot<A>&, CallFrame& f) {
  constexpr SlotKind k = KindOf<A>();
  if constexpr (std::is_same_v<S, TableOut> || std::is_same_v<S, Ref> ||
                (std::is_same_v<S, P> && k == SlotKind::kText))
    f.Set(src.name, Variant::Ansi(""));
  else if constexpr (std::is_same_v<S, SizedOut> || (std::is_same_v<S, P> && k == SlotKind::kBlock))
    f.Set(src.name, Variant::Bytes({}));
}

// Writes an out-value back after the call.
template <typename S, typename A>
void WriteBack(const S& src, Slot<A>& slot, CallFrame& f, const RowState& state) {
  if constexpr (requires { src.convert(std::declval<const std::remove_pointer_t<A>&>()); }) {
    f.Set(src.name, src.convert(slot.value));  // Out<T>
  } else if constexpr (std::is_same_v<S, Ref>) {
    f.Set(src.name, RefToVariant(f, src.name, slot.value));
  } else if constexpr (std::is_same_v<S, Count>) {
    if (src.name != nullptr) f.Set(src.name, ValueToVariant(slot.value));
  } else if constexpr (std::is_same_v<S, SizedOut>) {
    f.Set(src.name, SizedBlockToVariant(slot.buffer, state.count));
  } else if constexpr (std::is_same_v<S, TableOut>) {
    f.Set(src.name, Variant::Ansi(src.format(ConstBytes(slot.buffer), state.count)));
  } else if constexpr (std::is_same_v<S, P> && std::is_pointer_v<A> &&
                       !std::is_const_v<std::remove_pointer_t<A>>) {
    constexpr SlotKind k = KindOf<A>();
    if constexpr (k == SlotKind::kText) f.Set(src.name, TextToVariant(slot.buffer));
    else if constexpr (k == SlotKind::kBlock) f.Set(src.name, BlockToVariant(slot.buffer));
    else f.Set(src.name, ValueToVariant(slot.value));
  }
}

template <typename S, typename A>
RowArg Describe(const S& src) {
  RowArg a;
  a.kind = IsOut<S>::value ? SlotKind::kPointer : KindOf<A>();
  if constexpr (std::is_same_v<S, Handle>) {
    a.from = RowArg::From::kHandle;
  } else if constexpr (std::is_same_v<S, Scratch>) {
    a.from = RowArg::From::kScratch;
  } else if constexpr (std::is_same_v<S, TableCount>) {
    a.from = RowArg::From::kWorkedOut;
  } else if constexpr (requires { src.value; }) {
    a.from = RowArg::From::kFixed;
  } else if constexpr (std::is_same_v<S, Count>) {
    a.from = src.name == nullptr ? RowArg::From::kScratch : RowArg::From::kParam;
    if (src.name != nullptr) a.param = src.name;
  } else {
    a.from = RowArg::From::kParam;
    a.param = src.name;
    if constexpr (std::is_same_v<S, Sized>) a.length_param = src.length;
    if constexpr (std::is_same_v<S, Copy>) a.copy = true;
  }
  return a;
}

// Runs fn(source, slot) over the sources and slots of a row, in order.
template <typename Sources, typename Slots, typename Fn, size_t... I>
void Zip(const Sources& sources, Slots& slots, Fn&& fn, std::index_sequence<I...>) {
  (fn(std::get<I>(sources), std::get<I>(slots), I), ...);
}

template <typename... A, typename Fn, typename Sources, typename Slots, size_t... I>
int32_t CallWith(DeviceConnection& lib, Fn fn, const Sources& sources, Slots& slots, const RowState& state,
                 std::index_sequence<I...>) {
  return lib.Call(fn, Pass(std::get<I>(sources), std::get<I>(slots), lib, state)...);
}

}  // namespace rows

// One row. The sources must match the function's C arguments one for one.
template <typename R, typename... A, typename... S>
DeviceRow MakeRow(const RowHead& head, LibraryFunction<R(A...)> fn, S... sources) {
  static_assert(std::is_same_v<R, int32_t>, "a row calls a function that returns a status");
  static_assert(sizeof...(A) == sizeof...(S), "one source for each C argument of the function");
  static_assert((rows::SourceFits<S, A>() && ...), "a source does not fit its C argument's type");
  DeviceRow row;
  row.coclass = head.coclass;
  row.member = head.member;
  row.kind = head.kind;
  row.key_param = head.key_param;
  row.function = std::string(fn.name);
  row.variant = head.variant;
  row.outs = head.outs;
  row.args = {rows::Describe<S, A>(sources)...};
  if (head.unused != nullptr) row.unused = head.unused;
  const Outs outs = head.outs;
  const CycleVariant variant = head.variant;
  const std::string member = std::string(head.coclass) + "." + head.member;
  using Sources = std::tuple<S...>;
  using Index = std::index_sequence_for<A...>;
  row.steps = [fn, outs, variant, member, srcs = Sources{sources...}](
                  CallFrame& frame, std::shared_ptr<void>& keep) -> DeviceCycle::Steps {
    struct CallState {
      std::tuple<rows::Slot<A>...> slots;
      rows::RowState state;
    };
    auto call = std::make_shared<CallState>();
    keep = call;
    CallFrame* f = &frame;
    if (outs == Outs::kEmptiedBeforeLookup)
      rows::Zip(srcs, call->slots, [&](const auto& src, auto& slot, size_t) { rows::Empty(src, slot, *f); }, Index{});
    const std::string_view function = fn.name;
    DeviceCycle::Steps steps;
    steps.variant = variant;
    steps.member = member;
    steps.check = [call, f, srcs, function]() -> int32_t {
      try {
        rows::Zip(srcs, call->slots, [&](const auto& src, auto& slot, size_t i) {
          rows::Prepare(src, slot, *f, function, i, call->state);
        }, Index{});
      } catch (const BadArgument& e) {
        return e.code();
      }
      return rcOK;
    };
    steps.operation = [fn, outs, call, f, srcs](DeviceConnection& lib, int32_t& Result) {
      if (outs == Outs::kEmptiedFirst)
        rows::Zip(srcs, call->slots, [&](const auto& src, auto& slot, size_t) { rows::Empty(src, slot, *f); }, Index{});
      Result = rows::CallWith<A...>(lib, fn, srcs, call->slots, call->state, Index{});
      rows::Zip(srcs, call->slots, [&](const auto& src, auto& slot, size_t) { rows::Settle(src, slot, call->state); },
                Index{});
      if (outs == Outs::kAlways || Result == rcOK)
        rows::Zip(srcs, call->slots,
                  [&](const auto& src, auto& slot, size_t) { rows::WriteBack(src, slot, *f, call->state); }, Index{});
    };
    return steps;
  };
  return row;
}

}  // namespace itarnvale
