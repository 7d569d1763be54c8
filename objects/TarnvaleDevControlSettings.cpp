// The DevControl members that do more than forward one call: the bell-time
// table, the clock as text with what it records, versions and models, the
// card-length setter, the directory rewrites after a changed speed or
// address, the upload server's parameter length, UTF-16 texts, the
// registry shortcuts, the code-page conversion and the members without
// behaviour. Each runs one device call cycle (DeviceCycle.h) on the worker of
// its terminal, or works on the directory alone.
#include <algorithm>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <optional>
#include <stdexcept>

#include "ByteCodec.h"
#include "ClientPaths.h"
#include "CodePage.h"
#include "TarnvaleDevControl.h"
#include "TarnvaleDeviceInfoList.h"

namespace itarnvale {

// ---- The bell-time table ----

int32_t FirstBadRingEntry(ConstBytes table) {
  using namespace ring_layout;
  for (size_t i = 0; i < kCheckedEntries && (i + 1) * kEntrySize <= table.size(); ++i) {
    ConstBytes e = table.subspan(i * kEntrySize, kEntrySize);
    if (DecodeFixed32(e, kTimeLen) != 0) continue;
    const bool empty = DecodeFixed32(e, kWeek) == 0 && DecodeFixed32(e, kHour) == 0 &&
                       DecodeFixed32(e, kMinute) == 0 && DecodeFixed32(e, kSecond) == 0;
    if (!empty) return static_cast<int32_t>(i);
  }
  return -1;
}

namespace {

using M = automation::MemberKind;
using Library = DeviceCycle::Library;
using Op = std::function<void(CallFrame&, DeviceCycle&, Library&, int32_t&)>;
using CheckFn = std::function<int32_t(CallFrame&)>;

// `ansi` cut at a character boundary to fit a zeroed buffer of `size` bytes
// with its terminator.
std::vector<char> TextBuffer(std::string_view ansi, size_t size) {
  std::vector<char> buffer(size, '\0');
  std::string_view cut = SystemCodePage().CutAnsi(ansi, size - 1);
  std::copy(cut.begin(), cut.end(), buffer.begin());
  return buffer;
}

// The text up to the first NUL (or the whole buffer).
std::string TextOf(const std::vector<char>& buffer) {
  return std::string(buffer.data(), ::strnlen(buffer.data(), buffer.size()));
}

// A UTF-16 text for the library: at most `units` - 1 units and a NUL.
std::u16string WideText(const CallFrame& f, const std::string& name, size_t units) {
  const Variant& v = f.Arg(name);
  std::u16string w = v.is_empty() || v.is_null() ? std::u16string() : v.ChangeType(VarType::BStr, name).bstr();
  if (w.size() > units - 1) {
    w.resize(units - 1);
    // Not half a surrogate pair.
    if (!w.empty() && w.back() >= 0xD800 && w.back() <= 0xDBFF) w.pop_back();
  }
  return w;
}

// One device member with a hand-written operation, on terminal Dev_ID.
void OnDevice(ClassTable<TDevControl>& t, const BindingContext& ctx, const std::string& member, CycleVariant v,
              CheckFn check, Op op) {
  t.Add(member, M::Method, [&ctx, member, v, check, op](TDevControl&, Call& c) {
    std::shared_ptr<CallFrame> f = c.shared_frame();
    const int32_t id = f->Arg("Dev_ID").ToInt32("Dev_ID");
    OnTerminal(ctx, c, id, [f, id, member, v, check, op](DeviceCycle& cycle) {
      const std::string full = "DevControl." + member;
      DeviceCycle::Steps steps{.variant = v, .member = full};
      if (check) steps.check = [f, check] { return check(*f); };
      steps.operation = [f, &cycle, op](Library& lib, int32_t& Result) { op(*f, cycle, lib, Result); };
      f->Return(Variant::I4(cycle.Run(id, steps)));
    });
  });
}

// The upload server's parameter as the library takes it: for RemoteType 2
// the text as it is with the length 18; otherwise the text without leading
// and trailing characters 0 to 32, with its length in ANSI bytes.
std::pair<std::string, int32_t> RemoteParamArg(const CallFrame& f) {
  std::string param = AnsiText(f, "RemoteParam");
  if (IntArg(f, "RemoteType") == 2) return {param, 18};
  auto blank = [](char ch) { return static_cast<unsigned char>(ch) <= 32; };
  size_t b = 0, e = param.size();
  while (b < e && blank(param[b])) ++b;
  while (e > b && blank(param[e - 1])) --e;
  param = param.substr(b, e - b);
  param = std::string(SystemCodePage().CutAnsi(param, CallFrame::kTextBufferSize - 1));
  return {param, static_cast<int32_t>(param.size())};
}

// "yyyymmddhhnnss"
std::string TimeText(double time) { return DeviceTimeText(time).ansi(); }

// A directory row after a setting the terminal took: only the changed
// columns; a row that could not follow is logged by the controller.
void Rewrite(DeviceCycle& cycle, int32_t id, std::vector<std::pair<std::string, SqlValue>> columns) {
  cycle.data().UpdateDeviceColumns(id, columns);
}

}  // namespace

void AddDevControlSettings(ClassTable<TDevControl>& t, const BindingContext& ctx) {
  constexpr CycleVariant S = CycleVariant::kStandard;
  constexpr CycleVariant R = CycleVariant::kRawClose;
  constexpr CycleVariant C = CycleVariant::kCloseAfterCall;

  // ---- Bell times ----
  // RingString becomes the whole 660-byte table only on 0 with RingNum above
  // 0; RingNum is what the library left.
  OnDevice(t, ctx, "ReadDeviceRingTimeParam", S, nullptr, [](CallFrame& f, DeviceCycle&, Library& lib, int32_t& Result) {
    int32_t n = IntArg(f, "RingNum");
    std::vector<uint8_t> table(ring_layout::kTableSize, 0);
    Result = lib.CallWithHandle(TARNVALE_FUNCTION(ReadRingTime), &n, table.data());
    f.Set("RingNum", Variant::I4(n));
    if (Result == rcOK && n > 0) f.Set("RingString", Variant::Bytes(std::move(table)));
  });
  // RingNum 0..33 and the table's empty entries are checked before any
  // connect (12); the table is the first min(660, array) bytes over zeros.
  OnDevice(t, ctx, "SetDeviceRingTimeParam", S,
           [](CallFrame& f) -> int32_t {
             const int64_t n = f.Arg("RingNum").is_empty() ? 0 : f.Arg("RingNum").ToInt64("RingNum");
             if (n < 0 || n > static_cast<int64_t>(ring_layout::kEntries)) return rcBadArgument;
             const Variant& v = f.Arg("RingString");
             std::vector<uint8_t> bytes;
             if (v.type() == VarType::Bytes) bytes = v.bytes();
             else if (v.type() == VarType::Array) {
               try {
                 bytes = v.ChangeType(VarType::Bytes, "RingString").bytes();
               } catch (const std::exception&) {
                 return rcBadArgument;
               }
             } else if (!v.is_empty() && !v.is_null()) {
               return rcBadArgument;
             }
             bytes.resize(ring_layout::kTableSize, 0);
             if (FirstBadRingEntry(bytes) >= 0) return rcBadArgument;
             return rcOK;
           },
           [](CallFrame& f, DeviceCycle&, Library& lib, int32_t& Result) {
             const Variant& v = f.Arg("RingString");
             std::vector<uint8_t> bytes;
             if (v.type() == VarType::Bytes) bytes = v.bytes();
             else if (v.type() == VarType::Array) bytes = v.ChangeType(VarType::Bytes, "RingString").bytes();
             bytes.resize(ring_layout::kTableSize, 0);
             Result = lib.CallWithHandle(TARNVALE_FUNCTION(SetRingTime), IntArg(f, "RingNum"),
                                         static_cast<const uint8_t*>(bytes.data()));
           });

  // ---- The clock as text ----
  // Closes any open connection first. On 0: TimeString, and the terminal's
  // name-list format and serial number in DeviceParam, each only when its
  // own read answered 0; a database error there gives 8.
  t.Add("ReadDeviceDateTimeString", M::Method, [&ctx](TDevControl&, Call& c) {
    std::shared_ptr<CallFrame> f = c.shared_frame();
    const int32_t id = f->Arg("Dev_ID").ToInt32("Dev_ID");
    OnTerminal(ctx, c, id, [f, id](DeviceCycle& cycle) {
      cycle.CloseDeviceConnection();
      DeviceCycle::Steps steps{.variant = CycleVariant::kStandard, .member = "DevControl.ReadDeviceDateTimeString"};
      steps.operation = [f, id, &cycle](Library& lib, int32_t& Result) {
        double time = 0;
        Result = lib.CallWithHandle(TARNVALE_FUNCTION(ReadDeviceTime), &time);
        if (Result != rcOK) return;
        f->Set("TimeString", Variant::Ansi(TimeText(time)));
        try {
          int32_t length = 0;
          std::vector<char> format(CallFrame::kTextBufferSize, '\0');
          if (lib.Call(TARNVALE_FUNCTION(NewReadNameListFormatEx), &length, format.data()) == rcOK)
            cycle.data().SetNameListFormat(id, length, SystemCodePage().ToUtf8(TextOf(format)));
          std::vector<char> serial(22, '\0');
          if (lib.CallWithHandle(TARNVALE_FUNCTION(ReadClockSerialNo), serial.data()) == rcOK)
            cycle.data().SetDeviceSerial(id, SystemCodePage().ToUtf8(TextOf(serial)));
        } catch (const std::exception& e) {
          cycle.data().ErrorLog("ReadDeviceDateTimeString: terminal " + std::to_string(id) +
                                ": DeviceParam not recorded: " + e.what());
          Result = rcException;
        }
      };
      f->Return(Variant::I4(cycle.Run(id, steps)));
    });
  });

  // ---- Versions and models ----
  // Version is 0 before anything; on 0 the generation as a single, and the
  // library's status is the result. Device_id is not used.
  OnDevice(t, ctx, "GetDeviceVersion", S,
           [](CallFrame& f) -> int32_t {
             f.Set("Version", Variant::R4(0));
             return rcOK;
           },
           [](CallFrame& f, DeviceCycle&, Library& lib, int32_t& Result) {
             double generation = 0;
             Result = lib.Call(TARNVALE_FUNCTION(NewGetDeviceType), &generation);
             f.Set("Version", Variant::R4(Result == rcOK ? static_cast<float>(generation) : 0.0f));
           });
  // On 0 Model, Version and CLS; on any other status 12 and the three as sent.
  OnDevice(t, ctx, "GetDevicModel", S, nullptr, [](CallFrame& f, DeviceCycle&, Library& lib, int32_t& Result) {
    int32_t model = 0, cls = 0;
    double version = 0;
    std::vector<char> text(CallFrame::kTextBufferSize, '\0');
    if (lib.Call(TARNVALE_FUNCTION(NewGetClockModel), &model, &version, &cls, text.data()) != rcOK) {
      Result = rcBadArgument;
      return;
    }
    f.Set("Model", Variant::I4(model));
    f.Set("Version", Variant::R8(version));
    f.Set("CLS", Variant::I4(cls));
    Result = rcOK;
  });

  // ---- Card length ----
  // Sets the length through the library's setter; a library without it gets
  // the read of a private copy (the setting stays as it was).
  OnDevice(t, ctx, "SetCardLength", S, nullptr, [](CallFrame& f, DeviceCycle&, Library& lib, int32_t& Result) {
    int32_t length = IntArg(f, "CardLength");
    if (auto st = lib.library().Invoke(TARNVALE_FUNCTION(NewSetDeviceCardLength), length)) {
      Result = *st;
      return;
    }
    Result = lib.Call(TARNVALE_FUNCTION(ReadDeviceCardLength), &length);
  });

  // ---- Speed and address, with the directory following ----
  // Port 1 always; whatever the library answered, the directory's speed
  // becomes NewBaudRate (only that column). Closed after the call.
  OnDevice(t, ctx, "SetDeviceCommBaudRate", C, nullptr, [](CallFrame& f, DeviceCycle& cycle, Library& lib, int32_t& Result) {
    const int32_t rate = IntArg(f, "NewBaudRate");
    Result = lib.Call(TARNVALE_FUNCTION(InsideNewSetCommBaudRate), int32_t{1}, rate);
    Rewrite(cycle, IntArg(f, "Dev_ID"), {{"ComBaudRate", SqlValue(static_cast<long long>(rate))}});
  });
  // AddrType 1: the directory's address becomes LPAddr (16 bytes at most);
  // AddrType 5: its port becomes LPAddr as a number (a text that is none
  // closes the connection, the result staying the library's status); other
  // types leave the directory alone.
  OnDevice(t, ctx, "SetDeviceLanIP", S, nullptr, [](CallFrame& f, DeviceCycle& cycle, Library& lib, int32_t& Result) {
    const int32_t type = IntArg(f, "AddrType");
    const bool null = f.Arg("LPAddr").is_null();
    const std::string addr = AnsiText(f, "LPAddr");
    std::vector<char> buffer = TextBuffer(addr, CallFrame::kTextBufferSize);
    Result = lib.Call(TARNVALE_FUNCTION(InsideNewSetLanIP), type, null ? nullptr : static_cast<const char*>(buffer.data()));
    const int32_t id = IntArg(f, "Dev_ID");
    if (type == 1) {
      const std::string field(SystemCodePage().CutAnsi(addr, conn_layout::kIPAddress.width));
      Rewrite(cycle, id, {{"ipaddress", SqlValue(SystemCodePage().ToUtf8(field))}});
    } else if (type == 5) {
      int32_t port = 0;
      auto [end, ec] = std::from_chars(addr.data(), addr.data() + addr.size(), port);
      if (addr.empty() || ec != std::errc() || end != addr.data() + addr.size())
        throw std::invalid_argument("LPAddr '" + addr + "' is not a port number");
      Rewrite(cycle, id, {{"ipport", SqlValue(static_cast<long long>(port))}});
    }
  });

  // ---- Upload server ----
  OnDevice(t, ctx, "SetRemoteIP", S, nullptr, [](CallFrame& f, DeviceCycle&, Library& lib, int32_t& Result) {
    std::vector<char> ip = TextBuffer(AnsiText(f, "RemoteIP"), CallFrame::kTextBufferSize);
    auto [param, length] = RemoteParamArg(f);
    std::vector<char> pb = TextBuffer(param, CallFrame::kTextBufferSize);
    Result = lib.Call(TARNVALE_FUNCTION(NewSetRemoteIP), static_cast<const char*>(ip.data()), IntArg(f, "RemotePort"),
                      IntArg(f, "RemoteType"), static_cast<const char*>(pb.data()), length);
  });
  OnDevice(t, ctx, "SetRemoteIPEx", S, nullptr, [](CallFrame& f, DeviceCycle&, Library& lib, int32_t& Result) {
    std::vector<char> ip = TextBuffer(AnsiText(f, "RemoteIP"), CallFrame::kTextBufferSize);
    auto [param, length] = RemoteParamArg(f);
    std::vector<char> pb = TextBuffer(param, CallFrame::kTextBufferSize);
    Result = lib.CallWithHandle(TARNVALE_FUNCTION(SetRemoteIPEx), static_cast<const char*>(ip.data()),
                                IntArg(f, "RemotePort"), IntArg(f, "RemoteType"), IntArg(f, "LanType"),
                                IntArg(f, "WirelessType"), static_cast<const char*>(pb.data()), length);
  });

  // ---- Fonts ----
  // The library reads the font file on this machine and sends it to the
  // terminal, so the file a client names follows the rules for clients'
  // files (ClientPaths.h): no link followed, never in the home folder (the
  // token would go to a terminal the client chose). Such a path gives 12
  // before any connect. The library gets the file opened here, through
  // /proc/self/fd; a file that is not there goes as its path, and the
  // library answers.
  {
    std::shared_ptr<ClientPaths> paths = ClientPaths::For(ctx.data.home());
    struct FontFile {
      ClientPaths::Place place;
      std::optional<UniqueFd> fd;
      bool refused = false;
      std::string Path() const { return fd ? ProcPathOf(fd->get()) : place.ProcPath(); }
    };
    auto font_file = [paths](const CallFrame& f) {
      const Variant& v = f.Arg("FileName");
      const std::string name = v.is_empty() || v.is_null() ? std::string() : v.ToUtf8("FileName");
      FontFile file{paths->File(name), std::nullopt, false};
      file.fd = paths->OpenToRead(file.place, &file.refused);
      if (file.Path().size() >= CallFrame::kTextBufferSize) file.refused = true;
      return file;
    };
    OnDevice(
        t, ctx, "DownLoadFontLibrary", S,
        [font_file](CallFrame& f) -> int32_t { return font_file(f).refused ? rcBadArgument : rcOK; },
        [font_file](CallFrame& f, DeviceCycle&, Library& lib, int32_t& Result) {
          const FontFile file = font_file(f);
          if (file.refused) {
            Result = rcBadArgument;
            return;
          }
          Result = lib.Call(TARNVALE_FUNCTION(NewDownLoadFontLibrary), IntArg(f, "FontTpye"), file.Path().c_str(), 0);
        });
  }

  // ---- Key, voice and clock numbers ----
  // The key as ANSI text and its length in bytes.
  OnDevice(t, ctx, "SetEMAPKey", R, nullptr, [](CallFrame& f, DeviceCycle&, Library& lib, int32_t& Result) {
    std::vector<char> key = TextBuffer(AnsiText(f, "EMAPKey"), CallFrame::kTextBufferSize);
    const int32_t length = static_cast<int32_t>(::strnlen(key.data(), key.size()));
    Result = lib.CallWithHandle(TARNVALE_FUNCTION(SetEMAPKey), static_cast<const char*>(key.data()), length);
  });
  // UTF-16 texts, as the client sent them.
  OnDevice(t, ctx, "SetDeviceVoice", R, nullptr, [](CallFrame& f, DeviceCycle&, Library& lib, int32_t& Result) {
    const std::u16string word = WideText(f, "VoiceWord", CallFrame::kTextBufferSize);
    Result = lib.CallWithHandle(TARNVALE_FUNCTION(SetDeviceVoice), IntArg(f, "VoiceNo"),
                                reinterpret_cast<const uint16_t*>(word.c_str()));
  });
  OnDevice(t, ctx, "SetCenProvClockID", R, nullptr, [](CallFrame& f, DeviceCycle&, Library& lib, int32_t& Result) {
    const std::u16string center = WideText(f, "CenterClockID", CallFrame::kTextBufferSize);
    const std::u16string prov = WideText(f, "ProvClockID", CallFrame::kTextBufferSize);
    Result = lib.CallWithHandle(TARNVALE_FUNCTION(SetCenProvClockID), reinterpret_cast<const uint16_t*>(center.c_str()),
                                reinterpret_cast<const uint16_t*>(prov.c_str()));
  });

  // ---- Disconnect ----
  // Connects, connects the same block once more (that status is the
  // result) and closes through the library alone, ConnectionOpen staying
  // set. An exception anywhere gives 8.
  OnDevice(t, ctx, "DisconnectDevice", S, nullptr, [](CallFrame& f, DeviceCycle& cycle, Library& lib, int32_t& Result) {
    try {
      const TConnParamRec block = cycle.data().GetDeviceInfo(IntArg(f, "Dev_ID")).conn;
      Result = lib.Connect(block);
      lib.Close();
    } catch (const std::exception&) {
      Result = rcException;
    }
  });

  // ---- Without a terminal ----
  // Converts Source (ANSI) from SourceCodePage to DescCodePage; Desc := the
  // result up to its NUL (empty when the library refused). No Result.
  t.Add("TransformCodePage", M::Method, [&ctx](TDevControl&, Call& c) {
    std::shared_ptr<CallFrame> f = c.shared_frame();
    OnTerminal(ctx, c, DeviceWorkers::kNoTerminal, [f](DeviceCycle& cycle) {
      std::vector<char> source = TextBuffer(AnsiText(*f, "Source"), CallFrame::kTextBufferSize);
      std::vector<char> desc(CallFrame::kTextBufferSize, '\0');
      cycle.library().Call(TARNVALE_FUNCTION(TransformCodePage), IntArg(*f, "SourceCodePage"),
                           IntArg(*f, "DescCodePage"), static_cast<const char*>(source.data()), desc.data());
      f->Set("Desc", Variant::Ansi(TextOf(desc)));
    });
  });
  // Registers a terminal without contacting it: 0, or -1 when the write
  // was refused; an existing entry of that number is replaced.
  auto on_db = [&ctx](Call& c, std::function<void(CallFrame&)> work) {
    std::shared_ptr<CallFrame> f = c.shared_frame();
    OnDatabase(ctx, c, [f, work] { work(*f); });
  };
  TDataController* data = &ctx.data;
  t.Add("AddLanDevice", M::Method, [on_db, data](TDevControl&, Call& c) {
    on_db(c, [data](CallFrame& f) {
      TDeviceInfoRec rec;
      rec.conn.IPAddress = std::string(SystemCodePage().CutAnsi(AnsiText(f, "IPAddr"), conn_layout::kIPAddress.width));
      rec.conn.IPPort = IntArg(f, "IPPort");
      rec.conn.Dev_ID = IntArg(f, "Dev_ID");
      rec.conn.CommType = ctTCP;
      f.Return(Variant::I4(data->SaveDevice(rec)));
    });
  });
  t.Add("AddComDevice", M::Method, [on_db, data](TDevControl&, Call& c) {
    on_db(c, [data](CallFrame& f) {
      TDeviceInfoRec rec;
      rec.conn.ComPort = IntArg(f, "COM");
      rec.conn.ComBaudrate = IntArg(f, "BaudRate");
      rec.conn.Dev_ID = IntArg(f, "Dev_ID");
      rec.conn.CommType = ctSerial;
      f.Return(Variant::I4(data->SaveDevice(rec)));
    });
  });
  // Runs the network search and empties DevList (the list holds no
  // entries); 0, or 11 when the library lacks the search.
  t.Add("SearchDevice", M::Method, [&ctx](TDevControl&, Call& c) {
    if (TDeviceInfoList* list = ObjectArgument<TDeviceInfoList>(c, "DevList")) list->RemoveAll();
    std::shared_ptr<CallFrame> f = c.shared_frame();
    OnTerminal(ctx, c, DeviceWorkers::kNoTerminal, [f](DeviceCycle& cycle) {
      std::vector<uint8_t> buffer(devinfo_layout::kSearchArraySize, 0);
      auto found = cycle.library().library().Invoke(TARNVALE_FUNCTION(SearchDev), buffer.data(),
                                                    IntArg(*f, "MaxDevId"), IntArg(*f, "MinDevId"), int32_t{0});
      f->Return(Variant::I4(found ? rcOK : kFunctionMissing));
    });
  });
  // The first field of Value's connection parameters becomes 2.
  t.Add("TestDeviceType", M::Method, [](TDevControl&, Call& c) {
    CallFrame& f = c.frame();
    const Variant& v = f.Arg("Value");
    if (v.type() != VarType::Record) return;
    RecordValue rec = v.record();
    for (auto& [name, field] : rec.fields) {
      if (name != "pConnParam" || field.type() != VarType::Record) continue;
      RecordValue conn = field.record();
      for (auto& [n, value] : conn.fields)
        if (n == "Dev_ID") value = Variant::I4(2);
      field = Variant::Record(std::move(conn));
    }
    f.Set("Value", Variant::Record(std::move(rec)));
  });
  // No behaviour: nothing written, no terminal.
  for (const char* member : {"OldGetClockModel", "OldSetClockModel", "SendCmd", "EditDevice"})
    t.Add(member, M::Method, [](TDevControl&, Call&) {});
}

}  // namespace itarnvale
