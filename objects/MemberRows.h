// Member rows: a device member that is one library call is one row of data.
//
// A row names the class and member, the library function (typed by its C
// declaration in tarnvale.h), where each C argument comes from, the cycle
// variant and how out-values are written back. One mechanism (RunRow in
// Binding.cpp) runs every row:
//   - in the cycle's check step (after the lookup, before any connect) it
//     converts the in-values from their declared automation types; a value
//     a conversion refuses gives its result code (12) with no connect;
//   - every buffer it hands the library is zeroed and sized from the
//     library's function table, never from what a client sent;
//   - the operation calls the function through its C type, the status is
//     Result, and the outs are written back by the row's rule.
//
// Argument sources, one per C argument, in the function's order:
//   Handle{}            GetDevHandle() at the moment of the call
//   P{"Name"}           the member's parameter Name, converted by the C
//                       argument's type (values for [in]; pointers for
//                       [out] / [in,out]; char* texts through the ANSI code
//                       page; uint8_t* blocks as byte arrays)
//   In<T>{"Name", fn}   an [in] parameter converted by fn (Variant -> T)
//   Out<T>{"Name", fn}  an [out]/[in,out] parameter: the library writes a T,
//                       fn turns it into the value written back
//   Scratch{}           an out the member does not report
//   Fixed<T>{v}         a fixed value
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
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "AutomationServer.h"
#include "DeviceCycle.h"
#include "DeviceLibrary.h"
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

// When out-values are written back.
enum class Outs {
  kOnSuccess,     // only when the status is 0
  kAlways,        // whatever the status
  kEmptiedFirst,  // emptied before the call, written when the status is 0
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
  enum class From { kHandle, kScratch, kFixed, kParam };
  From from = From::kParam;
  std::string param;  // kParam
  rows::SlotKind kind = rows::SlotKind::kValue;
};

// The per-call state of a row: its frame and the function's status.
struct RowCall {
  CallFrame& frame;
  DeviceConnection* library = nullptr;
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
};

namespace rows {

// Storage for one C argument during a call.
template <typename A>
struct Slot {
  // Values and pointed-to values.
  std::remove_cv_t<std::remove_pointer_t<A>> value{};
  // Texts and blocks: a zeroed buffer of the function table's size.
  std::vector<uint8_t> buffer;
};

// The function table's buffer size for argument `i` of `function`
// (at least 1; 1024 where the table names none).
size_t BufferSize(std::string_view function, size_t i);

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
std::vector<uint8_t> BytesArg(const CallFrame& f, const std::string& name);

// Fills a slot before the call.
template <typename A, typename S>
void Prepare(const S& src, Slot<A>& slot, CallFrame& f, std::string_view function, size_t i) {
  using V = std::remove_cv_t<std::remove_pointer_t<A>>;
  constexpr SlotKind k = KindOf<A>();
  if constexpr (k == SlotKind::kText || k == SlotKind::kConstText || k == SlotKind::kBlock ||
                k == SlotKind::kConstBlock) {
    slot.buffer.assign(BufferSize(function, i), 0);
  }
  if constexpr (std::is_same_v<S, Handle> || std::is_same_v<S, Scratch>) {
    return;
  } else if constexpr (requires { src.value; }) {
    slot.value = static_cast<V>(src.value);
  } else if constexpr (requires { src.convert(std::declval<const Variant&>()); }) {
    slot.value = src.convert(f.Arg(src.name));  // In<T>
  } else if constexpr (std::is_same_v<S, P>) {
    if constexpr (k == SlotKind::kText || k == SlotKind::kConstText) {
      std::string text = AnsiArg(f, src.name);
      // The buffer keeps its terminator: longer texts are cut.
      size_t n = std::min(text.size(), slot.buffer.size() - 1);
      std::copy(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(n), slot.buffer.begin());
    } else if constexpr (k == SlotKind::kBlock || k == SlotKind::kConstBlock) {
      std::vector<uint8_t> bytes = BytesArg(f, src.name);
      std::copy_n(bytes.begin(), std::min(bytes.size(), slot.buffer.size()), slot.buffer.begin());
    } else if constexpr (std::is_floating_point_v<V>) {
      slot.value = static_cast<V>(DoubleArg(f, src.name));
    } else {
      slot.value = static_cast<V>(IntegerArg(f, src.name));
    }
  }
}

// The C argument from its slot.
template <typename A>
A Pass(Slot<A>& slot, DeviceConnection& lib, bool is_handle) {
  if constexpr (std::is_same_v<A, char*> || std::is_same_v<A, const char*>)
    return reinterpret_cast<A>(slot.buffer.data());
  else if constexpr (std::is_same_v<A, uint8_t*> || std::is_same_v<A, const uint8_t*>)
    return slot.buffer.data();
  else if constexpr (std::is_pointer_v<A>)
    return &slot.value;
  else if constexpr (std::is_same_v<A, uint32_t>)
    return is_handle ? lib.Handle() : slot.value;
  else
    return slot.value;
}

// Writes an out-value back after the call.
template <typename A, typename S>
void WriteBack(const S& src, Slot<A>& slot, CallFrame& f) {
  if constexpr (requires { src.convert(std::declval<const std::remove_pointer_t<A>&>()); }) {
    f.Set(src.name, src.convert(slot.value));  // Out<T>
  } else if constexpr (std::is_same_v<S, P> && std::is_pointer_v<A> &&
                       !std::is_const_v<std::remove_pointer_t<A>>) {
    constexpr SlotKind k = KindOf<A>();
    if constexpr (k == SlotKind::kText) f.Set(src.name, TextToVariant(slot.buffer));
    else if constexpr (k == SlotKind::kBlock) f.Set(src.name, BlockToVariant(slot.buffer));
    else f.Set(src.name, ValueToVariant(slot.value));
  }
}

// Calls the function with every slot's C argument, in order.
template <typename... A, typename Fn, typename Slots, size_t... I>
int32_t CallWith(DeviceConnection& lib, Fn fn, Slots& slots, const bool* handles, std::index_sequence<I...>) {
  return lib.Call(fn, Pass<A>(std::get<I>(slots), lib, handles[I])...);
}

template <typename S, typename A>
RowArg Describe(const S& src) {
  RowArg a;
  a.kind = KindOf<A>();
  if constexpr (std::is_same_v<S, Handle>) a.from = RowArg::From::kHandle;
  else if constexpr (std::is_same_v<S, Scratch>) a.from = RowArg::From::kScratch;
  else if constexpr (requires { src.value; }) a.from = RowArg::From::kFixed;
  else {
    a.from = RowArg::From::kParam;
    a.param = src.name;
  }
  return a;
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
  const Outs outs = head.outs;
  const std::string member = std::string(head.coclass) + "." + head.member;
  row.steps = [fn, outs, member, sources...](CallFrame& frame, std::shared_ptr<void>& keep) -> DeviceCycle::Steps {
    using Slots = std::tuple<rows::Slot<A>...>;
    auto slots = std::make_shared<Slots>();
    keep = slots;
    const std::string_view function = fn.name;
    auto prepare = [&frame, slots, function, sources...]() {
      size_t i = 0;
      std::apply([&](auto&... slot) { (rows::Prepare<A>(sources, slot, frame, function, i++), ...); }, *slots);
    };
    auto write_back = [&frame, slots, sources...]() {
      std::apply([&](auto&... slot) { (rows::WriteBack<A>(sources, slot, frame), ...); }, *slots);
    };
    DeviceCycle::Steps steps;
    steps.member = member;
    steps.check = [prepare, write_back, outs]() -> int32_t {
      try {
        prepare();
      } catch (const BadArgument& e) {
        return e.code();
      }
      if (outs == Outs::kEmptiedFirst) write_back();
      return rcOK;
    };
    steps.operation = [fn, slots, write_back, outs](DeviceConnection& lib, int32_t& Result) {
      static constexpr bool kHandles[] = {std::is_same_v<S, rows::Handle>..., false};
      Result = rows::CallWith<A...>(lib, fn, *slots, kHandles, std::index_sequence_for<A...>{});
      if (outs == Outs::kAlways || Result == rcOK) write_back();
    };
    return steps;
  };
  return row;
}

}  // namespace itarnvale
