/*
 * Binds the CardControl members to the device library in three ways: rows built by MakeRow for
 * members that are one library call with plain conversions; hand-written cycle members where the
 * library takes a structure by value or a password with its length; and the IDCardType property,
 * which runs on the database thread instead of a terminal. M1ParamsToBlock and M1BlockToParams
 * translate between the client's nested array form and the byte image of TM1CardFormat that
 * m1_layout describes. RegisterCardControl puts the members in one class table and registers it
 * with the rows and a factory for new objects.
 */
#include "TarnvaleCardControl.h"

#include <charconv>
#include <cstring>
#include <string>

#include "CodePage.h"
#include "CycleMembers.h"

namespace itarnvale {

namespace {

// The elements of an array value, or 12.
const std::vector<Variant>& Elements(const Variant& v, const char* what) {
  // The refusal uses BadArgument's default code, so a member whose check step calls this gives its
  // argument-error result without a connect.
  if (v.type() != VarType::Array) throw BadArgument(std::string(what) + " is not an array");
  return v.array();
}

}  // namespace

// Param is [value1, value2, n, entries], where each of the first n entries is an array of at least
// six numbers; elements beyond these are ignored and unused entry slots stay zero. For example,
// {1, 2, 1, {{a, b, c, d, e, f}}} writes 1, 2 and a count of 1, then one entry.
M1Block M1ParamsToBlock(const Variant& Param) {
  namespace L = m1_layout;
  M1Block block{};
  const std::vector<Variant>& top = Elements(Param, "Param");
  if (top.size() < 4) throw BadArgument("Param has " + std::to_string(top.size()) + " elements, not 4");
  const int32_t n = top[2].ToInt32("Param[2]");
  // The range is checked before any entry is read, so entry offsets never go beyond kMaxEntries
  // entries.
  if (n < 0 || n > L::kMaxEntries)
    throw BadArgument("Param[2] states " + std::to_string(n) + " entries; the block holds 0..16");
  EncodeInt32(block, L::kValue1, top[0].ToInt32("Param[0]"));
  EncodeInt32(block, L::kValue2, top[1].ToInt32("Param[1]"));
  EncodeInt32(block, L::kCount, n);
  // With no entries, Param[3] is never looked at and may hold anything.
  if (n == 0) return block;
  const std::vector<Variant>& entries = Elements(top[3], "Param[3]");
  if (entries.size() < static_cast<size_t>(n))
    throw BadArgument("Param[3] has " + std::to_string(entries.size()) + " entries, not " + std::to_string(n));
  for (size_t i = 0; i < static_cast<size_t>(n); ++i) {
    const std::vector<Variant>& six = Elements(entries[i], "an entry of Param[3]");
    if (six.size() < L::kEntryValues) throw BadArgument("entry " + std::to_string(i) + " has fewer than six values");
    for (size_t k = 0; k < L::kEntryValues; ++k)
      EncodeInt32(block, L::kEntries + i * L::kEntrySize + 4 * k, six[k].ToInt32("Param[3]"));
  }
  return block;
}

Variant M1BlockToParams(ConstBytes block) {
  namespace L = m1_layout;
  // The stored count is clamped so that a count from the terminal outside 0..kMaxEntries never
  // reads past the entry area; the clamped count is also the one reported as the third value.
  const int32_t n = std::clamp(DecodeInt32(block, L::kCount), 0, L::kMaxEntries);
  std::vector<Variant> entries;
  for (size_t i = 0; i < static_cast<size_t>(n); ++i) {
    std::vector<Variant> six;
    for (size_t k = 0; k < L::kEntryValues; ++k)
      six.push_back(Variant::I4(DecodeInt32(block, L::kEntries + i * L::kEntrySize + 4 * k)));
    entries.push_back(Variant::Array(std::move(six)));
  }
  return Variant::Array({Variant::I4(DecodeInt32(block, L::kValue1)), Variant::I4(DecodeInt32(block, L::kValue2)),
                         Variant::I4(n), Variant::Array(std::move(entries))});
}

// The whole stored text must be a decimal int32. An empty text, one with other characters ("3x", "
// 3") or one out of range gives 10; "3" gives 3.
int32_t IDCardTypeValue(const std::string& stored) {
  int32_t v = 0;
  auto [end, ec] = std::from_chars(stored.data(), stored.data() + stored.size(), v);
  if (stored.empty() || ec != std::errc() || end != stored.data() + stored.size()) return 10;
  return v;
}

const std::vector<DeviceRow>& CardControlRows() {
  using namespace rows;
  // The rows are built once, on the first call. The registry keeps a pointer to this static
  // vector.
  static const std::vector<DeviceRow> kRows = {
      // ---- IC card blocks, control and passwords ----
      MakeRow({.coclass = "CardControl", .member = "ReadBlockParam"}, TARNVALE_FUNCTION(NewReadBlockParam),
              P{"BaseInfoBlockNo"}, P{"ConsumeBlockNo"}, P{"PunchCardBlockNo"}),
      // The library reads the three and writes back what the terminal kept.
      MakeRow({.coclass = "CardControl", .member = "SetBlockParam"}, TARNVALE_FUNCTION(NewSetBlockParam),
              P{"BaseInfoBlockNo"}, P{"ConsumeBolckNo"}, P{"PunchCardBlockNo"}),
      MakeRow({.coclass = "CardControl", .member = "ControlICCard"}, TARNVALE_FUNCTION(NewControlICCard),
              P{"ControlWord"}, P{"block"}, P{"dataPWD"}),
      MakeRow({.coclass = "CardControl", .member = "SetICCardPassword"}, TARNVALE_FUNCTION(NewWriteICCardPassWord),
              P{"PWDType"}, P{"OldPWD"}, P{"NewPWD"}),
      MakeRow({.coclass = "CardControl", .member = "SetMFCardPwdSelect"},
              TARNVALE_FUNCTION(NewSetMFCardPassWordSelect), P{"Select"}),
      MakeRow({.coclass = "CardControl", .member = "ReadMFCardPwdSelect"},
              TARNVALE_FUNCTION(NewReadMFCardPasswordSelect), P{"Select"}),

      // ---- Card check parameters: the library's third and fourth values
      // are the member's own (0 when set) ----
      MakeRow({.coclass = "CardControl", .member = "ReadCheckCardParam"}, TARNVALE_FUNCTION(ReadCheckCardParam),
              Handle{}, P{"M1Param"}, P{"CPUParam"}, Scratch{}, Scratch{}),
      MakeRow({.coclass = "CardControl", .member = "SetCheckCardParam"}, TARNVALE_FUNCTION(SetCheckCardParam),
              Handle{}, P{"M1Param"}, P{"CPUParam"}, Fixed<int32_t>{0}, Fixed<int32_t>{0}),

      // ---- CPU card transaction file: AID from a zeroed 1024-byte buffer,
      // only on 0; the Set reads its in/out arguments and writes none. The
      // library reads the Set's AID up to its NUL within the buffer, so
      // AIDLen is passed as the client gave it, whatever the text's length ----
      MakeRow({.coclass = "CardControl", .member = "ReadCPUTransactionFileInfo"},
              TARNVALE_FUNCTION(ReadCPUTransactionFileInfo), Handle{}, P{"EnabledBit"}, P{"FID"}, P{"AID"},
              P{"AIDLen"}),
      MakeRow({.coclass = "CardControl", .member = "SetCPUTransactionFileInfo"},
              TARNVALE_FUNCTION(SetCPUTransactionFileInfo), Handle{}, P{"EnabledBit"}, P{"FID"}, P{"AID"},
              P{"AIDLen"}),

      // ---- Authorisation mode ----
      MakeRow({.coclass = "CardControl", .member = "ReadAuthorMode"}, TARNVALE_FUNCTION(ReadAuthorMode), Handle{},
              P{"AuthorMode"}),
      MakeRow({.coclass = "CardControl", .member = "SetAuthorMode"}, TARNVALE_FUNCTION(SetAuthorMode), Handle{},
              P{"AuthorMode"}),
  };
  return kRows;
}

void RegisterCardControl(ClassRegistry& registry) {
  using M = automation::MemberKind;
  using Library = DeviceCycle::Library;
  const BindingContext& ctx = registry.context();
  ClassTable<TCardControl> t;

  // Look the terminal up and connect; no card is read.
  AddConnectOnly(t, ctx, "CardControl", "ReadBlockData", CycleVariant::kStandard);
  // This differs from ReadBlockData only in its cycle variant.
  AddConnectOnly(t, ctx, "CardControl", "ReadICSerial", CycleVariant::kNoCloseAfterFailedConnect);
  // No terminal and no Result.
  t.Add("WriteBlockData", M::Method, [](TCardControl&, Call&) {});

  // Params only on 0, built from the block the terminal filled.
  AddCycleMember(t, ctx, "ReadM1CardFormatParam", [](CallFrame& f, std::shared_ptr<void>&) {
    return DeviceCycle::Steps{
        .member = "CardControl.ReadM1CardFormatParam", .operation = [&f](Library& lib, int32_t& Result) {
          c_api::TM1CardFormat format{};
          const int32_t index = f.Arg("AIndex").ToInt32("AIndex");
          // When the call fails, Params is left as the client sent it.
          Result = lib.CallWithHandle(TARNVALE_FUNCTION(ReadM1CardFormatParam), index, &format);
          if (Result != rcOK) return;
          M1Block block{};
          // The structure and the block must be the same size, so the copy carries every byte and
          // the m1_layout offsets read the structure's fields.
          static_assert(sizeof format == block.size());
          std::memcpy(block.data(), &format, block.size());
          f.Set("Params", M1BlockToParams(block));
        }};
  });
  // The block is built in the check step: a Param that does not describe
  // one never reaches the terminal.
  AddCycleMember(t, ctx, "SetM1CardFormatParam", [](CallFrame& f, std::shared_ptr<void>& keep) {
    // keep holds the block through the whole cycle: the check step fills it and the operation
    // copies it into the structure.
    auto block = std::make_shared<M1Block>();
    keep = block;
    return DeviceCycle::Steps{
        .member = "CardControl.SetM1CardFormatParam",
        .check = [&f, block]() -> int32_t {
          try {
            *block = M1ParamsToBlock(f.Arg("Param"));
          } catch (const BadArgument& e) {
            // Returning the code from the check stops the cycle before any connect.
            return e.code();
          }
          return rcOK;
        },
        .operation = [&f, block](Library& lib, int32_t& Result) {
          c_api::TM1CardFormat format{};
          std::memcpy(&format, block->data(), block->size());
          // The structure is passed by value, followed by its size in bytes.
          Result = lib.CallWithHandle(TARNVALE_FUNCTION(SetM1CardFormatParam), f.Arg("AIndex").ToInt32("AIndex"),
                                      format, static_cast<int32_t>(m1_layout::kSize));
        }};
  });
  // The password's length in bytes goes with it; a null password is not
  // sent and the result is the connect's 0.
  AddCycleMember(t, ctx, "WriteRFIDCardPassword", [](CallFrame& f, std::shared_ptr<void>& keep) {
    // An empty optional after the check stands for a null password. The operation then skips the
    // library call.
    auto text = std::make_shared<std::optional<std::string>>();
    keep = text;
    return DeviceCycle::Steps{
        .member = "CardControl.WriteRFIDCardPassword",
        .check = [&f, text]() -> int32_t {
          const Variant& v = f.Arg("APassword");
          if (v.is_null()) return rcOK;
          // Empty counts as an empty password; any other value is converted to ANSI text.
          const std::string ansi = v.is_empty() ? std::string() : v.ChangeType(VarType::AnsiStr, "APassword").ansi();
          *text = std::string(SystemCodePage().CutAnsi(ansi, CallFrame::kTextBufferSize - 1));
          return rcOK;
        },
        .operation = [&f, text](Library& lib, int32_t& Result) {
          // Result keeps the value the connect step left.
          if (!text->has_value()) return;
          const std::string& p = **text;
          Result = lib.CallWithHandle(TARNVALE_FUNCTION(WriteRFIDCardPassword), f.Arg("AIndex").ToInt32("AIndex"),
                                      p.c_str(), static_cast<int32_t>(p.size()));
        }};
  });

  // The system setting, on the database thread; a database error fails the
  // call.
  t.Add("IDCardType", M::PropGet, [&ctx](TCardControl&, Call& c) {
    std::shared_ptr<CallFrame> f = c.shared_frame();
    // Only the controller's address is captured, and it is used later on the database thread.
    TDataController* data = &ctx.data;
    OnDatabase(ctx, c, [f, data] { f->Return(Variant::I4(IDCardTypeValue(data->GetSysParam("IDCardType")))); });
  });
  t.Add("IDCardType", M::PropPut, [&ctx](TCardControl&, Call& c) {
    std::shared_ptr<CallFrame> f = c.shared_frame();
    TDataController* data = &ctx.data;
    OnDatabase(ctx, c, [f, data] {
      // The value is stored as decimal text, which IDCardTypeValue reads back; for example, -2 is
      // stored as "-2".
      data->SetSysParam("IDCardType", std::to_string(f->Arg("Value").ToInt32("Value")));
    });
  });
  // The factory creates a new TCardControl for each object a client creates.
  registry.Register<TCardControl>("CardControl", std::move(t), &CardControlRows(),
                                  [](const auto&) { return std::make_unique<TCardControl>(); });
}

}  // namespace itarnvale
