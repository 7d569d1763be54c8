// The device library's C functions over the one current connection.
//
// Every exported function is one line into Call(), which the function row
// drives: it checks the arguments, encodes the in-values, exchanges one frame
// pair over the current channel and writes the out-values back. Nothing
// escapes as an exception: a failure inside the library is status 8.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <mutex>
#include <set>

#include "DeviceProtocol.h"
#include "DeviceRecord.h"
#include "IniFile.h"
#include "Net.h"
#include "Status.h"
#include "Transport.h"
#include "tarnvale.h"

namespace itarnvale::sdk {

namespace {

// ---------------------------------------------------------------------------
// Settings: section Device of System.ini in the home folder.

std::filesystem::path HomeFolder() {
  if (const char* home = std::getenv("ITARNVALE_HOME"); home != nullptr && *home != '\0')
    return home;
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::current_path() : exe.parent_path();
}

struct Settings {
  std::chrono::milliseconds timeout{1000};
  int tries = 3;
  IniFile ini;

  static Settings Load() {
    Settings s;
    s.ini = IniFile::Load(HomeFolder() / "System.ini");
    int t = s.ini.GetInt("Device", "Timeout", 1000);
    s.timeout = std::chrono::milliseconds(t < 1 ? 1 : t > 600000 ? 600000 : t);
    int r = s.ini.GetInt("Device", "Retries", 3);
    s.tries = r < 1 ? 1 : r > 100 ? 100 : r;
    return s;
  }
  std::string SerialPath(int32_t port) const {
    if (auto p = ini.Get("Device", "SerialPath" + std::to_string(port)); p && !p->empty())
      return *p;
    return "/dev/ttyS" + std::to_string(port - 1);
  }
  std::vector<std::string> SearchAddresses() const {
    return List(ini.Get("Device", "SearchAddress", "255.255.255.255:5010"));
  }
  std::vector<std::string> USBPaths() const { return List(ini.Get("Device", "USBPaths", "")); }

 private:
  static std::vector<std::string> List(const std::string& list) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start <= list.size()) {
      size_t comma = list.find(',', start);
      if (comma == std::string::npos) comma = list.size();
      std::string item = list.substr(start, comma - start);
      while (!item.empty() && item.front() == ' ') item.erase(item.begin());
      while (!item.empty() && item.back() == ' ') item.pop_back();
      if (!item.empty()) out.push_back(item);
      start = comma + 1;
    }
    return out;
  }
};

// ---------------------------------------------------------------------------
// The connection block, decoded at its named offsets.

struct Block {
  std::array<uint8_t, kConnBlockSize> image{};
  int32_t dev_id = 0;
  int32_t com_port = 0;
  int32_t baud = 0;
  std::string ip;
  int32_t ip_port = 0;
  std::string usb_path;
  int32_t comm_type = 0;

  static Block From(const ::TConnParamRec& rec) {
    static_assert(sizeof rec == kConnBlockSize);
    Block b;
    // The C struct is the caller's ABI; its bytes are read through the codec.
    std::memcpy(b.image.data(), &rec, kConnBlockSize);
    ConstBytes img(b.image);
    b.dev_id = DecodeInt32(img, conn_layout::kDevId);
    b.com_port = DecodeInt32(img, conn_layout::kComPort);
    b.baud = DecodeInt32(img, conn_layout::kComBaudrate);
    b.ip = DecodeText(img, conn_layout::kIPAddress);
    b.ip_port = DecodeInt32(img, conn_layout::kIPPort);
    b.usb_path = DecodeText(img, conn_layout::kUSBPath);
    b.comm_type = DecodeInt32(img, conn_layout::kCommType);
    return b;
  }

  // The same terminal over the same channel.
  bool SameTerminal(const Block& o) const {
    if (dev_id != o.dev_id || comm_type != o.comm_type) return false;
    switch (comm_type) {
      case ctSerial: return com_port == o.com_port && baud == o.baud;
      case ctTCP:
      case ctUDP: return ip == o.ip && ip_port == o.ip_port;
      case ctUSB: return usb_path == o.usb_path;
      default: return false;
    }
  }
};

// ---------------------------------------------------------------------------
// The one current connection.

class Session {
 public:
  // Serialises every exported function.
  std::mutex mu;

  int32_t Connect(const ::TConnParamRec& rec, bool reuse) {
    Block b = Block::From(rec);
    if (reuse && current_ && channel_ && current_->SameTerminal(b)) {
      current_->image = b.image;  // the caller's latest bytes
      return status::kOK;
    }
    Drop();
    current_ = b;
    settings_ = Settings::Load();
    int32_t st = status::kConnectFailed;
    std::unique_ptr<Transport> t = Open(b, &st);
    if (!t) return st;
    Frame hello{.sequence = ++sequence_,
                .device = b.dev_id,
                .function = reuse ? fn::kConnectDevice : fn::kConnectNewDevice};
    Frame reply;
    st = Exchange(*t, hello, settings_.timeout, settings_.tries, &reply);
    if (st != status::kOK || reply.status != status::kOK) return status::kConnectFailed;
    channel_ = std::move(t);
    handle_ = next_handle_++;
    if (next_handle_ == 0) next_handle_ = 1;
    return status::kOK;
  }

  void Close() {
    Drop();
    current_.reset();
  }

  int32_t GetBlock(::TConnParamRec* out) const {
    std::array<uint8_t, kConnBlockSize> img{};
    if (current_) img = current_->image;
    std::memcpy(out, img.data(), kConnBlockSize);
    return current_ ? status::kOK : status::kNoHandle;
  }

  uint32_t handle() const { return channel_ ? handle_ : 0; }

  // One request over the current channel.
  int32_t Request(uint16_t function, std::vector<uint8_t> payload, Frame* reply) {
    if (!channel_ || !current_) return status::kNoHandle;
    Frame req{.sequence = ++sequence_, .device = current_->dev_id, .function = function,
              .payload = std::move(payload)};
    int32_t st = Exchange(*channel_, req, settings_.timeout, settings_.tries, reply);
    if (st != status::kOK && channel_->Reliable()) Drop();  // a stream lost its step
    return st;
  }

  // SetDeviceID succeeded: the terminal now answers to `id`.
  void Renumber(int32_t id) {
    if (!current_) return;
    current_->dev_id = id;
    EncodeInt32(current_->image, conn_layout::kDevId, id);
  }

  const Settings& settings() const { return settings_; }
  uint32_t NextSequence() { return ++sequence_; }
  void ReloadSettings() { settings_ = Settings::Load(); }

 private:
  std::unique_ptr<Transport> Open(const Block& b, int32_t* st) {
    switch (b.comm_type) {
      case ctSerial:
        *st = status::kPortOpen;
        if (b.com_port < 1) return nullptr;
        return OpenSerial(settings_.SerialPath(b.com_port), b.baud, st);
      case ctTCP:
      case ctUDP: {
        *st = status::kConnectFailed;
        if (b.ip_port < 1 || b.ip_port > 65535) return nullptr;
        auto addr = ParseAddress(b.ip, b.ip_port);
        if (!addr) return nullptr;
        if (b.comm_type == ctTCP) return OpenTcp(*addr, Clock::now() + settings_.timeout, st);
        return OpenUdp(*addr, st);
      }
      case ctUSB:
        return OpenCharDevice(b.usb_path, st);
      default:
        *st = status::kConnectFailed;
        return nullptr;
    }
  }

  void Drop() {
    channel_.reset();
    handle_ = 0;
  }

  std::optional<Block> current_;        // the block last asked for
  std::unique_ptr<Transport> channel_;  // open only after a successful connect
  uint32_t handle_ = 0;
  uint32_t next_handle_ = 1;
  uint32_t sequence_ = 0;
  Settings settings_;
};

Session& TheSession() {
  static Session s;
  return s;
}

// ---------------------------------------------------------------------------
// One C argument as the exported function received it.
struct Arg {
  int64_t i = 0;            // handle, int32 values
  double d = 0;             // double values
  const void* in = nullptr;  // in texts and blocks
  void* out = nullptr;      // every pointer written to (and in/out int32)
};
Arg Int(int64_t v) { return Arg{.i = v}; }
Arg Dbl(double v) { return Arg{.d = v}; }
Arg In(const void* p) { return Arg{.in = p}; }
Arg Out(void* p) { return Arg{.out = p}; }

int32_t CallLocked(Session& s, const FunctionSpec& f, std::initializer_list<Arg> list) {
  const std::vector<Arg> args(list);
  if (args.size() != ArgCount(f)) return status::kUnknown;
  Values request;
  for (size_t a = 0; a < args.size(); ++a) {
    const ArgSpec& form = f.args[a];
    const Arg& arg = args[a];
    switch (form.kind) {
      case ArgKind::kHandle:
        if (s.handle() == 0 || arg.i != s.handle()) return status::kNoHandle;
        break;
      case ArgKind::kInInt32: request.push_back(Value{.i = arg.i}); break;
      case ArgKind::kInDouble: request.push_back(Value{.d = arg.d}); break;
      case ArgKind::kInText: {
        if (arg.in == nullptr) return status::kBadArgument;
        const char* text = static_cast<const char*>(arg.in);
        size_t n = ::strnlen(text, form.size - 1);
        request.push_back(Value{.bytes = std::vector<uint8_t>(text, text + n)});
        break;
      }
      case ArgKind::kInBlock: {
        if (arg.in == nullptr) return status::kBadArgument;
        const uint8_t* p = static_cast<const uint8_t*>(arg.in);
        request.push_back(Value{.bytes = std::vector<uint8_t>(p, p + form.size)});
        break;
      }
      case ArgKind::kInOutInt32:
        if (arg.out == nullptr) return status::kBadArgument;
        request.push_back(Value{.i = *static_cast<int32_t*>(arg.out)});
        break;
      case ArgKind::kOutInt32:
      case ArgKind::kOutInt64:
      case ArgKind::kOutDouble:
      case ArgKind::kOutText:
      case ArgKind::kOutBlock:
      case ArgKind::kOutEntries:
        if (arg.out == nullptr) return status::kBadArgument;
        break;
      case ArgKind::kNone:
      case ArgKind::kConnBlock:
        return status::kUnknown;
    }
  }
  Frame reply;
  int32_t st = s.Request(f.code, EncodeArgs(f, Direction::kRequest, request), &reply);
  if (st != status::kOK) return st;
  if (reply.status != status::kOK) return reply.status;
  std::optional<Values> out = DecodeArgs(f, Direction::kReply, reply.payload);
  if (!out) return status::kFailed;
  size_t vi = 0;
  for (size_t a = 0; a < args.size(); ++a) {
    const ArgSpec& form = f.args[a];
    if (!SentInReply(form.kind)) continue;
    const Value& v = (*out)[vi++];
    void* p = args[a].out;
    switch (form.kind) {
      case ArgKind::kInOutInt32:
      case ArgKind::kOutInt32: *static_cast<int32_t*>(p) = static_cast<int32_t>(v.i); break;
      case ArgKind::kOutInt64: *static_cast<int64_t*>(p) = v.i; break;
      case ArgKind::kOutDouble: *static_cast<double*>(p) = v.d; break;
      case ArgKind::kOutText: {
        // REQUIRES: the caller's buffer holds form.size bytes; the decoder
        // refused any text above form.size - 1.
        char* text = static_cast<char*>(p);
        if (!v.bytes.empty()) std::memcpy(text, v.bytes.data(), v.bytes.size());
        text[v.bytes.size()] = '\0';
        break;
      }
      case ArgKind::kOutBlock: std::memcpy(p, v.bytes.data(), form.size); break;
      case ArgKind::kOutEntries: {
        auto* dst = static_cast<uint8_t*>(p);
        std::memset(dst, 0, static_cast<size_t>(form.size) * form.count);
        std::memcpy(dst, v.bytes.data(), v.bytes.size());
        break;
      }
      default: break;
    }
  }
  return status::kOK;
}

template <typename Body>
auto Guarded(Body body, decltype(body()) on_exception) -> decltype(body()) {
  try {
    return body();
  } catch (...) {
    return on_exception;
  }
}

int32_t Call(std::string_view name, std::initializer_list<Arg> args) {
  return Guarded(
      [&] {
        Session& s = TheSession();
        std::lock_guard lock(s.mu);
        return CallLocked(s, Row(name), args);
      },
      status::kUnknown);
}

// SearchDev: one UDP request to each search address, replies collected until
// the time-out; distinct entries in arrival order.
int32_t Search(uint8_t* entries, int32_t max_id, int32_t min_id, int32_t flag) {
  const FunctionSpec& f = Row("SearchDev");
  const ArgSpec& form = f.args[0];
  const size_t buffer_size = static_cast<size_t>(form.size) * form.count;
  std::memset(entries, 0, buffer_size);
  Session& s = TheSession();
  std::lock_guard lock(s.mu);
  s.ReloadSettings();
  Frame req{.sequence = s.NextSequence(), .device = 0, .function = f.code};
  req.payload = EncodeArgs(f, Direction::kRequest,
                           {Value{.i = max_id}, Value{.i = min_id}, Value{.i = flag}});
  const std::vector<uint8_t> bytes = EncodeFrame(req);

  UniqueFd v4(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  UniqueFd v6(::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  int on = 1;
  if (v4.valid()) ::setsockopt(v4.get(), SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
  bool sent = false;
  for (const std::string& text : s.settings().SearchAddresses()) {
    auto addr = ParseHostPort(text);
    if (!addr || !DestinationAllowed(*addr)) continue;
    int fd = addr->family() == AF_INET ? v4.get() : v6.get();
    if (fd < 0) continue;
    if (::sendto(fd, bytes.data(), bytes.size(), 0, addr->get(), addr->length) ==
        static_cast<ssize_t>(bytes.size()))
      sent = true;
  }
  if (!sent) return 0;

  std::set<std::vector<uint8_t>> seen;
  int32_t found = 0;
  std::vector<uint8_t> buf(frame_layout::kMaxDatagram + 1);
  const Clock::time_point deadline = Clock::now() + s.settings().timeout;
  while (Clock::now() < deadline && found < static_cast<int32_t>(form.count)) {
    pollfd fds[2] = {{v4.get(), POLLIN, 0}, {v6.get(), POLLIN, 0}};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    int rc = ::poll(fds, 2, static_cast<int>(left.count()) + 1);
    if (rc <= 0) continue;
    for (const pollfd& p : fds) {
      if (p.fd < 0 || !(p.revents & POLLIN)) continue;
      ssize_t n = ::recv(p.fd, buf.data(), buf.size(), 0);
      if (n <= 0) continue;
      Decoded d = DecodeFrame(ConstBytes(buf.data(), static_cast<size_t>(n)));
      if (d.error != FrameError::kNone || !d.frame.reply || d.frame.function != f.code ||
          d.frame.sequence != req.sequence || d.frame.status != status::kOK)
        continue;
      auto values = DecodeArgs(f, Direction::kReply, d.frame.payload);
      if (!values) continue;
      const Value& v = (*values)[0];
      for (uint32_t e = 0; e < v.entries && found < static_cast<int32_t>(form.count); ++e) {
        std::vector<uint8_t> entry(v.bytes.begin() + e * form.size,
                                   v.bytes.begin() + (e + 1) * form.size);
        if (!seen.insert(entry).second) continue;
        std::memcpy(entries + static_cast<size_t>(found) * form.size, entry.data(), form.size);
        ++found;
      }
    }
  }
  return found;
}

// SearchUSBDevice: each path of key USBPaths is opened in turn and asked
// once; a terminal that answers is listed with CommType 3 and that path.
int32_t SearchUsb(uint8_t* entries, int32_t* count) {
  const FunctionSpec& f = Row("SearchUSBDevice");
  const ArgSpec& form = f.args[0];
  std::memset(entries, 0, static_cast<size_t>(form.size) * form.count);
  *count = 0;
  Session& s = TheSession();
  std::lock_guard lock(s.mu);
  s.ReloadSettings();
  for (const std::string& path : s.settings().USBPaths()) {
    if (*count >= static_cast<int32_t>(form.count)) break;
    int32_t st = status::kOK;
    std::unique_ptr<Transport> t = OpenCharDevice(path, &st);
    if (!t) continue;
    Frame req{.sequence = s.NextSequence(), .device = 0, .function = f.code};
    Frame reply;
    if (Exchange(*t, req, s.settings().timeout, 1, &reply) != status::kOK ||
        reply.status != status::kOK)
      continue;
    auto values = DecodeArgs(f, Direction::kReply, reply.payload);
    if (!values || (*values)[0].entries < 1) continue;
    std::vector<uint8_t> entry((*values)[0].bytes.begin(),
                               (*values)[0].bytes.begin() + form.size);
    Bytes conn = Bytes(entry).subspan(devinfo_layout::kConn, conn_layout::kSize);
    EncodeInt32(conn, conn_layout::kCommType, ctUSB);
    EncodeText(conn, conn_layout::kUSBPath, path);
    std::memcpy(entries + static_cast<size_t>(*count) * form.size, entry.data(), form.size);
    ++*count;
  }
  return *count;
}

// GetLineValue: the line is a list of fields separated by ',' or ';', each
// field "key=value"; spaces and tabs around keys and values are ignored, keys
// compare without regard to ASCII case, and the first field with the key
// wins. A field without '=' is skipped. The value (possibly empty) is written
// cut to form.size - 1 bytes and NUL-terminated; a key that is not found
// writes an empty text. Returns 1 when found, 0 when not.
int32_t LineValue(const char* line, const char* key, char* value) {
  const FunctionSpec& f = Row("GetLineValue");
  auto trim = [](std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
  };
  auto same = [](std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
      if (std::tolower(static_cast<unsigned char>(a[i])) !=
          std::tolower(static_cast<unsigned char>(b[i])))
        return false;
    return true;
  };
  const std::string_view text(line, ::strnlen(line, f.args[0].size - 1));
  const std::string_view wanted = trim(std::string_view(key, ::strnlen(key, f.args[1].size - 1)));
  const size_t room = f.args[2].size - 1;
  value[0] = '\0';
  if (wanted.empty()) return 0;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find_first_of(",;", start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view field = text.substr(start, end - start);
    start = end + 1;
    size_t eq = field.find('=');
    if (eq == std::string_view::npos || !same(trim(field.substr(0, eq)), wanted)) continue;
    std::string_view v = trim(field.substr(eq + 1));
    size_t n = std::min(v.size(), room);
    std::memcpy(value, v.data(), n);
    value[n] = '\0';
    return 1;
  }
  return 0;
}

}  // namespace

}  // namespace itarnvale::sdk

// ---------------------------------------------------------------------------
// The exported C functions.

using itarnvale::sdk::Call;
using itarnvale::sdk::Dbl;
using itarnvale::sdk::Guarded;
using itarnvale::sdk::In;
using itarnvale::sdk::Int;
using itarnvale::sdk::Out;
using itarnvale::sdk::TheSession;
namespace status = itarnvale::sdk::status;

extern "C" {

TARNVALE_API int32_t ConnectDevice(TConnParamRec param) {
  return Guarded(
      [&] {
        auto& s = TheSession();
        std::lock_guard lock(s.mu);
        return s.Connect(param, true);
      },
      status::kUnknown);
}

TARNVALE_API int32_t ConnectNewDevice(TConnParamRec param) {
  return Guarded(
      [&] {
        auto& s = TheSession();
        std::lock_guard lock(s.mu);
        return s.Connect(param, false);
      },
      status::kUnknown);
}

TARNVALE_API int32_t GetDeviceCP(TConnParamRec* param) {
  if (param == nullptr) return status::kBadArgument;
  return Guarded(
      [&] {
        auto& s = TheSession();
        std::lock_guard lock(s.mu);
        return s.GetBlock(param);
      },
      status::kUnknown);
}

TARNVALE_API uint32_t GetDevHandle(void) {
  return Guarded(
      [&] {
        auto& s = TheSession();
        std::lock_guard lock(s.mu);
        return s.handle();
      },
      0u);
}

TARNVALE_API int32_t CloseDevice(void) {
  return Guarded(
      [&] {
        auto& s = TheSession();
        std::lock_guard lock(s.mu);
        s.Close();
        return status::kOK;
      },
      status::kOK);
}

TARNVALE_API int32_t ReadDeviceTime(uint32_t handle, double* time) {
  return Call("ReadDeviceTime", {Int(handle), Out(time)});
}

TARNVALE_API int32_t SetDeviceTime(uint32_t handle, double time) {
  return Call("SetDeviceTime", {Int(handle), Dbl(time)});
}

TARNVALE_API int32_t InsideNewReadDeviceSerial(int32_t* size, int64_t* serial) {
  return Call("InsideNewReadDeviceSerial", {Out(size), Out(serial)});
}

TARNVALE_API int32_t SetDeviceID(uint32_t handle, int32_t newID) {
  return Guarded(
      [&] {
        auto& s = TheSession();
        std::lock_guard lock(s.mu);
        int32_t st = CallLocked(s, itarnvale::sdk::Row("SetDeviceID"), {Int(handle), Int(newID)});
        if (st == status::kOK) s.Renumber(newID);
        return st;
      },
      status::kUnknown);
}

TARNVALE_API int32_t NewGetDeviceType(double* generation) {
  return Call("NewGetDeviceType", {Out(generation)});
}

TARNVALE_API int32_t SearchDev(uint8_t* entries, int32_t MaxDev_ID, int32_t MinDev_ID,
                               int32_t flag) {
  if (entries == nullptr) return 0;
  return Guarded([&] { return itarnvale::sdk::Search(entries, MaxDev_ID, MinDev_ID, flag); }, 0);
}

TARNVALE_API int32_t SearchUSBDevice(uint8_t* entries, int32_t* count) {
  if (entries == nullptr || count == nullptr) return 0;
  return Guarded([&] { return itarnvale::sdk::SearchUsb(entries, count); }, 0);
}

TARNVALE_API int32_t NewReadDeviceWorkMode(int32_t* WorkMode) {
  return Call("NewReadDeviceWorkMode", {Out(WorkMode)});
}
TARNVALE_API int32_t NewSetDeviceWorkMode(int32_t WorkMode) {
  return Call("NewSetDeviceWorkMode", {Int(WorkMode)});
}
TARNVALE_API int32_t NewReadCardTimeInterval(int32_t* TheSaveCard, int32_t* BetweenTwoCard) {
  return Call("NewReadCardTimeInterval", {Out(TheSaveCard), Out(BetweenTwoCard)});
}
TARNVALE_API int32_t NewSetCardTimeInterval(int32_t TheSaveCard, int32_t BetweenTwoCard) {
  return Call("NewSetCardTimeInterval", {Int(TheSaveCard), Int(BetweenTwoCard)});
}
TARNVALE_API int32_t NewReadStateLampTime(int32_t* GoodLed, int32_t* ErrorLed) {
  return Call("NewReadStateLampTime", {Out(GoodLed), Out(ErrorLed)});
}
TARNVALE_API int32_t NewSetStateLampTime(int32_t GoodLed, int32_t ErrorLed) {
  return Call("NewSetStateLampTime", {Int(GoodLed), Int(ErrorLed)});
}
TARNVALE_API int32_t NewReadDeviceGroupSetup(char* GroupSetup) {
  return Call("NewReadDeviceGroupSetup", {Out(GroupSetup)});
}
TARNVALE_API int32_t NewSetDeviceGroupSetup(const char* GroupSetup) {
  return Call("NewSetDeviceGroupSetup", {In(GroupSetup)});
}
TARNVALE_API int32_t NewReadDeviceRecordSaveMode(int32_t* RecordSaveMode) {
  return Call("NewReadDeviceRecordSaveMode", {Out(RecordSaveMode)});
}
TARNVALE_API int32_t NewSetDeviceRecordSaveMode(int32_t RecordSaveMode) {
  return Call("NewSetDeviceRecordSaveMode", {Int(RecordSaveMode)});
}
TARNVALE_API int32_t ReadRingTime(uint32_t handle, int32_t* RingNum, uint8_t* table) {
  return Call("ReadRingTime", {Int(handle), Out(RingNum), Out(table)});
}
TARNVALE_API int32_t SetRingTime(uint32_t handle, int32_t RingNum, const uint8_t* table) {
  return Call("SetRingTime", {Int(handle), Int(RingNum), In(table)});
}

TARNVALE_API int32_t NewReadDeviceWorkTime(int32_t* FourthHour, int32_t* EighthHour,
                                           int32_t* TwelfthHour, int32_t* SixteenthHour,
                                           int32_t* TwentiethHour, int32_t* TwentyFourthHour) {
  return Call("NewReadDeviceWorkTime", {Out(FourthHour), Out(EighthHour), Out(TwelfthHour),
                                        Out(SixteenthHour), Out(TwentiethHour),
                                        Out(TwentyFourthHour)});
}
TARNVALE_API int32_t NewSetDeviceWorkTime(int32_t FourthHour, int32_t EighthHour,
                                          int32_t TwelfthHour, int32_t SixteenthHour,
                                          int32_t TwentiethHour, int32_t TwentyFourthHour) {
  return Call("NewSetDeviceWorkTime", {Int(FourthHour), Int(EighthHour), Int(TwelfthHour),
                                       Int(SixteenthHour), Int(TwentiethHour),
                                       Int(TwentyFourthHour)});
}
TARNVALE_API int32_t NewReadInterfaceParam(int32_t* vIN1, int32_t* vIN2, int32_t* vIN3) {
  return Call("NewReadInterfaceParam", {Out(vIN1), Out(vIN2), Out(vIN3)});
}
TARNVALE_API int32_t NewSetInterfaceParam(int32_t vIN1, int32_t vIN2, int32_t vIN3) {
  return Call("NewSetInterfaceParam", {Int(vIN1), Int(vIN2), Int(vIN3)});
}
TARNVALE_API int32_t NewReadDeviceExtraInterMode(int32_t* ExtraInterMode) {
  return Call("NewReadDeviceExtraInterMode", {Out(ExtraInterMode)});
}
TARNVALE_API int32_t NewSetDeviceExtraInterMode(int32_t ExtraInterMode) {
  return Call("NewSetDeviceExtraInterMode", {Int(ExtraInterMode)});
}
TARNVALE_API int32_t NewReadDeviceRingControlMode(int32_t* RingControlMode) {
  return Call("NewReadDeviceRingControlMode", {Out(RingControlMode)});
}
TARNVALE_API int32_t NewSetDeviceRingControlMode(int32_t RingControlMode) {
  return Call("NewSetDeviceRingControlMode", {Int(RingControlMode)});
}
TARNVALE_API int32_t NewReadAttendMachineMode(int32_t* AttendMachineMode) {
  return Call("NewReadAttendMachineMode", {Out(AttendMachineMode)});
}
TARNVALE_API int32_t NewSetAttendMachineMode(int32_t AttendMachineMode) {
  return Call("NewSetAttendMachineMode", {Int(AttendMachineMode)});
}
TARNVALE_API int32_t NewReadDoorMachineMode(int32_t* DoorMachineMode) {
  return Call("NewReadDoorMachineMode", {Out(DoorMachineMode)});
}
TARNVALE_API int32_t NewSetDoorMachineMode(int32_t DoorMachineMode) {
  return Call("NewSetDoorMachineMode", {Int(DoorMachineMode)});
}
TARNVALE_API int32_t NewReadConsumeMachineMode(int32_t* ConsumeMachineMode) {
  return Call("NewReadConsumeMachineMode", {Out(ConsumeMachineMode)});
}
TARNVALE_API int32_t NewSetConsumeMachineMode(int32_t ConsumeMachineMode) {
  return Call("NewSetConsumeMachineMode", {Int(ConsumeMachineMode)});
}
TARNVALE_API int32_t ReadClockApplicationMode(uint32_t handle, int32_t* AppMode) {
  return Call("ReadClockApplicationMode", {Int(handle), Out(AppMode)});
}
TARNVALE_API int32_t SetClockApplicationMode(uint32_t handle, int32_t AppMode) {
  return Call("SetClockApplicationMode", {Int(handle), Int(AppMode)});
}


TARNVALE_API int32_t NewReadRecordSaveFormat(int32_t* RecordLen, char* RecordFmt) {
  return Call("NewReadRecordSaveFormat", {Out(RecordLen), Out(RecordFmt)});
}
TARNVALE_API int32_t NewReadRecordReturnFormat(int32_t* RecordLen, char* RecordFmt) {
  return Call("NewReadRecordReturnFormat", {Out(RecordLen), Out(RecordFmt)});
}
TARNVALE_API int32_t ReadDeviceRecordTotal(uint32_t handle, int32_t* RecordMax,
                                           int32_t* RecordSave) {
  return Call("ReadDeviceRecordTotal", {Int(handle), Out(RecordMax), Out(RecordSave)});
}
TARNVALE_API int32_t NewSetRecordSaveFormat(const char* RecordFmt, int32_t length) {
  return Call("NewSetRecordSaveFormat", {In(RecordFmt), Int(length)});
}
TARNVALE_API int32_t NewSetRecordReturnFormat(int32_t RecordLen, const char* RecordFmt) {
  return Call("NewSetRecordReturnFormat", {Int(RecordLen), In(RecordFmt)});
}
TARNVALE_API int32_t NewBatchReadRecord(const char* RecordFmt, int32_t* count, uint8_t* batch,
                                        int32_t isFirst) {
  return Call("NewBatchReadRecord", {In(RecordFmt), Out(count), Out(batch), Int(isFirst)});
}
TARNVALE_API int32_t NewReadRecordNotDel(const char* RecordFmt, int32_t StratNo, int32_t* count,
                                         uint8_t* batch) {
  return Call("NewReadRecordNotDel", {In(RecordFmt), Int(StratNo), Out(count), Out(batch)});
}
TARNVALE_API int32_t NewBatchReadDelRecord(const char* RecordFmt, int32_t Control,
                                           int32_t* count, uint8_t* batch) {
  return Call("NewBatchReadDelRecord", {In(RecordFmt), Int(Control), Out(count), Out(batch)});
}
TARNVALE_API int32_t NewClearAllReadCard(void) { return Call("NewClearAllReadCard", {}); }
TARNVALE_API int32_t NewDelRecord(int32_t count) { return Call("NewDelRecord", {Int(count)}); }
TARNVALE_API int32_t NewReadRecordStorageFormatEx(int32_t* RecordLen, char* RecordFmt) {
  return Call("NewReadRecordStorageFormatEx", {Out(RecordLen), Out(RecordFmt)});
}
TARNVALE_API int32_t NewReadRecordReturnFormatEx(int32_t* RecordLen, char* RecordFmt) {
  return Call("NewReadRecordReturnFormatEx", {Out(RecordLen), Out(RecordFmt)});
}
TARNVALE_API int32_t NewSetRecordStorageFormatEx(const char* RecordFmt) {
  return Call("NewSetRecordStorageFormatEx", {In(RecordFmt)});
}
TARNVALE_API int32_t NewSetRecordReturnFormatEx(const char* RecordFmt) {
  return Call("NewSetRecordReturnFormatEx", {In(RecordFmt)});
}
TARNVALE_API int32_t DeleteRecrodBeforeDate(uint32_t handle, int32_t iYear, int32_t iMonth,
                                            int32_t iDay, int32_t* DeleteCount) {
  return Call("DeleteRecrodBeforeDate",
              {Int(handle), Int(iYear), Int(iMonth), Int(iDay), Out(DeleteCount)});
}
TARNVALE_API int32_t GetLineValue(const char* StrLine, const char* StrKey, char* Value) {
  if (StrLine == nullptr || StrKey == nullptr || Value == nullptr) return 0;
  return Guarded([&] { return itarnvale::sdk::LineValue(StrLine, StrKey, Value); }, 0);
}

}  // extern "C"
