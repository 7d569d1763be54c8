/*
 * Binds the terminal's test and production members to the device library, either as one-call rows
 * or as hand-written cycle members. Client data reach the library through ClientData and
 * PrepareData. These copy a byte array or ANSI text into a zero-filled Data buffer during the
 * check step, so a bad length or element fails with the BadArgument code before the operation
 * runs. Results flow back through DataInForm, which returns bytes to a client that sent bytes and
 * text otherwise. Each hand-written member stores its Data in the cycle's keep pointer and
 * captures it in both steps, so one buffer serves the check and the operation.
 */
#include "TarnvaleTestControl.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "CodePage.h"
#include "CycleMembers.h"

namespace itarnvale {

// ---- Data in text parameters ----

bool SentAsBytes(const Variant& v) { return v.type() == VarType::Bytes || v.type() == VarType::Array; }

// Empty or null gives no bytes; a byte array, or an array whose elements convert to bytes, gives
// those bytes; anything else is converted to ANSI text and its bytes are taken without a
// terminating zero, so "AB" gives two bytes.
std::vector<uint8_t> ClientData(const Variant& v, const std::string& name) {
  if (v.is_empty() || v.is_null()) return {};
  if (SentAsBytes(v)) {
    try {
      return v.ChangeType(VarType::Bytes, name).bytes();
    } catch (const TypeMismatch& e) {
      // Rethrowing as BadArgument lets Checking turn a bad element into a status code instead of
      // an exception leaving the call.
      throw BadArgument(e.what());  // an array element that is no byte
    }
  }
  const std::string ansi = v.ChangeType(VarType::AnsiStr, name).ansi();
  return {ansi.begin(), ansi.end()};
}

Variant DataInForm(bool as_bytes, const uint8_t* bytes, size_t n) {
  if (as_bytes) return Variant::Bytes(std::vector<uint8_t>(bytes, bytes + n));
  // The text ends at the first zero byte within n, or takes all n bytes when there is none:
  // {'O','K',0,'X'} with n 4 gives "OK".
  const size_t text = static_cast<size_t>(std::find(bytes, bytes + n, uint8_t{0}) - bytes);
  return Variant::Ansi(std::string(reinterpret_cast<const char*>(bytes), text));
}

namespace {

using Library = DeviceCycle::Library;

// The largest data a call carries to the terminal (the library's buffer).
constexpr size_t kDataBuffer = CallFrame::kTextBufferSize;
// The most bytes a text the library keeps or fills holds.
constexpr int32_t kMaxText = static_cast<int32_t>(CallFrame::kTextBufferSize) - 1;

Variant SerialValue(const uint64_t& serial) { return Variant::UInt(VarType::UI8, serial); }
// An empty or null Serial sends 0 to the terminal.
uint64_t SerialArg(const Variant& v) {
  if (v.is_empty() || v.is_null()) return 0;
  return v.ChangeType(VarType::UI8, "Serial").uint_value();
}

// Data for the terminal: `data` padded to the library's buffer, and the
// stated length checked against what the client sent.
struct Data {
  // Zero-filled at the full buffer size, so every byte past length reaches the library as zero.
  std::vector<uint8_t> buffer = std::vector<uint8_t>(kDataBuffer, 0);
  int32_t length = 0;
};
// Example: cardData "ABCDEF" with cardDataLen 4 fills "ABCD" followed by zeros and sets length 4;
// cardDataLen 7 or -1 throws BadArgument; an empty length counts as 0 and copies nothing.
void PrepareData(const CallFrame& f, const char* name, const char* length_name, Data& d) {
  const std::vector<uint8_t> sent = ClientData(f.Arg(name), name);
  const Variant& len = f.Arg(length_name);
  const int64_t n = len.is_empty() || len.is_null() ? 0 : len.ToInt64(length_name);
  if (n < 0 || static_cast<size_t>(n) > kDataBuffer)
    throw BadArgument(std::string(length_name) + " " + std::to_string(n) + " is outside 0..1024");
  if (static_cast<size_t>(n) > sent.size())
    throw BadArgument(std::string(length_name) + " " + std::to_string(n) + " is more than the " +
                      std::to_string(sent.size()) + " bytes of " + name);
  std::copy_n(sent.begin(), static_cast<size_t>(n), d.buffer.begin());
  d.length = static_cast<int32_t>(n);
}

// Empty or null arguments count as 0.
int32_t Int(const CallFrame& f, const char* name) {
  const Variant& v = f.Arg(name);
  return v.is_empty() || v.is_null() ? 0 : v.ToInt32(name);
}

// A check step that converts with `prepare`: 12 for what it refuses.
template <typename Fn>
DeviceCycle::Check Checking(Fn prepare) {
  // Only BadArgument becomes a status; any other exception thrown by prepare leaves the check step
  // as it is.
  return [prepare]() -> int32_t {
    try {
      prepare();
    } catch (const BadArgument& e) {
      return e.code();
    }
    return rcOK;
  };
}

}  // namespace

const std::vector<DeviceRow>& TestControlRows() {
  using namespace rows;
  // Built once, on the first call, as a function-local static and returned by reference
  // afterwards.
  static const std::vector<DeviceRow> kRows = {
      // ---- Identity ----
      MakeRow({.coclass = "TestControl", .member = "ReadDeviceSerial"}, TARNVALE_FUNCTION(PrivateReadDeviceSerial),
              P{"Addr"}, Out<uint64_t>{"Serial", &SerialValue}),
      MakeRow({.coclass = "TestControl", .member = "SetDeviceSerial"}, TARNVALE_FUNCTION(PrivateSetDeviceSerial),
              P{"Addr"}, In<uint64_t>{"Serial", &SerialArg}),
      MakeRow({.coclass = "TestControl", .member = "SetLanIPAndMac"}, TARNVALE_FUNCTION(PrivateSetLanIPAndMac),
              P{"PortAddr"}, P{"SubNet"}, P{"MackAddr"}, P{"TCPPort"}, P{"UDPPort"}, P{"AutoIP"}, P{"MacAddr"}),
      // The three texts come from zeroed buffers whatever the status.
      MakeRow({.coclass = "TestControl", .member = "ReadDeviceTypeAndVerion", .outs = Outs::kAlways},
              TARNVALE_FUNCTION(PrivateReadDeviceTypeAndEdition), P{"DeviceType"}, P{"SoftVersion"},
              P{"VersionString"}),
      MakeRow({.coclass = "TestControl", .member = "SetDeviceTypeAndVersion"},
              TARNVALE_FUNCTION(PrivateSetDeviceTypeAndEdition), P{"DeviceType"}, P{"SoftVersion"},
              P{"VersionString"}),
      MakeRow({.coclass = "TestControl", .member = "ReadSystemInfo"}, TARNVALE_FUNCTION(PrivateReadSystemInfo),
              P{"KeyNo"}),

      // ---- Tests and modes ----
      MakeRow({.coclass = "TestControl", .member = "Testwatchdog"}, TARNVALE_FUNCTION(PrivateWatchDog), P{"Act"}),
      MakeRow({.coclass = "TestControl", .member = "DeviceUpgrade"}, TARNVALE_FUNCTION(PrivateUpgrade),
              P{"UpgradeResult"}),
      MakeRow({.coclass = "TestControl", .member = "EnterAutoUpgrade"}, TARNVALE_FUNCTION(PrivateAutoUpgrade)),
      MakeRow({.coclass = "TestControl", .member = "EnterNormalword"}, TARNVALE_FUNCTION(PrivateNormalWork)),

      // ---- Display and serial ports ----
      MakeRow({.coclass = "TestControl", .member = "ReadLcdTypeAndMode"},
              TARNVALE_FUNCTION(InsideNewReadLcdTypeAndMode), P{"TypeAndMode"}),
      MakeRow({.coclass = "TestControl", .member = "SetLcdTypeAndMode"}, TARNVALE_FUNCTION(InsideNewSetLcdTypeAndMode),
              P{"TypeAndMode"}),
      MakeRow({.coclass = "TestControl", .member = "ReadCOMInfo"}, TARNVALE_FUNCTION(InsideNewReadCOMInfo),
              P{"COMIndex"}, P{"Info"}),
      MakeRow({.coclass = "TestControl", .member = "SetCOMInfo"}, TARNVALE_FUNCTION(InsideNewSetCOMInfo),
              P{"COMIndex"}, P{"Info"}),
      MakeRow({.coclass = "TestControl", .member = "ReadCOMOuterModule"},
              TARNVALE_FUNCTION(InsideNewReadCOMOuterModule), P{"COMIndex"}, P{"Info"}),
      MakeRow({.coclass = "TestControl", .member = "SetCOMOuterModule"},
              TARNVALE_FUNCTION(InsideNewSetCOMOuterModule), P{"COMIndex"}, P{"Info"}),
  };
  return kRows;
}

void RegisterTestControl(ClassRegistry& registry) {
  using M = automation::MemberKind;
  const BindingContext& ctx = registry.context();
  ClassTable<TTestControl> t;

  AddCycleMember(t, ctx, "ReadLanIPAndMac", [](CallFrame& f, std::shared_ptr<void>&) {
    return DeviceCycle::Steps{
        .member = "TestControl.ReadLanIPAndMac", .operation = [&f](Library& lib, int32_t& Result) {
          // Starting at null lets the text helper tell apart a text the library never set.
          char* ip = nullptr;
          char* subnet = nullptr;
          char* mask = nullptr;
          char* mac = nullptr;
          // These three go in with the client's values and come back as the library leaves them.
          int32_t tcp = Int(f, "TCPPort"), udp = Int(f, "UDPPort"), auto_ip = Int(f, "AutoIP");
          Result = lib.Call(TARNVALE_FUNCTION(PrivateReadLanIPAndMac), &ip, &subnet, &mask, &tcp, &udp, &auto_ip,
                            &mac);
          // strnlen bounds the read to kMaxText bytes even when the library's text has no zero
          // within them.
          auto text = [](const char* p) {
            return Variant::Ansi(p == nullptr ? std::string() : std::string(p, ::strnlen(p, kMaxText)));
          };
          // Written whatever Result is.
          f.Set("PortAddr", text(ip));
          f.Set("SubNet", text(subnet));
          f.Set("MaskAddr", text(mask));
          f.Set("MacAddr", text(mac));
          f.Set("TCPPort", Variant::I4(tcp));
          f.Set("UDPPort", Variant::I4(udp));
          f.Set("AutoIP", Variant::I4(auto_ip));
        }};
  });

  AddCycleMember(
      t, ctx, "ReadMemory",
      [](CallFrame& f, std::shared_ptr<void>&) {
        return DeviceCycle::Steps{
            .member = "TestControl.ReadMemory", .operation = [&f](Library& lib, int32_t& Result) {
              uint8_t* data = nullptr;
              uint8_t check = 0;
              // WordCount goes in as the count asked for and comes back as the count the library
              // reports.
              int32_t count = Int(f, "WordCount");
              Result = lib.Call(TARNVALE_FUNCTION(PrivateReadMemory), Int(f, "MemoryType"), Int(f, "MemoryAddr"),
                                &count, &data, &check);
              f.Set("CheckOunt", Variant::UInt(VarType::UI1, check));
              f.Set("WordCount", Variant::I4(count));
              // A reported count of 5000 copies kMaxText bytes, and -3 copies none; a null pointer
              // leaves WordData as the client sent it.
              if (data != nullptr)
                f.Set("WordData", DataInForm(SentAsBytes(f.Arg("WordData")), data,
                                             static_cast<size_t>(std::clamp(count, 0, kMaxText))));
            }};
      },
      "Result");

  AddCycleMember(t, ctx, "WriteMemory", [](CallFrame& f, std::shared_ptr<void>& keep) {
    // keep holds the Data for as long as the cycle needs it, and both steps share it through d.
    auto d = std::make_shared<Data>();
    keep = d;
    return DeviceCycle::Steps{
        .member = "TestControl.WriteMemory",
        .check = Checking([&f, d] { PrepareData(f, "WordData", "WordCount", *d); }),
        .operation = [&f, d](Library& lib, int32_t& Result) {
          // The library gets the zero-padded buffer together with the length the check accepted.
          Result = lib.Call(TARNVALE_FUNCTION(PrivateWriteMemory), Int(f, "MemoryType"), Int(f, "MemoryAddr"),
                            Int(f, "WordAct"), d->length, static_cast<const uint8_t*>(d->buffer.data()));
        }};
  });

  AddCycleMember(t, ctx, "FlushCard", [](CallFrame& f, std::shared_ptr<void>& keep) {
    auto d = std::make_shared<Data>();
    keep = d;
    return DeviceCycle::Steps{
        .member = "TestControl.FlushCard",
        .check = Checking([&f, d] { PrepareData(f, "cardData", "cardDataLen", *d); }),
        .operation = [&f, d](Library& lib, int32_t& Result) {
          // The same checked buffer is handed over as chars, with the checked cardDataLen as its
          // length.
          Result = lib.Call(TARNVALE_FUNCTION(PrivateFlushCard), Int(f, "CardDataType"),
                            reinterpret_cast<const char*>(d->buffer.data()), d->length);
        }};
  });

  AddCycleMember(t, ctx, "TestDeviceFunction", [](CallFrame& f, std::shared_ptr<void>& keep) {
    auto d = std::make_shared<Data>();
    keep = d;
    return DeviceCycle::Steps{
        .member = "TestControl.TestDeviceFunction",
        .check = Checking([&f, d] {
          // The check loads DataResult into the buffer as the library's input; overlong data is
          // cut rather than refused.
          const Variant& v = f.Arg("DataResult");
          const std::vector<uint8_t> sent = ClientData(v, "DataResult");
          if (SentAsBytes(v)) {
            // At most kMaxText bytes are copied, so the buffer's last byte stays zero.
            std::copy_n(sent.begin(), std::min<size_t>(sent.size(), kMaxText), d->buffer.begin());
          } else {
            std::string_view text(reinterpret_cast<const char*>(sent.data()), sent.size());
            // Text is cut through the system code page's CutAnsi, with kMaxText as the limit,
            // before it is copied.
            std::string_view kept = SystemCodePage().CutAnsi(text, kMaxText);
            std::copy(kept.begin(), kept.end(), d->buffer.begin());
          }
        }),
        .operation = [&f, d](Library& lib, int32_t& Result) {
          // act_result and length start from the client's values and come back as the library
          // writes them.
          int32_t act_result = Int(f, "ActResult");
          int32_t length = Int(f, "DataResultlen");
          Result = lib.Call(TARNVALE_FUNCTION(PrivateDeviceFunction), Int(f, "Deviceact"), &act_result,
                            reinterpret_cast<char*>(d->buffer.data()), &length);
          // A failed call writes none of the three outputs.
          if (Result != rcOK) return;
          f.Set("ActResult", Variant::I4(act_result));
          f.Set("DataResultlen", Variant::I4(length));
          const bool as_bytes = SentAsBytes(f.Arg("DataResult"));
          // For bytes, the library's length is clamped, so 1500 gives kMaxText bytes and -1 gives
          // none. For text, DataInForm scans kMaxText bytes and stops at the first zero, so
          // DataResultlen does not bound the returned text.
          f.Set("DataResult", DataInForm(as_bytes, d->buffer.data(),
                                         as_bytes ? static_cast<size_t>(std::clamp(length, 0, kMaxText))
                                                  : static_cast<size_t>(kMaxText)));
        }};
  });

  // No terminal, no Result, the record untouched.
  t.Add("TestParam", M::Method, [](TTestControl&, Call&) {});
  // Registered with the row table and a factory that makes a new TTestControl.
  registry.Register<TTestControl>("TestControl", std::move(t), &TestControlRows(),
                                  [](const auto&) { return std::make_unique<TTestControl>(); });
}

}  // namespace itarnvale
