// The device library's C functions over the calling thread's current
// connection.
//
// Every exported function is one line into Call(), which the function row
// drives: it checks the arguments, encodes the in-values, exchanges one frame
// pair over the current channel and writes the out-values back. Nothing
// escapes as an exception: a failure inside the library is status 8.
//
// Threads: each thread has a Session of its own (thread_local), so calls on
// different threads share no connection and take no lock; they run at once.
// The only state shared between threads is the handle counter, an atomic.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <map>
#include <set>

#include "AIDRecords.h"
#include "CodePages.h"
#include "DeviceProtocol.h"
#include "DeviceRecord.h"
#include "IniFile.h"
#include "Net.h"
#include "Status.h"
#include "StickFiles.h"
#include "Transport.h"
#include "UploadService.h"
#include "tarnvale.h"

namespace itarnvale::sdk {

// The header's sizes are the protocol's.
static_assert(TARNVALE_FLASH_MEMORY_KIND == kFlashMemoryKind);
static_assert(TARNVALE_FLASH_SECTOR_SIZE == kFlashSectorSize);
static_assert(TARNVALE_FLASH_BLOCK_SIZE == kFlashBlockSize);
static_assert(TARNVALE_PHOTO_CHUNK_SIZE == kPhotoChunkSize);

namespace {

// ---------------------------------------------------------------------------
// Settings: section Device of System.ini in the home folder.

std::filesystem::path HomeFolder() {
  // The variable wins only when set and non-empty; an empty value falls through to the
  // executable's folder, just as if it were unset.
  if (const char* home = std::getenv("ITARNVALE_HOME"); home != nullptr && *home != '\0')
    return home;
  std::error_code ec;
  // The link to the running program is read with an error code rather than throwing, so a system
  // without /proc falls back to the current working directory.
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::current_path() : exe.parent_path();
}

// Loaded afresh from System.ini by each full Connect and each search, so edits to the file apply
// without restarting the program. The loaded IniFile is kept so that serial paths, search
// addresses and USB paths can be read from it when they are needed.
struct Settings {
  // These defaults equal the GetInt fallbacks in Load, so a missing file or key gives the same
  // values as a Settings that was never loaded.
  std::chrono::milliseconds timeout{1000};
  int tries = 3;
  IniFile ini;

  static Settings Load() {
    Settings s;
    s.ini = IniFile::Load(HomeFolder() / "System.ini");
    int t = s.ini.GetInt("Device", "Timeout", 1000);
    // Clamped to 1 ms .. 600000 ms. Timeout=0 gives 1 ms, Timeout=900000 gives 600000 ms (ten
    // minutes), and 2500 stays 2500.
    s.timeout = std::chrono::milliseconds(t < 1 ? 1 : t > 600000 ? 600000 : t);
    int r = s.ini.GetInt("Device", "Retries", 3);
    // Clamped to 1 .. 100 tries, so Retries=0 or a negative value still makes one attempt, and
    // Retries=250 gives 100.
    s.tries = r < 1 ? 1 : r > 100 ? 100 : r;
    return s;
  }
  // Ports count from 1. Without a key SerialPath2, port 2 maps to /dev/ttyS1, and a key that
  // exists but is empty falls back the same way. Open passes only ports of 1 or more.
  std::string SerialPath(int32_t port) const {
    if (auto p = ini.Get("Device", "SerialPath" + std::to_string(port)); p && !p->empty())
      return *p;
    return "/dev/ttyS" + std::to_string(port - 1);
  }
  // The key holds a comma-separated list of host:port texts. Without it, one IPv4 broadcast to
  // port 5010 is used.
  std::vector<std::string> SearchAddresses() const {
    return List(ini.Get("Device", "SearchAddress", "255.255.255.255:5010"));
  }
  // The character devices SearchUSBDevice asks, in order: the paths of key
  // USBPaths, then every character device in folder USBFolder whose name
  // begins with USBPrefix (CDC-ACM terminals appear as /dev/ttyACM<n>),
  // sorted by name, each path once.
  std::vector<std::string> USBPaths() const {
    std::vector<std::string> paths = List(ini.Get("Device", "USBPaths", ""));
    const std::string folder = ini.Get("Device", "USBFolder", "/dev");
    const std::string prefix = ini.Get("Device", "USBPrefix", "ttyACM");
    // An empty USBFolder turns the folder scan off, leaving only the paths listed in USBPaths.
    if (folder.empty()) return paths;
    std::vector<std::string> found;
    std::error_code ec;
    // A missing or unreadable folder ends the scan without an error, and so does an error while
    // stepping through it. The paths gathered so far are kept.
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      // rfind at position 0 is a starts-with test, so an empty USBPrefix matches every name in the
      // folder.
      if (name.rfind(prefix, 0) != 0) continue;
      std::error_code type_ec;
      if (std::filesystem::is_character_file(it->path(), type_ec))  // follows links
        found.push_back(it->path().string());
    }
    // Directory order is unspecified, so the scanned paths are sorted to make the asking order
    // repeatable from call to call.
    std::sort(found.begin(), found.end());
    // Listed paths keep their places at the front, and a scanned path that is already listed is
    // not added again. For example, USBPaths "/dev/ttyACM1" with ttyACM0 and ttyACM1 found gives
    // ttyACM1, then ttyACM0.
    for (auto& p : found)
      if (std::find(paths.begin(), paths.end(), p) == paths.end()) paths.push_back(std::move(p));
    return paths;
  }

 private:
  // Splits on commas and trims spaces only, not tabs, and drops empty items. So " a, ,b," gives
  // {"a","b"}, and an empty text gives an empty list.
  static std::vector<std::string> List(const std::string& list) {
    std::vector<std::string> out;
    size_t start = 0;
    // The <= lets the text after the last comma be read as an item. When no comma is left, comma
    // becomes size and start becomes size + 1, which ends the loop.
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
  // The caller's bytes exactly as passed. GetDeviceCP hands these back, so fields that are not
  // decoded below survive a round trip unchanged.
  std::array<uint8_t, kConnBlockSize> image{};
  int32_t dev_id = 0;
  int32_t com_port = 0;
  int32_t baud = 0;
  std::string ip;
  int32_t ip_port = 0;
  std::string usb_path;
  int32_t comm_type = 0;

  // Takes the C struct only as bytes. The copy is decoded at the conn_layout offsets, and the
  // struct's own members are never read by name.
  static Block From(const ::TConnParamRec& rec) {
    // Guards the memcpy below: the ABI struct and the protocol's block must be the same size, or
    // the build stops.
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
    // The device id and the channel kind must both match before the channel's own fields are
    // compared.
    if (dev_id != o.dev_id || comm_type != o.comm_type) return false;
    switch (comm_type) {
      // A serial terminal counts as the same only at the same port and the same baud rate, so a
      // baud change forces a full reconnect.
      case ctSerial: return com_port == o.com_port && baud == o.baud;
      case ctTCP:
      // Addresses are compared as texts, so two spellings of one host count as two different
      // terminals.
      case ctUDP: return ip == o.ip && ip_port == o.ip_port;
      case ctUSB: return usb_path == o.usb_path;
      // An unknown channel kind never matches, so ConnectDevice with such a block always takes the
      // full connect path, where Open refuses the kind.
      default: return false;
    }
  }
};

// ---------------------------------------------------------------------------
// Handles: unique across the process, so that a handle one thread got is
// never the current handle of another thread (it answers 6 there). Never 0;
// after 2^32 - 1 connects the numbering wraps and skips 0.

std::atomic<uint32_t> g_last_handle{0};

// fetch_add returns the old value, so the first handle is 1. The counter orders no other memory,
// so relaxed order is used; only the uniqueness of the numbers matters.
uint32_t NewHandle() {
  uint32_t h = g_last_handle.fetch_add(1, std::memory_order_relaxed) + 1;
  while (h == 0) h = g_last_handle.fetch_add(1, std::memory_order_relaxed) + 1;
  return h;
}

// ---------------------------------------------------------------------------
// One thread's current connection.
//
// A Session is used only by the thread that owns it (ThisThread()), so it
// needs no lock; the progress callback of UpgradeProgram runs on the same
// thread and may use it between the upgrade's pieces. The destructor, run
// when the thread ends, closes the channel.

class Session {
 public:
  Session() = default;
  // A Session owns its channel and the kept buffers that callers hold pointers into, so it is
  // neither copied nor assigned.
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  // Closing at destruction ends a thread's connection together with the thread. It also closes the
  // channel of the short-lived Session in CheckType when that Session leaves scope.
  ~Session() { Close(); }

  // With reuse (ConnectDevice), a block that names the terminal already reached over an open
  // channel costs no traffic: only the stored image is refreshed. Otherwise the old channel is
  // dropped, the block is recorded, the settings are reloaded, a transport is opened and a hello
  // frame is exchanged. The channel and a fresh handle are kept only when the terminal answers OK.
  int32_t Connect(const ::TConnParamRec& rec, bool reuse) {
    Block b = Block::From(rec);
    if (reuse && current_ && channel_ && current_->SameTerminal(b)) {
      // The terminal is the same, but bytes that SameTerminal ignores may differ, and GetDeviceCP
      // must return these latest bytes.
      current_->image = b.image;  // the caller's latest bytes
      return status::kOK;
    }
    // The old channel goes first, so a connect that fails leaves the thread with no open channel
    // and handle 0.
    Drop();
    // Recorded before the transport is opened, so after a failed connect GetDeviceCP still reports
    // the block that was asked for.
    current_ = b;
    settings_ = Settings::Load();
    // Open writes its own failure code here before it returns null. This preset is what a failed
    // hello would report in any case.
    int32_t st = status::kConnectFailed;
    std::unique_ptr<Transport> t = Open(b, &st);
    if (!t) return st;
    // The function code of the hello tells a reusing connect from a new one. ConnectNewDevice
    // always sends kConnectNewDevice, even to the terminal it is already connected to.
    Frame hello{.sequence = ++sequence_,
                .device = b.dev_id,
                .function = reuse ? fn::kConnectDevice : fn::kConnectNewDevice};
    Frame reply;
    st = Exchange(*t, hello, settings_.timeout, settings_.tries, &reply);
    // A failed exchange and a refused hello both report kConnectFailed. In both cases t is
    // destroyed on return, which closes the transport it opened.
    if (st != status::kOK || reply.status != status::kOK) return status::kConnectFailed;
    // The transport becomes the channel only at this point, so handle() stays 0 until the hello
    // has succeeded.
    channel_ = std::move(t);
    // Every full connect takes a new handle, so a handle from before a reconnect no longer
    // matches, even when the terminal is the same.
    handle_ = NewHandle();
    return status::kOK;
  }

  // Unlike Drop, Close also forgets the block, so GetDeviceCP afterwards answers kNoHandle with
  // zeroed bytes.
  void Close() {
    Drop();
    current_.reset();
  }

  // The current connection is open and reaches the terminal of `rec`.
  bool ConnectedTo(const ::TConnParamRec& rec) const {
    // The caller's block is decoded on every call. A stored block without an open channel never
    // counts as connected.
    return current_ && channel_ && current_->SameTerminal(Block::From(rec));
  }

  // The caller's struct is always fully written: with the stored image when there is a block,
  // otherwise with zeros. out must not be null; GetDeviceCP checks this before calling.
  int32_t GetBlock(::TConnParamRec* out) const {
    std::array<uint8_t, kConnBlockSize> img{};
    if (current_) img = current_->image;
    std::memcpy(out, img.data(), kConnBlockSize);
    // A block kept after its channel was dropped still gives kOK here, even though handle() is
    // then 0.
    return current_ ? status::kOK : status::kNoHandle;
  }

  // Returns 0 whenever no channel is open, and CallOn reads 0 as "not connected".
  uint32_t handle() const { return channel_ ? handle_ : 0; }

  // One request over the current channel.
  int32_t Request(uint16_t function, std::vector<uint8_t> payload, Frame* reply) {
    // Both a channel and a block must be present. With either one missing, nothing is sent.
    if (!channel_ || !current_) return status::kNoHandle;
    // Each request takes the next sequence number, and its device field carries the current id,
    // which Renumber may have changed.
    Frame req{.sequence = ++sequence_, .device = current_->dev_id, .function = function,
              .payload = std::move(payload)};
    // The timeout and the number of tries come from the settings loaded by the last full connect.
    int32_t st = Exchange(*channel_, req, settings_.timeout, settings_.tries, reply);
    // After a failure on a reliable transport the channel is dropped, so handle() turns 0 and
    // later calls answer kNoHandle until the next connect. A transport that is not reliable keeps
    // its channel for the next request.
    if (st != status::kOK && channel_->Reliable()) Drop();  // a stream lost its step
    return st;
  }

  // SetDeviceID succeeded: the terminal now answers to `id`.
  void Renumber(int32_t id) {
    // Without a block there is nothing to update. Otherwise the new id goes into both the id used
    // in later frames and the stored image. GetDeviceCP then reports the new id, and a later
    // ConnectDevice with the old id counts as a different terminal.
    if (!current_) return;
    current_->dev_id = id;
    EncodeInt32(current_->image, conn_layout::kDevId, id);
  }

  const Settings& settings() const { return settings_; }
  // Where a reference argument's bytes live until the same function and
  // argument are served again on this thread, or the thread ends (the
  // caller holds a pointer into it).
  std::vector<uint8_t>& Kept(std::string_view function, size_t arg) {
    // operator[] creates an empty buffer on first use. std::map keeps each element in place while
    // others are added, so one key's buffer stays valid while other keys are served.
    return kept_[{std::string(function), arg}];
  }
  // Used by the searches, which send frames outside Request but still number them from this
  // thread's sequence.
  uint32_t NextSequence() { return ++sequence_; }
  // The searches call this because they bypass Connect, the only other place the settings are
  // loaded.
  void ReloadSettings() { settings_ = Settings::Load(); }

 private:
  // Opens the transport that the block's kind names. A failure status is written to *st before any
  // early return: kPortOpen for a serial port below 1, and kConnectFailed for a bad IP port, a bad
  // address or an unknown kind. The opener functions also receive st and may write their own
  // status.
  std::unique_ptr<Transport> Open(const Block& b, int32_t* st) {
    switch (b.comm_type) {
      case ctSerial:
        *st = status::kPortOpen;
        if (b.com_port < 1) return nullptr;
        return OpenSerial(settings_.SerialPath(b.com_port), b.baud, st);
      case ctTCP:
      case ctUDP: {
        *st = status::kConnectFailed;
        // Ports outside 1..65535 are refused before the address is parsed, so 0 and 70000 both
        // give kConnectFailed.
        if (b.ip_port < 1 || b.ip_port > 65535) return nullptr;
        auto addr = ParseAddress(b.ip, b.ip_port);
        if (!addr) return nullptr;
        // Only TCP is opened with a deadline, one timeout from now. OpenUdp takes no deadline.
        if (b.comm_type == ctTCP) return OpenTcp(*addr, Clock::now() + settings_.timeout, st);
        return OpenUdp(*addr, st);
      }
      case ctUSB:
        // The path is passed on exactly as decoded from the block, and the status comes from the
        // opener.
        return OpenCharDevice(b.usb_path, st);
      default:
        *st = status::kConnectFailed;
        return nullptr;
    }
  }

  // Closes the channel and clears the handle but keeps the block. GetDeviceCP still reports that
  // block, while ConnectedTo turns false.
  void Drop() {
    channel_.reset();
    handle_ = 0;
  }

  // Set by every full Connect, even one that fails, and cleared only by Close.
  std::optional<Block> current_;        // the block last asked for
  std::unique_ptr<Transport> channel_;  // open only after a successful connect
  // Meaningful only while channel_ is open; handle() hides it otherwise.
  uint32_t handle_ = 0;
  // Shared by the connection frames and the searches' frames. It wraps as an unsigned number after
  // 2^32 - 1.
  uint32_t sequence_ = 0;
  // Holds the constructor defaults until the first Connect or search loads the file.
  Settings settings_;
  // Keyed by function name and argument index. Two reference outputs of one function never share a
  // buffer, and neither does the same argument index of two different functions.
  std::map<std::pair<std::string, size_t>, std::vector<uint8_t>> kept_;
};

// The calling thread's session, made on its first use in that thread and
// destroyed (its channel closed) when the thread ends.
Session& ThisThread() {
  // Constructed on the thread's first library call and destroyed when the thread exits. No other
  // thread reaches this object, so nothing locks it.
  thread_local Session s;
  return s;
}

// ---------------------------------------------------------------------------
// One C argument as the exported function received it.
struct Arg {
  // 64 bits hold every int32, every uint32 handle and every int64 value unchanged.
  int64_t i = 0;            // handle, int32 values
  double d = 0;             // double values
  // Read-only pointers: in texts, wide texts, blocks and byte runs.
  const void* in = nullptr;  // in texts and blocks
  // Writable pointers. An in/out int32 or text is read from here before the request and written
  // back after the reply.
  void* out = nullptr;      // every pointer written to (and in/out int32)
};
// Widening a uint32 handle to int64 keeps it positive. 4294967295 stays 4294967295, so it compares
// equal to the same handle() value in CallOn.
Arg Int(int64_t v) { return Arg{.i = v}; }
Arg Dbl(double v) { return Arg{.d = v}; }
Arg In(const void* p) { return Arg{.in = p}; }
Arg Out(void* p) { return Arg{.out = p}; }

// Reads a NUL-terminated text of at most `max` bytes.
std::vector<uint8_t> TextBytes(const void* p, size_t max) {
  const char* text = static_cast<const char*>(p);
  // strnlen stops at max, so an unterminated text yields exactly max bytes and nothing after them
  // is read. The NUL itself is never included.
  return std::vector<uint8_t>(text, text + ::strnlen(text, max));
}

// Reads a NUL-terminated UTF-16 text of at most `max` units as little-endian
// byte pairs.
std::vector<uint8_t> WideTextBytes(const void* p, size_t max) {
  const auto* text = static_cast<const uint16_t*>(p);
  std::vector<uint8_t> out;
  // Stops at the first zero unit or after max units, whichever comes first, and the terminating
  // zero is not copied.
  for (size_t n = 0; n < max && text[n] != 0; ++n) {
    // Low byte first, so the unit 0x4E2D becomes the bytes 0x2D, 0x4E.
    out.push_back(static_cast<uint8_t>(text[n]));
    out.push_back(static_cast<uint8_t>(text[n] >> 8));
  }
  return out;
}

// The identifier records of a reply into the caller's `count` records: the
// values in place, the texts NUL-terminated in `kept` (the calling thread's
// bytes for this function), each starting at an even offset, which the
// records' pointers point into. The decoder checked the records already.
void WriteAIDRecords(std::vector<uint8_t>& kept, const Value& v, uint32_t count, ::TAIDDataRec* out) {
  // The decoder runs again here to split the reply into its records. If it fails, the throw
  // reaches Guarded in Call, which turns it into the row's fallback return.
  const std::optional<std::vector<AIDWireRecord>> recs = DecodeAIDRecords(v.bytes, count);
  if (!recs) throw std::logic_error("identifier records the decoder let through");
  // Clearing drops the texts of the previous reply, so the pointers handed out by the previous
  // call on this thread are no longer valid.
  kept.clear();
  // Offsets are recorded instead of pointers because kept may reallocate while it grows. Pointers
  // are taken only after the last insert.
  std::vector<std::pair<size_t, size_t>> at;  // offsets of each record's two texts
  for (const AIDWireRecord& r : *recs) {
    const size_t first = kept.size();
    kept.insert(kept.end(), r.text1.begin(), r.text1.end());
    // Two zero bytes end each text as a UTF-16 NUL. With even text lengths, a record with 6- and
    // 4-byte texts puts Text1 at 0, Text2 at 8 and the next record at 14.
    kept.insert(kept.end(), 2, 0);
    const size_t second = kept.size();
    kept.insert(kept.end(), r.text2.begin(), r.text2.end());
    kept.insert(kept.end(), 2, 0);
    at.emplace_back(first, second);
  }
  // The vector's storage is aligned for any type, and every offset is even.
  for (uint32_t i = 0; i < count; ++i) {
    // The four values of each record are copied in order.
    for (size_t k = 0; k < 4; ++k) out[i].Value[k] = (*recs)[i].value[k];
    // Points into kept, and stays valid until the same function runs again on this thread or the
    // thread ends.
    out[i].Text1 = reinterpret_cast<const uint16_t*>(kept.data() + at[i].first);
    out[i].Text2 = reinterpret_cast<const uint16_t*>(kept.data() + at[i].second);
  }
}

// Drives one row. Each argument is checked and its in-value gathered in row order, then the
// request is encoded and exchanged over s. The reply is decoded and written to the out-pointers in
// the same order. Argument errors are found before any traffic, and out-pointers are written only
// after the whole reply has decoded.
int32_t CallOn(Session& s, const FunctionSpec& f, std::initializer_list<Arg> list) {
  // Copied into a vector so that a byte-run argument can look up its length argument by index.
  const std::vector<Arg> args(list);
  // A wrapper that passes the wrong number of arguments for its row sends nothing.
  if (args.size() != ArgCount(f)) return status::kUnknown;
  Values request;
  for (size_t a = 0; a < args.size(); ++a) {
    const ArgSpec& form = f.args[a];
    const Arg& arg = args[a];
    switch (form.kind) {
      case ArgKind::kHandle:
        // Compared as 64-bit numbers. With no open channel, every handle, 0 included, gives
        // kNoHandle. The handle itself is never sent to the terminal.
        if (s.handle() == 0 || arg.i != s.handle()) return status::kNoHandle;
        break;
      case ArgKind::kInInt32:
      // Int64 in-values ride in the same field as int32 ones, and the row's kind decides how each
      // is encoded.
      case ArgKind::kInInt64: request.push_back(Value{.i = arg.i}); break;
      case ArgKind::kInDouble: request.push_back(Value{.d = arg.d}); break;
      case ArgKind::kInText:
        if (arg.in == nullptr) return status::kBadArgument;
        // A whole text has no room to be cut: one without a NUL within its
        // size is refused (and nothing past the size is read).
        if (form.whole && ::strnlen(static_cast<const char*>(arg.in), form.size) >= form.size)
          return status::kBadArgument;
        // A text not marked whole is cut to size - 1 bytes. With a size of 32, a 40-byte text
        // sends only its first 31 bytes.
        request.push_back(Value{.bytes = TextBytes(arg.in, form.size - 1)});
        break;
      case ArgKind::kInWideText:
        if (arg.in == nullptr) return status::kBadArgument;
        // Wide texts are cut to size - 1 units, which is at most 2 * (size - 1) bytes.
        request.push_back(Value{.bytes = WideTextBytes(arg.in, form.size - 1)});
        break;
      case ArgKind::kInBlock: {
        if (arg.in == nullptr) return status::kBadArgument;
        const uint8_t* p = static_cast<const uint8_t*>(arg.in);
        // Exactly form.size bytes are read from the caller, whatever they contain.
        request.push_back(Value{.bytes = std::vector<uint8_t>(p, p + form.size)});
        break;
      }
      case ArgKind::kInBytes: {
        // TableIsWellFormed: the length is an int32 argument of this row.
        const int64_t n = args[form.length_arg].i;
        // With a size of 1024, n = 2000 or n = -1 is refused, and n = 0 sends an empty run. A null
        // pointer is refused even when n is 0.
        if (arg.in == nullptr || n < 0 || n > form.size) return status::kBadArgument;
        const uint8_t* p = static_cast<const uint8_t*>(arg.in);
        request.push_back(Value{.bytes = std::vector<uint8_t>(p, p + n)});
        break;
      }
      case ArgKind::kInOutInt32:
        if (arg.out == nullptr) return status::kBadArgument;
        // The caller's current value is sent, and the reply's value overwrites it later.
        request.push_back(Value{.i = *static_cast<int32_t*>(arg.out)});
        break;
      case ArgKind::kInOutText:
        if (arg.out == nullptr) return status::kBadArgument;
        // The caller's buffer is read as the request text. After the reply it is zero-filled and
        // overwritten with the reply's text.
        request.push_back(Value{.bytes = TextBytes(arg.out, form.size - 1)});
        break;
      case ArgKind::kOutInt32:
      case ArgKind::kOutInt64:
      case ArgKind::kOutInt8:
      case ArgKind::kOutDouble:
      case ArgKind::kOutText:
      case ArgKind::kOutBlock:
      case ArgKind::kOutEntries:
      case ArgKind::kOutRef:
      case ArgKind::kOutAIDRecords:
        // Checked before any traffic, so a null output pointer fails without the terminal acting
        // on the request.
        if (arg.out == nullptr) return status::kBadArgument;
        break;
      case ArgKind::kCallback:
        break;  // may be null: the caller withdraws a callback
      case ArgKind::kNone:
      case ArgKind::kConnBlock:
        // Kinds that no wrapper row may use; a row holding one is refused rather than sent.
        return status::kUnknown;
    }
  }
  // Rows the library answers itself and has no behaviour for yet.
  if (f.route == Route::kLocal) return status::kNotSupported;
  // The argument checks above also run for local rows, so an argument error is reported ahead of
  // kNotSupported.
  Frame reply;
  // Request adds the sequence number and the device id. A transport failure comes back as its own
  // status, and no out-value is written.
  int32_t st = s.Request(f.code, EncodeArgs(f, Direction::kRequest, request), &reply);
  if (st != status::kOK) return st;
  // The terminal's own status is passed through unchanged, and the outputs stay as they were.
  if (reply.status != status::kOK) return reply.status;
  std::optional<Values> out = DecodeArgs(f, Direction::kReply, reply.payload);
  // A reply that does not decode as the row describes gives kFailed, again before any output is
  // written.
  if (!out) return status::kFailed;
  // The decoded values hold only the reply kinds, so vi advances only for those arguments, which
  // keeps both lists in step.
  size_t vi = 0;
  for (size_t a = 0; a < args.size(); ++a) {
    const ArgSpec& form = f.args[a];
    if (!SentInReply(form.kind)) continue;
    const Value& v = (*out)[vi++];
    void* p = args[a].out;
    switch (form.kind) {
      case ArgKind::kInOutInt32:
      // The decoded value is cut to 32 bits.
      case ArgKind::kOutInt32: *static_cast<int32_t*>(p) = static_cast<int32_t>(v.i); break;
      case ArgKind::kOutInt64: *static_cast<int64_t*>(p) = v.i; break;
      // Only the low 8 bits are kept, so 0x1FF becomes 0xFF.
      case ArgKind::kOutInt8: *static_cast<uint8_t*>(p) = static_cast<uint8_t>(v.i); break;
      case ArgKind::kOutDouble: *static_cast<double*>(p) = v.d; break;
      case ArgKind::kOutText:
      case ArgKind::kInOutText: {
        // REQUIRES: the caller's buffer holds form.size bytes; the decoder
        // refused any text above form.size - 1. The field is zero-padded.
        char* text = static_cast<char*>(p);
        std::memset(text, 0, form.size);
        // An empty text leaves the whole field as zeros.
        if (!v.bytes.empty()) std::memcpy(text, v.bytes.data(), v.bytes.size());
        break;
      }
      case ArgKind::kOutRef: {
        std::vector<uint8_t>& kept = s.Kept(f.name, a);
        // Zero-padded to the buffer size the row names, so a caller that
        // reads up to size - 1 bytes after the pointer stays inside.
        kept = v.bytes;
        // The buffer gets at least size bytes and always one zero past the data. A 10-byte value
        // with a size of 256 gives 256 bytes; a 300-byte value gives 301.
        kept.resize(std::max<size_t>(v.bytes.size() + 1, form.size), 0);
        *static_cast<uint8_t**>(p) = kept.data();
        break;
      }
      // Copies form.size bytes, so the caller's buffer must hold that many.
      case ArgKind::kOutBlock: std::memcpy(p, v.bytes.data(), form.size); break;
      case ArgKind::kOutEntries: {
        auto* dst = static_cast<uint8_t*>(p);
        // The whole count * size area is cleared first, so entries the reply did not fill read as
        // zeros.
        std::memset(dst, 0, static_cast<size_t>(form.size) * form.count);
        std::memcpy(dst, v.bytes.data(), v.bytes.size());
        break;
      }
      // The record count comes from the row, and the text storage from this argument's kept
      // buffer.
      case ArgKind::kOutAIDRecords: WriteAIDRecords(s.Kept(f.name, a), v, form.count, static_cast<::TAIDDataRec*>(p)); break;
      default: break;
    }
  }
  // Reached only after every reply value has been written.
  return status::kOK;
}

// Runs body and returns its result. Any exception, of whatever type, becomes on_exception, so no
// exception crosses the C boundary. The fallback has the same type as the body's result.
template <typename Body>
auto Guarded(Body body, decltype(body()) on_exception) -> decltype(body()) {
  try {
    return body();
  } catch (...) {
    return on_exception;
  }
}

// The C function's return value: the status, or for a true/false row 1 on
// status 0 and 0 otherwise (a failure inside the library included).
int32_t Call(std::string_view name, std::initializer_list<Arg> args) {
  // Looked up outside the guard only to choose the fallback and the flag form. CallOn gets its row
  // from Row inside the guard, so anything that lookup throws also ends in the fallback.
  const FunctionSpec* row = FindFunction(name);
  // A flag row returns 1 or 0 instead of a status.
  const bool flag = row != nullptr && row->returns == Returns::kFlag;
  return Guarded(
      [&] {
        int32_t st = CallOn(ThisThread(), Row(name), args);
        // Any status other than kOK reads as 0, including kNoHandle and a transport failure.
        if (flag) return st == status::kOK ? 1 : 0;
        return st;
      },
      flag ? 0 : status::kUnknown);
}

// SearchDev: one UDP request to each search address, replies collected until
// the time-out; distinct entries in arrival order. The sockets are the call's
// own and the session is the calling thread's, so searches on several threads
// run at once, each receiving only the replies to its own request.
int32_t Search(uint8_t* entries, int32_t max_id, int32_t min_id, int32_t flag) {
  const FunctionSpec& f = Row("SearchDev");
  const ArgSpec& form = f.args[0];
  // Every slot is cleared first. The caller's buffer must therefore hold count entries of size
  // bytes each, and unused slots read as zeros.
  const size_t buffer_size = static_cast<size_t>(form.size) * form.count;
  std::memset(entries, 0, buffer_size);
  Session& s = ThisThread();
  // A search bypasses Connect, so it loads the settings itself.
  s.ReloadSettings();
  // The request goes to device 0, with a sequence number from this thread; a reply must carry the
  // same number to count.
  Frame req{.sequence = s.NextSequence(), .device = 0, .function = f.code};
  req.payload = EncodeArgs(f, Direction::kRequest,
                           {Value{.i = max_id}, Value{.i = min_id}, Value{.i = flag}});
  // Encoded once, then sent unchanged to each address.
  const std::vector<uint8_t> bytes = EncodeFrame(req);

  // The call opens its own non-blocking sockets. Either one may fail to open and then holds -1,
  // and addresses of that family are skipped.
  UniqueFd v4(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  UniqueFd v6(::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  int on = 1;
  // Broadcast permission is set on the IPv4 socket only, since IPv6 has no broadcast.
  if (v4.valid()) ::setsockopt(v4.get(), SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
  bool sent = false;
  for (const std::string& text : s.settings().SearchAddresses()) {
    auto addr = ParseHostPort(text);
    // Entries that cannot be parsed are skipped, not reported.
    if (!addr) continue;
    // Loopback-only: a search meant for the LAN goes to this host instead,
    // same port, where a simulator listens for searches.
    if (!DestinationAllowed(*addr)) addr = ParseAddress("127.0.0.1", addr->port());
    // The result of the loopback parse is checked as well.
    if (!addr) continue;
    // Picks the socket for the address's family. A socket holding -1 makes the loop skip the
    // address.
    int fd = addr->family() == AF_INET ? v4.get() : v6.get();
    if (fd < 0) continue;
    // Only a complete send counts. A short or failed send leaves sent as it was.
    if (::sendto(fd, bytes.data(), bytes.size(), 0, addr->get(), addr->length) ==
        static_cast<ssize_t>(bytes.size()))
      sent = true;
  }
  // With nothing sent there is nothing to wait for, so the call returns at once instead of waiting
  // out the timeout.
  if (!sent) return 0;

  // Entries are compared as whole byte strings, so a terminal that answers on both sockets, or to
  // two addresses, is listed once.
  std::set<std::vector<uint8_t>> seen;
  int32_t found = 0;
  // One byte larger than the biggest datagram, so an oversize datagram arrives longer than the
  // limit instead of being cut to exactly the limit.
  std::vector<uint8_t> buf(frame_layout::kMaxDatagram + 1);
  const Clock::time_point deadline = Clock::now() + s.settings().timeout;
  // Stops at the deadline or when every slot is filled, whichever comes first.
  while (Clock::now() < deadline && found < static_cast<int32_t>(form.count)) {
    // poll ignores entries whose descriptor is negative, so a socket that failed to open takes no
    // part.
    pollfd fds[2] = {{v4.get(), POLLIN, 0}, {v6.get(), POLLIN, 0}};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // The cast truncates, so 0.4 ms left becomes 0. The + 1 makes that a 1 ms wait instead of a
    // zero-time poll that would spin.
    int rc = ::poll(fds, 2, static_cast<int>(left.count()) + 1);
    // A timeout or an interrupted poll goes back to the deadline check.
    if (rc <= 0) continue;
    for (const pollfd& p : fds) {
      if (p.fd < 0 || !(p.revents & POLLIN)) continue;
      ssize_t n = ::recv(p.fd, buf.data(), buf.size(), 0);
      // An empty or failed receive is skipped, and the socket stays in the next poll.
      if (n <= 0) continue;
      Decoded d = DecodeFrame(ConstBytes(buf.data(), static_cast<size_t>(n)));
      // Only an OK reply to this function with this sequence number counts. Stray datagrams,
      // replies to other searches and error replies are dropped.
      if (d.error != FrameError::kNone || !d.frame.reply || d.frame.function != f.code ||
          d.frame.sequence != req.sequence || d.frame.status != status::kOK)
        continue;
      auto values = DecodeArgs(f, Direction::kReply, d.frame.payload);
      if (!values) continue;
      const Value& v = (*values)[0];
      // A reply may carry several entries of size bytes each. Taking stops once the caller's slots
      // are full.
      for (uint32_t e = 0; e < v.entries && found < static_cast<int32_t>(form.count); ++e) {
        std::vector<uint8_t> entry(v.bytes.begin() + e * form.size,
                                   v.bytes.begin() + (e + 1) * form.size);
        // insert reports false for an entry already seen, and that entry is skipped.
        if (!seen.insert(entry).second) continue;
        // Slots fill in arrival order, starting from 0.
        std::memcpy(entries + static_cast<size_t>(found) * form.size, entry.data(), form.size);
        ++found;
      }
    }
  }
  return found;
}

// SearchUSBDevice: each character device of Settings::USBPaths is opened in
// turn and asked once; a terminal that answers is listed with CommType 3 and
// that path. Each call opens its own descriptors and uses the calling
// thread's session only.
int32_t SearchUsb(uint8_t* entries, int32_t* count) {
  const FunctionSpec& f = Row("SearchUSBDevice");
  const ArgSpec& form = f.args[0];
  // All slots are cleared and the count is zeroed before the first device is asked, so a call that
  // finds nothing still leaves defined output.
  std::memset(entries, 0, static_cast<size_t>(form.size) * form.count);
  *count = 0;
  Session& s = ThisThread();
  // Bypasses Connect, so the settings, including the USB paths, are loaded here.
  s.ReloadSettings();
  for (const std::string& path : s.settings().USBPaths()) {
    // Stops asking once the caller's slots are full.
    if (*count >= static_cast<int32_t>(form.count)) break;
    int32_t st = status::kOK;
    // A path that cannot be opened is skipped silently.
    std::unique_ptr<Transport> t = OpenCharDevice(path, &st);
    if (!t) continue;
    Frame req{.sequence = s.NextSequence(), .device = 0, .function = f.code};
    Frame reply;
    // Only one try is made, so a path that does not answer costs one timeout rather than the
    // configured retry count.
    if (Exchange(*t, req, s.settings().timeout, 1, &reply) != status::kOK ||
        reply.status != status::kOK)
      continue;
    auto values = DecodeArgs(f, Direction::kReply, reply.payload);
    // A reply without entries does not list the device.
    if (!values || (*values)[0].entries < 1) continue;
    // Only the first entry of the reply is used.
    std::vector<uint8_t> entry((*values)[0].bytes.begin(),
                               (*values)[0].bytes.begin() + form.size);
    // A view of the connection block inside the entry, at its device-info offset. The two writes
    // below change the entry itself.
    Bytes conn = Bytes(entry).subspan(devinfo_layout::kConn, conn_layout::kSize);
    // The terminal's own block is overwritten so that the listed block names the USB kind and the
    // path the terminal was found on.
    EncodeInt32(conn, conn_layout::kCommType, ctUSB);
    EncodeText(conn, conn_layout::kUSBPath, path);
    std::memcpy(entries + static_cast<size_t>(*count) * form.size, entry.data(), form.size);
    ++*count;
  }
  // *count and the return value are always the same number.
  return *count;
}

// UpgradeProgram's file: read whole before any traffic. A path that names
// nothing gives 23; a file that cannot be read, is empty, larger than
// kMaxFirmware or does not start with the firmware mark gives 15.
constexpr std::string_view kFirmwareMark = "TARNVALE-FW ";
// 64 MiB. This also keeps the image size within int32 for Upgrade's offsets.
constexpr uintmax_t kMaxFirmware = 64u * 1024 * 1024;

int32_t ReadFirmware(const char* path, std::vector<uint8_t>* image) {
  // The caller's path is read up to kTextBufferSize - 1 bytes and no further.
  const std::filesystem::path file(std::string(path, ::strnlen(path, kTextBufferSize - 1)));
  std::error_code ec;
  // An error while checking also reads as not existing, which gives kNoFile.
  if (!std::filesystem::exists(file, ec)) return status::kNoFile;
  const uintmax_t size = std::filesystem::file_size(file, ec);
  // A size error, an empty file and anything above 64 MiB give kBadUpgradeFile without the file
  // being opened.
  if (ec || size == 0 || size > kMaxFirmware) return status::kBadUpgradeFile;
  std::ifstream in(file, std::ios::binary);
  // The buffer is sized first so a single read fills it; a short read fails the call.
  image->resize(static_cast<size_t>(size));
  if (!in.read(reinterpret_cast<char*>(image->data()), static_cast<std::streamsize>(size)))
    return status::kBadUpgradeFile;
  // A file whose first 12 bytes are "TARNVALE-FW " passes this check. A shorter file, or one that
  // starts otherwise, does not.
  if (image->size() < kFirmwareMark.size() ||
      !std::equal(kFirmwareMark.begin(), kFirmwareMark.end(), image->begin()))
    return status::kBadUpgradeFile;
  return status::kOK;
}

// UpgradeProgram: connects as ConnectDevice does, then sends UpgradeBegin
// (size, check), the image in UpgradeData pieces and UpgradeEnd, all over the
// calling thread's connection. After each piece the progress callback runs on
// this thread with nothing held, so it may call library functions; those
// calls use this same session between the pieces. When the thread's current
// connection has changed on its return (a connect to another terminal, a
// ConnectNewDevice, CloseDevice, or a failed call that dropped the stream)
// the upgrade ends with 6. A callback answering 0 ends it with 13 after an
// UpgradeEnd that tells the terminal to drop the image.
int32_t Upgrade(const ::TConnParamRec& rec, const char* path, TUpgradeProgress progress) {
  // Checked before the file is read, since the path is dereferenced there.
  if (path == nullptr) return status::kBadArgument;
  std::vector<uint8_t> image;
  // The whole file is checked before any connect, so a bad file leaves the thread's connection
  // untouched.
  if (int32_t st = ReadFirmware(path, &image); st != status::kOK) return st;
  Session& s = ThisThread();
  // Reuses the connection as ConnectDevice does: an open channel to the same terminal is kept,
  // otherwise it is replaced.
  if (int32_t st = s.Connect(rec, true); st != status::kOK) return st;
  // Remembered so that a change of connection made inside the callback can be detected.
  const uint32_t handle = s.handle();
  // Fits in int32, because the file is at most 64 MiB.
  const auto total = static_cast<int32_t>(image.size());
  int32_t st =
      CallOn(s, Row("UpgradeBegin"), {Int(total), Int(static_cast<int32_t>(FrameCheck(image)))});
  // The loop stops at the first failed piece, so nothing after it is sent.
  for (int32_t done = 0; st == status::kOK && done < total;) {
    // Every piece is a full kUpgradeChunkSize run except the last. With a chunk of 4 and a 10-byte
    // image, the pieces are 4, 4 and 2.
    const int32_t n = std::min<int32_t>(kUpgradeChunkSize, total - done);
    // Sends the offset, the length and a pointer into the image.
    st = CallOn(s, Row("UpgradeData"), {Int(done), Int(n), In(image.data() + done)});
    if (st != status::kOK) break;
    done += n;
    // Without a callback, the pieces are sent back to back.
    if (progress == nullptr) continue;
    const bool go_on = progress(total, done) != 0;
    // Checked before the callback's answer is used. A changed connection ends the upgrade with
    // kNoHandle even when the callback asked to go on, and no UpgradeEnd is sent over the new
    // connection.
    if (s.handle() != handle) return status::kNoHandle;
    if (!go_on) {
      // Its status is ignored, since the result is kNotFinished either way.
      CallOn(s, Row("UpgradeEnd"), {Int(0)});
      return status::kNotFinished;
    }
  }
  // A failed Begin or a failed piece is returned without an UpgradeEnd.
  if (st != status::kOK) return st;
  // UpgradeEnd(1) follows the last piece, and its status is the upgrade's result.
  return CallOn(s, Row("UpgradeEnd"), {Int(1)});
}

// CheckDeviceType asks the terminal the block names, whatever the calling
// thread is connected to: over the current connection when that reaches the
// same terminal, otherwise over a connection of its own, opened for the
// question and closed after it, so the thread's current connection stays as
// it was. A terminal that cannot be reached gives the connect status,
// and the entry is not written.
int32_t CheckType(const ::TConnParamRec& rec, uint8_t* entry) {
  // Checked before any connect is tried.
  if (entry == nullptr) return status::kBadArgument;
  const FunctionSpec& f = Row("CheckDeviceType");
  Session& mine = ThisThread();
  // When the thread's connection already reaches that terminal, no new channel is opened.
  if (mine.ConnectedTo(rec)) return CallOn(mine, f, {In(&rec), Out(entry)});
  // A Session of its own on the stack. Its channel closes when it leaves scope, and its connect
  // takes a new handle from the shared counter.
  Session own;
  // The connect failure is returned as is, and the entry is not written.
  if (int32_t st = own.Connect(rec, true); st != status::kOK) return st;
  // The row takes the block and the entry, with no handle.
  return CallOn(own, f, {In(&rec), Out(entry)});
}

// NewDownLoadFontLibrary's file: read whole before any traffic, as the
// firmware file is. A path that names nothing gives 23; a file that cannot
// be read, is empty or is above kMaxFontFile gives 15.
constexpr uintmax_t kMaxFontFile = 16u * 1024 * 1024;

// Makes the same checks as ReadFirmware, without the leading mark, and with a 16 MiB limit.
int32_t ReadFontFile(const char* path, std::vector<uint8_t>* bytes) {
  const std::filesystem::path file(std::string(path, ::strnlen(path, kTextBufferSize - 1)));
  std::error_code ec;
  if (!std::filesystem::exists(file, ec)) return status::kNoFile;
  const uintmax_t size = std::filesystem::file_size(file, ec);
  if (ec || size == 0 || size > kMaxFontFile) return status::kBadUpgradeFile;
  std::ifstream in(file, std::ios::binary);
  bytes->resize(static_cast<size_t>(size));
  if (!in.read(reinterpret_cast<char*>(bytes->data()), static_cast<std::streamsize>(size)))
    return status::kBadUpgradeFile;
  return status::kOK;
}

// NewDownLoadFontLibrary: the file goes to the terminal of the calling
// thread's current connection as FontBegin (type, size, check, Reserved),
// FontData pieces of kFontChunkSize bytes in order, and FontEnd(1). The
// first status other than 0 ends it (a refused piece: FontEnd(0) first, so
// the terminal drops what it received).
int32_t DownloadFont(int32_t type, const char* path, int32_t reserved) {
  if (path == nullptr) return status::kBadArgument;
  std::vector<uint8_t> font;
  // The file is read before the connection is checked, so a missing file gives kNoFile even when
  // no connection is open.
  if (int32_t st = ReadFontFile(path, &font); st != status::kOK) return st;
  Session& s = ThisThread();
  // With no connection open, nothing is sent.
  if (s.handle() == 0) return status::kNoHandle;
  const auto total = static_cast<int32_t>(font.size());
  int32_t st = CallOn(s, Row("FontBegin"),
                      {Int(type), Int(total), Int(static_cast<int32_t>(FrameCheck(font))),
                       Int(reserved)});
  // When FontBegin is refused, no FontEnd follows.
  if (st != status::kOK) return st;
  for (int32_t done = 0; done < total;) {
    // Pieces are full kFontChunkSize runs except the last, as in Upgrade.
    const int32_t n = std::min<int32_t>(kFontChunkSize, total - done);
    st = CallOn(s, Row("FontData"), {Int(done), Int(n), In(font.data() + done)});
    if (st != status::kOK) {
      // A failed piece gets FontEnd(0) only while the channel is still open. After a stream
      // failure has dropped the channel, there is nowhere to send it.
      if (s.handle() != 0) CallOn(s, Row("FontEnd"), {Int(0)});
      return st;
    }
    done += n;
  }
  // The status of FontEnd(1) is the download's result.
  return CallOn(s, Row("FontEnd"), {Int(1)});
}

// TransformCodePage: Source (up to its NUL, at most 1023 bytes) from one
// code page to another (CodePageName). A code page not in the list, or a
// Source that is not valid text in its code page, gives 12 and leaves Desc
// alone. Otherwise Desc (1024 bytes) receives the text, zero-padded; a
// character the target cannot hold becomes '?', and a text longer than 1023
// bytes ends before the first character that does not fit.
int32_t TransformText(int32_t from, int32_t to, const char* source, char* desc) {
  const FunctionSpec& f = Row("TransformCodePage");
  // Checked before the code pages are looked up.
  if (source == nullptr || desc == nullptr) return status::kBadArgument;
  const std::string_view from_name = CodePageName(from), to_name = CodePageName(to);
  // An empty name marks a code page that is not in the list.
  if (from_name.empty() || to_name.empty()) return status::kBadArgument;
  // Source is cut to the row's size - 1 bytes; with a 1024-byte row, that is at most 1023.
  const std::string_view text(source, ::strnlen(source, f.args[2].size - 1));
  std::string out;
  // The output limit is size - 1 bytes, which keeps one byte for the terminating zero.
  const ConvertResult r = ConvertText(from_name, to_name, text, f.args[3].size - 1, &out);
  // A cut text still succeeds. Every other result gives kBadArgument, and Desc stays untouched.
  if (r != ConvertResult::kDone && r != ConvertResult::kCut) return status::kBadArgument;
  // Zero-filled to the full row size before the converted text is copied in.
  std::memset(desc, 0, f.args[3].size);
  std::memcpy(desc, out.data(), out.size());
  return status::kOK;
}

// GetLineValue: the line is a list of fields separated by ',' or ';', each
// field "key=value"; spaces and tabs around keys and values are ignored, keys
// compare without regard to ASCII case, and the first field with the key
// wins. A field without '=' is skipped. The value (possibly empty) is written
// cut to form.size - 1 bytes and NUL-terminated; a key that is not found
// writes an empty text. Returns 1 when found, 0 when not.
int32_t LineValue(const char* line, const char* key, char* value) {
  const FunctionSpec& f = Row("GetLineValue");
  // Trims spaces and tabs only.
  auto trim = [](std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
  };
  // Compares ASCII letters without regard to case. Each char goes to tolower as an unsigned char,
  // because a negative value there is undefined.
  auto same = [](std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
      if (std::tolower(static_cast<unsigned char>(a[i])) !=
          std::tolower(static_cast<unsigned char>(b[i])))
        return false;
    return true;
  };
  // The line and the key are read only up to their row sizes.
  const std::string_view text(line, ::strnlen(line, f.args[0].size - 1));
  const std::string_view wanted = trim(std::string_view(key, ::strnlen(key, f.args[1].size - 1)));
  // Room for the value, not counting its terminating zero.
  const size_t room = f.args[2].size - 1;
  // Emptied first, so a key that is not found leaves an empty text.
  value[0] = '\0';
  // An empty or all-blank key matches nothing, and the line is not scanned.
  if (wanted.empty()) return 0;
  size_t start = 0;
  // Line "Name = Ann ; id=7" with key "ID" gives "7" and returns 1. The <= also reads the field
  // after the last separator.
  while (start <= text.size()) {
    size_t end = text.find_first_of(",;", start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view field = text.substr(start, end - start);
    start = end + 1;
    size_t eq = field.find('=');
    // A field without '=' or with another key is passed over. The first match wins because the
    // function returns at once.
    if (eq == std::string_view::npos || !same(trim(field.substr(0, eq)), wanted)) continue;
    std::string_view v = trim(field.substr(eq + 1));
    // The value is cut to room bytes: with room 3, "abcdef" gives "abc".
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
using itarnvale::sdk::ThisThread;
namespace status = itarnvale::sdk::status;
namespace stick = itarnvale::sdk::stick;

extern "C" {

// With reuse, a block for the terminal already connected on this thread sends nothing and keeps
// the current handle.
TARNVALE_API int32_t ConnectDevice(TConnParamRec param) {
  return Guarded([&] { return ThisThread().Connect(param, true); }, status::kUnknown);
}

// Never reuses: even the terminal already connected is dropped and connected again, and gets a new
// handle.
TARNVALE_API int32_t ConnectNewDevice(TConnParamRec param) {
  return Guarded([&] { return ThisThread().Connect(param, false); }, status::kUnknown);
}

TARNVALE_API int32_t GetDeviceCP(TConnParamRec* param) {
  // A null pointer is refused outside the guard. Otherwise the call returns the stored block, or
  // zeros with kNoHandle.
  if (param == nullptr) return status::kBadArgument;
  return Guarded([&] { return ThisThread().GetBlock(param); }, status::kUnknown);
}

TARNVALE_API uint32_t GetDevHandle(void) {
  // Returns 0 when this thread has no open channel. Handles of other threads never appear here.
  return Guarded([&] { return ThisThread().handle(); }, 0u);
}

TARNVALE_API int32_t CloseDevice(void) {
  // Always reports kOK, even when nothing was open.
  return Guarded(
      [&] {
        ThisThread().Close();
        return status::kOK;
      },
      status::kOK);
}

// Answered by the library alone: every thread has its own current connection
// (ThisThread()), and calls on different threads run at once.
TARNVALE_API int32_t ConnectionPerThread(void) { return 1; }

TARNVALE_API int32_t ReadDeviceTime(uint32_t handle, double* time) {
  // For rows that take a handle, it must equal this thread's GetDevHandle(); otherwise the call
  // returns kNoHandle and nothing is sent.
  return Call("ReadDeviceTime", {Int(handle), Out(time)});
}

TARNVALE_API int32_t SetDeviceTime(uint32_t handle, double time) {
  return Call("SetDeviceTime", {Int(handle), Dbl(time)});
}

TARNVALE_API int32_t InsideNewReadDeviceSerial(int32_t* size, int64_t* serial) {
  // Rows without a handle still run over this thread's current channel. With none open, the
  // request answers kNoHandle.
  return Call("InsideNewReadDeviceSerial", {Out(size), Out(serial)});
}

// Goes through CallOn directly so it can act on success; exceptions still become kUnknown.
TARNVALE_API int32_t SetDeviceID(uint32_t handle, int32_t newID) {
  return Guarded(
      [&] {
        auto& s = ThisThread();
        int32_t st = CallOn(s, itarnvale::sdk::Row("SetDeviceID"), {Int(handle), Int(newID)});
        // Runs only after the terminal has accepted the new id, so later frames and the stored
        // block follow it.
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
  // A null buffer means nothing is searched and zero devices are found.
  if (entries == nullptr) return 0;
  // An error inside the search counts as zero found.
  return Guarded([&] { return itarnvale::sdk::Search(entries, MaxDev_ID, MinDev_ID, flag); }, 0);
}

TARNVALE_API int32_t SearchUSBDevice(uint8_t* entries, int32_t* count) {
  // Both pointers must be present; otherwise zero devices are found.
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
  // Text outputs are zero-filled to the row's text size before the reply is copied in, so the
  // buffer must hold that size.
  return Call("NewReadDeviceGroupSetup", {Out(GroupSetup)});
}
TARNVALE_API int32_t NewSetDeviceGroupSetup(const char* GroupSetup) {
  // In texts are sent up to their NUL, cut at the row's size - 1 unless the row marks them whole.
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
// An empty argument list, so the row must take no arguments.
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
  // Null inputs give 0, meaning not found, and Value is not touched.
  if (StrLine == nullptr || StrKey == nullptr || Value == nullptr) return 0;
  return Guarded([&] { return itarnvale::sdk::LineValue(StrLine, StrKey, Value); }, 0);
}
TARNVALE_API int32_t NewSetManagerCard(int32_t CardListNumber, int32_t Control,
                                       const char* ManagerCard, const char* PWD) {
  return Call("NewSetManagerCard", {Int(CardListNumber), Int(Control), In(ManagerCard), In(PWD)});
}
TARNVALE_API int32_t NewReadManagerCard(int32_t Seq, int32_t* Control, char* ManageCard) {
  return Call("NewReadManagerCard", {Int(Seq), Out(Control), Out(ManageCard)});
}
TARNVALE_API int32_t NewReadDeviceScheduling(int32_t* SchedulingFlag, char* Scheduling) {
  return Call("NewReadDeviceScheduling", {Out(SchedulingFlag), Out(Scheduling)});
}
TARNVALE_API int32_t NewSetDeviceScheduling(const char* Scheduling) {
  return Call("NewSetDeviceScheduling", {In(Scheduling)});
}
TARNVALE_API int32_t NewReadAllDeviceWorkMode(int32_t* WordMode, int32_t* RecordSave,
                                              int32_t* ExtraInter, int32_t* RingControl,
                                              int32_t* AttendMachine, int32_t* DoorMachine,
                                              int32_t* ConsumeMachine, int32_t* OperateControl) {
  return Call("NewReadAllDeviceWorkMode", {Out(WordMode), Out(RecordSave), Out(ExtraInter),
                                           Out(RingControl), Out(AttendMachine), Out(DoorMachine),
                                           Out(ConsumeMachine), Out(OperateControl)});
}
TARNVALE_API int32_t NewSetAllDeviceWorkMode(int32_t WordMode, int32_t RecordSave,
                                             int32_t ExtraInter, int32_t RingControl,
                                             int32_t AttendMachine, int32_t DoorMachine,
                                             int32_t ConsumeMachine, int32_t OperateControl) {
  return Call("NewSetAllDeviceWorkMode", {Int(WordMode), Int(RecordSave), Int(ExtraInter),
                                          Int(RingControl), Int(AttendMachine), Int(DoorMachine),
                                          Int(ConsumeMachine), Int(OperateControl)});
}
TARNVALE_API int32_t NewInitDeviceSetting(int32_t Setting) {
  return Call("NewInitDeviceSetting", {Int(Setting)});
}
TARNVALE_API int32_t NewControlDevice(int32_t ControlWord) {
  return Call("NewControlDevice", {Int(ControlWord)});
}
TARNVALE_API int32_t ReadDeviceCardLength(int32_t* CardLength) {
  return Call("ReadDeviceCardLength", {Out(CardLength)});
}
TARNVALE_API int32_t NewSetDeviceCardLength(int32_t CardLength) {
  return Call("NewSetDeviceCardLength", {Int(CardLength)});
}
TARNVALE_API int32_t NewFixedUserParam(int32_t Param) {
  return Call("NewFixedUserParam", {Int(Param)});
}
TARNVALE_API int32_t ReadClockSerialNo(uint32_t handle, char* SerialNo) {
  return Call("ReadClockSerialNo", {Int(handle), Out(SerialNo)});
}
TARNVALE_API int32_t NewReadWordBmp(const char* word, char** PointGrid) {
  // The char** output receives a pointer into this thread's kept bytes, valid until the next
  // NewReadWordBmp on this thread. It belongs to the library and is not freed by the caller.
  return Call("NewReadWordBmp", {In(word), Out(PointGrid)});
}
TARNVALE_API int32_t NewWriteWordBmp(const char* word, const char* PointGrid) {
  return Call("NewWriteWordBmp", {In(word), In(PointGrid)});
}
TARNVALE_API int32_t NewReadWordParam(int32_t* WordlibraryType, int32_t* StartAddr,
                                      int32_t* EndAddr) {
  return Call("NewReadWordParam", {Out(WordlibraryType), Out(StartAddr), Out(EndAddr)});
}
TARNVALE_API int32_t NewWriteWordParam(int32_t WordType, int32_t StartAddr) {
  return Call("NewWriteWordParam", {Int(WordType), Int(StartAddr)});
}
TARNVALE_API int32_t NewWriteWordPage(int32_t PageAddr, int32_t SectAct, const char* WriteData) {
  return Call("NewWriteWordPage", {Int(PageAddr), Int(SectAct), In(WriteData)});
}
TARNVALE_API int32_t NewDownLoadFontLibrary(int32_t FontType, const char* FileName,
                                            int32_t Reserved) {
  // The file is read and sent over the current connection, as DownloadFont describes.
  return Guarded([&] { return itarnvale::sdk::DownloadFont(FontType, FileName, Reserved); },
                 status::kUnknown);
}
TARNVALE_API int32_t NewGetClockModel(int32_t* Model, double* Version, int32_t* CLS,
                                      char* VersionText) {
  return Call("NewGetClockModel", {Out(Model), Out(Version), Out(CLS), Out(VersionText)});
}
TARNVALE_API int32_t InsideNewReadCommBaudRate(int32_t PortIndex, int32_t* BaudRate) {
  return Call("InsideNewReadCommBaudRate", {Int(PortIndex), Out(BaudRate)});
}
TARNVALE_API int32_t InsideNewSetCommBaudRate(int32_t PortIndex, int32_t BaudRate) {
  return Call("InsideNewSetCommBaudRate", {Int(PortIndex), Int(BaudRate)});
}
TARNVALE_API int32_t InsideNewSetLanIP(int32_t AddrType, const char* LPAddr) {
  return Call("InsideNewSetLanIP", {Int(AddrType), In(LPAddr)});
}
TARNVALE_API int32_t InsideNewReadLanIP(char* IPAddr, char* SubAddr, char* SubMask,
                                        int32_t* TCPPort, int32_t* UDPPort, int32_t* AutoIP,
                                        char* MacAddr) {
  return Call("InsideNewReadLanIP", {Out(IPAddr), Out(SubAddr), Out(SubMask), Out(TCPPort),
                                     Out(UDPPort), Out(AutoIP), Out(MacAddr)});
}
TARNVALE_API int32_t InsideNewSetDeviceTypeString(const char* DeviceTypeString) {
  return Call("InsideNewSetDeviceTypeString", {In(DeviceTypeString)});
}
TARNVALE_API int32_t NewReadDeviceCustomMask(char* strMask) {
  return Call("NewReadDeviceCustomMask", {Out(strMask)});
}
TARNVALE_API int32_t NewSetDeviceCustomMask(const char* strMask) {
  return Call("NewSetDeviceCustomMask", {In(strMask)});
}
TARNVALE_API int32_t NewReadRemoteIP(char* RemoteIP, int32_t* RemotePort, int32_t* RemoteType,
                                     char* RemoteParam, int32_t* Length) {
  return Call("NewReadRemoteIP", {Out(RemoteIP), Out(RemotePort), Out(RemoteType), Out(RemoteParam),
                                  Out(Length)});
}
TARNVALE_API int32_t NewSetRemoteIP(const char* RemoteIP, int32_t RemotePort, int32_t RemoteType,
                                    const char* RemoteParam, int32_t Length) {
  return Call("NewSetRemoteIP", {In(RemoteIP), Int(RemotePort), Int(RemoteType), In(RemoteParam),
                                 Int(Length)});
}
TARNVALE_API int32_t ReadRemoteIPEx(uint32_t handle, char* RemoteIP, int32_t* RemotePort,
                                    int32_t* RemoteType, int32_t* LanType, int32_t* WirelessType,
                                    char* RemoteParam, int32_t* Length) {
  return Call("ReadRemoteIPEx", {Int(handle), Out(RemoteIP), Out(RemotePort), Out(RemoteType),
                                 Out(LanType), Out(WirelessType), Out(RemoteParam), Out(Length)});
}
TARNVALE_API int32_t SetRemoteIPEx(uint32_t handle, const char* RemoteIP, int32_t RemotePort,
                                   int32_t RemoteType, int32_t LanType, int32_t WirelessType,
                                   const char* RemoteParam, int32_t Length) {
  return Call("SetRemoteIPEx", {Int(handle), In(RemoteIP), Int(RemotePort), Int(RemoteType),
                                Int(LanType), Int(WirelessType), In(RemoteParam), Int(Length)});
}
TARNVALE_API int32_t ReadDeviceLanguage(int32_t* LanguageID) {
  return Call("ReadDeviceLanguage", {Out(LanguageID)});
}
TARNVALE_API int32_t SetDeviceLanguage(int32_t LanguageID) {
  return Call("SetDeviceLanguage", {Int(LanguageID)});
}
TARNVALE_API int32_t ChangeDeviceLanguage(uint32_t handle, int32_t ChsOrCht) {
  return Call("ChangeDeviceLanguage", {Int(handle), Int(ChsOrCht)});
}
TARNVALE_API int32_t TransformCodePage(int32_t SourceCodePage, int32_t DescCodePage,
                                       const char* Source, char* Desc) {
  return Guarded(
      [&] { return itarnvale::sdk::TransformText(SourceCodePage, DescCodePage, Source, Desc); },
      status::kUnknown);
}
TARNVALE_API int32_t ReadEMAPKey(uint32_t handle, char* EMAPKey, int32_t* Length) {
  return Call("ReadEMAPKey", {Int(handle), Out(EMAPKey), Out(Length)});
}
TARNVALE_API int32_t SetEMAPKey(uint32_t handle, const char* EMAPKey, int32_t Length) {
  return Call("SetEMAPKey", {Int(handle), In(EMAPKey), Int(Length)});
}
TARNVALE_API int32_t ReadClockWIFI(uint32_t handle, int32_t* wID, int32_t* wMode, char* wName,
                                   char* wPassword) {
  return Call("ReadClockWIFI", {Int(handle), Out(wID), Out(wMode), Out(wName), Out(wPassword)});
}
TARNVALE_API int32_t SetClockWIFI(uint32_t handle, int32_t wID, int32_t wMode, const char* wName,
                                  const char* wPassword) {
  return Call("SetClockWIFI", {Int(handle), Int(wID), Int(wMode), In(wName), In(wPassword)});
}
TARNVALE_API int32_t ReadDeviceVoice(uint32_t handle, int32_t VoiceNo, char** VoiceWord) {
  return Call("ReadDeviceVoice", {Int(handle), Int(VoiceNo), Out(VoiceWord)});
}
TARNVALE_API int32_t SetDeviceVoice(uint32_t handle, int32_t VoiceNo, const uint16_t* VoiceWord) {
  return Call("SetDeviceVoice", {Int(handle), Int(VoiceNo), In(VoiceWord)});
}
TARNVALE_API int32_t ReadCenProvClockID(uint32_t handle, char* CenterClockID, char* ProvClockID) {
  return Call("ReadCenProvClockID", {Int(handle), Out(CenterClockID), Out(ProvClockID)});
}
TARNVALE_API int32_t SetCenProvClockID(uint32_t handle, const uint16_t* CenterClockID,
                                       const uint16_t* ProvClockID) {
  return Call("SetCenProvClockID", {Int(handle), In(CenterClockID), In(ProvClockID)});
}
TARNVALE_API int32_t NewReadDoorParam(int32_t* DoorOpenTime, int32_t* DoorTimeOut) {
  return Call("NewReadDoorParam", {Out(DoorOpenTime), Out(DoorTimeOut)});
}
TARNVALE_API int32_t NewSetDoorParam(int32_t DoorOpenTime, int32_t DoorTimeOut) {
  return Call("NewSetDoorParam", {Int(DoorOpenTime), Int(DoorTimeOut)});
}
TARNVALE_API int32_t NewReadDoorState(char** DoorState) {
  // Receives a pointer into this thread's kept bytes, zero-padded to the row's size.
  return Call("NewReadDoorState", {Out(DoorState)});
}
TARNVALE_API int32_t NewSetDoorOpen(const char* DoorState) {
  return Call("NewSetDoorOpen", {In(DoorState)});
}
TARNVALE_API int32_t NewSetAlarm(int32_t Alarm) {
  return Call("NewSetAlarm", {Int(Alarm)});
}
TARNVALE_API int32_t Setbuzz(int32_t Buzz) {
  return Call("Setbuzz", {Int(Buzz)});
}
TARNVALE_API int32_t NewReadDoorTimeParam(int32_t TimeKind, int32_t* TimeSecond) {
  return Call("NewReadDoorTimeParam", {Int(TimeKind), Out(TimeSecond)});
}
TARNVALE_API int32_t NewSetDoorTimeParam(int32_t TimeKind, int32_t TimeSecond) {
  return Call("NewSetDoorTimeParam", {Int(TimeKind), Int(TimeSecond)});
}
TARNVALE_API int32_t NewReadWeekProperty(uint8_t* Weeks) {
  return Call("NewReadWeekProperty", {Out(Weeks)});
}
TARNVALE_API int32_t NewSetWeekProperty(const uint8_t* Weeks) {
  return Call("NewSetWeekProperty", {In(Weeks)});
}
TARNVALE_API int32_t NewReadDayProperty(int32_t* Count, uint8_t* Days) {
  return Call("NewReadDayProperty", {Out(Count), Out(Days)});
}
TARNVALE_API int32_t NewSetDayProperty(int32_t Count, const uint8_t* Days) {
  return Call("NewSetDayProperty", {Int(Count), In(Days)});
}
TARNVALE_API int32_t NewReadTimeGroup(int32_t* Count, uint8_t* TimeGroups) {
  return Call("NewReadTimeGroup", {Out(Count), Out(TimeGroups)});
}
TARNVALE_API int32_t NewSetTimeGroup(int32_t Count, const uint8_t* TimeGroups) {
  return Call("NewSetTimeGroup", {Int(Count), In(TimeGroups)});
}
TARNVALE_API int32_t NewReadAutoCorrectTime(int32_t* CorrectRound, int32_t* CorrectType,
                                            int32_t* CorrectSecond) {
  return Call("NewReadAutoCorrectTime", {Out(CorrectRound), Out(CorrectType), Out(CorrectSecond)});
}
TARNVALE_API int32_t NewSetAutoCorrectTime(int32_t CorrectRound, int32_t CorrectType,
                                           int32_t CorrectSecond) {
  return Call("NewSetAutoCorrectTime", {Int(CorrectRound), Int(CorrectType), Int(CorrectSecond)});
}
TARNVALE_API int32_t NewReadRecordWarning(int32_t* RecordWarning) {
  return Call("NewReadRecordWarning", {Out(RecordWarning)});
}
TARNVALE_API int32_t NewSetRecordWarning(int32_t RecordWarning) {
  return Call("NewSetRecordWarning", {Int(RecordWarning)});
}
TARNVALE_API int32_t ReadDoorPassword(uint32_t handle, int32_t PWDType, int32_t* Enabled,
                                      char* PWD) {
  return Call("ReadDoorPassword", {Int(handle), Int(PWDType), Out(Enabled), Out(PWD)});
}
TARNVALE_API int32_t NewSetDoorPassword(int32_t PWDType, int32_t Enabled, const char* PWD) {
  return Call("NewSetDoorPassword", {Int(PWDType), Int(Enabled), In(PWD)});
}
TARNVALE_API int32_t NewReadDoorControlParam(int32_t Door, int32_t* EnableEnter, int32_t* EnterMode,
                                             int32_t* EnableOutput, int32_t* OutputMode) {
  return Call("NewReadDoorControlParam", {Int(Door), Out(EnableEnter), Out(EnterMode),
                                          Out(EnableOutput), Out(OutputMode)});
}
TARNVALE_API int32_t NewSetDoorControlParam(int32_t Door, int32_t EnableEnter, int32_t EnterMode,
                                            int32_t EnableOutput, int32_t OutputMode) {
  return Call("NewSetDoorControlParam", {Int(Door), Int(EnableEnter), Int(EnterMode),
                                         Int(EnableOutput), Int(OutputMode)});
}
TARNVALE_API int32_t NewReadDoorLinkageParam(int32_t LinkageIndex, int32_t* EventIndex,
                                             int32_t* DoorCount, uint8_t* LinkageParams) {
  return Call("NewReadDoorLinkageParam", {Int(LinkageIndex), Out(EventIndex), Out(DoorCount),
                                          Out(LinkageParams)});
}
TARNVALE_API int32_t NewSetDoorLinkageParam(int32_t LinkageIndex, int32_t EventIndex,
                                            int32_t DoorCount, const uint8_t* LinkageParams) {
  return Call("NewSetDoorLinkageParam", {Int(LinkageIndex), Int(EventIndex), Int(DoorCount),
                                         In(LinkageParams)});
}
TARNVALE_API int32_t NewRealControlDoor(int32_t Action) {
  return Call("NewRealControlDoor", {Int(Action)});
}
TARNVALE_API int32_t NewRealReadDoorState(uint32_t* State) {
  return Call("NewRealReadDoorState", {Out(State)});
}
TARNVALE_API int32_t NewReadDoorReaderEnterType(int32_t ReaderIndex, int32_t* EnterType) {
  return Call("NewReadDoorReaderEnterType", {Int(ReaderIndex), Out(EnterType)});
}
TARNVALE_API int32_t NewSetDoorReaderEnterType(int32_t ReaderIndex, int32_t EnterType) {
  return Call("NewSetDoorReaderEnterType", {Int(ReaderIndex), Int(EnterType)});
}
TARNVALE_API int32_t NewReadCardCountOfOpenDoor(int32_t* CardCount) {
  return Call("NewReadCardCountOfOpenDoor", {Out(CardCount)});
}
TARNVALE_API int32_t NewSetCardCountOfOpenDoor(int32_t CardCount) {
  return Call("NewSetCardCountOfOpenDoor", {Int(CardCount)});
}
TARNVALE_API int32_t NewReadCardArrayOfOpenDoor(int32_t CardArrayIndex, int32_t* Flag,
                                                uint8_t* Cards) {
  return Call("NewReadCardArrayOfOpenDoor", {Int(CardArrayIndex), Out(Flag), Out(Cards)});
}
TARNVALE_API int32_t NewSetCardArrayOfOpenDoor(int32_t CardArrayIndex, int32_t Flag,
                                               const uint8_t* Cards) {
  return Call("NewSetCardArrayOfOpenDoor", {Int(CardArrayIndex), Int(Flag), In(Cards)});
}
TARNVALE_API int32_t NewReadCardFormatDirectory(int32_t* DirectorySection) {
  return Call("NewReadCardFormatDirectory", {Out(DirectorySection)});
}
TARNVALE_API int32_t NewSetCardFormatDirectory(int32_t DirectorySection) {
  return Call("NewSetCardFormatDirectory", {Int(DirectorySection)});
}
TARNVALE_API int32_t NewReadBlackLightDisplayType(int32_t* DisplayType) {
  return Call("NewReadBlackLightDisplayType", {Out(DisplayType)});
}
TARNVALE_API int32_t NewSetBlackLightDisplayType(int32_t DisplayType) {
  return Call("NewSetBlackLightDisplayType", {Int(DisplayType)});
}
TARNVALE_API int32_t NewReadDoorOpenKind(int32_t* OpenType) {
  return Call("NewReadDoorOpenKind", {Out(OpenType)});
}
TARNVALE_API int32_t NewSetDoorOpenKind(int32_t OpenType) {
  return Call("NewSetDoorOpenKind", {Int(OpenType)});
}
TARNVALE_API int32_t NewReadTimePeriods(int32_t* Count, uint8_t* TimePeriods) {
  return Call("NewReadTimePeriods", {Out(Count), Out(TimePeriods)});
}
TARNVALE_API int32_t NewSetTimePeriods(int32_t Count, const uint8_t* TimePeriods) {
  return Call("NewSetTimePeriods", {Int(Count), In(TimePeriods)});
}
TARNVALE_API int32_t NewReadStateTimeParamFor943(int32_t* Count, uint8_t* TimePeriods) {
  return Call("NewReadStateTimeParamFor943", {Out(Count), Out(TimePeriods)});
}
TARNVALE_API int32_t NewSetStateTimeParamFor943(int32_t Count, const uint8_t* TimePeriods) {
  return Call("NewSetStateTimeParamFor943", {Int(Count), In(TimePeriods)});
}
TARNVALE_API int32_t NewReadPassTimeParamFor943(int32_t* Count, uint8_t* TimePeriods) {
  return Call("NewReadPassTimeParamFor943", {Out(Count), Out(TimePeriods)});
}
TARNVALE_API int32_t NewSetPassTimeParamFor943(int32_t Count, const uint8_t* TimePeriods) {
  return Call("NewSetPassTimeParamFor943", {Int(Count), In(TimePeriods)});
}
TARNVALE_API int32_t NewReadHolidayParamFor943(int32_t* Count, uint8_t* TimePeriods) {
  return Call("NewReadHolidayParamFor943", {Out(Count), Out(TimePeriods)});
}
TARNVALE_API int32_t NewSetHolidayParamFor943(int32_t Count, const uint8_t* TimePeriods) {
  return Call("NewSetHolidayParamFor943", {Int(Count), In(TimePeriods)});
}
TARNVALE_API int32_t NewReadSchedulingDisplayString(int32_t* ControlWord, int32_t* Count,
                                                    char* DisplayString) {
  return Call("NewReadSchedulingDisplayString", {Out(ControlWord), Out(Count), Out(DisplayString)});
}
TARNVALE_API int32_t NewSetSchedulingDisplayString(int32_t ControlWord, int32_t Count,
                                                   const char* DisplayString) {
  return Call("NewSetSchedulingDisplayString", {Int(ControlWord), Int(Count), In(DisplayString)});
}
TARNVALE_API int32_t NewReadDeviceLogoBmp(int32_t BmpID, uint8_t* BmpData, int32_t* BmpDatalen) {
  return Call("NewReadDeviceLogoBmp", {Int(BmpID), Out(BmpData), Out(BmpDatalen)});
}
TARNVALE_API int32_t NewSetDeviceLogoBmp(int32_t BmpID, const uint8_t* BmpData, int32_t BmpDatalen) {
  return Call("NewSetDeviceLogoBmp", {Int(BmpID), In(BmpData), Int(BmpDatalen)});
}
TARNVALE_API int32_t NewReadDisplaySetup(int32_t DisplayID, uint8_t* DisplayInfo,
                                         int32_t* DisplayInfoLen) {
  return Call("NewReadDisplaySetup", {Int(DisplayID), Out(DisplayInfo), Out(DisplayInfoLen)});
}
TARNVALE_API int32_t NewSetDisplaySetup(int32_t DisplayID, const uint8_t* DisplayInfo,
                                        int32_t DisplayInfoLen) {
  return Call("NewSetDisplaySetup", {Int(DisplayID), In(DisplayInfo), Int(DisplayInfoLen)});
}
TARNVALE_API int32_t NewSetDisplayScreen(int32_t DisplayTime, const char* DisplayInfo,
                                         int32_t DisplayInfoLen) {
  return Call("NewSetDisplayScreen", {Int(DisplayTime), In(DisplayInfo), Int(DisplayInfoLen)});
}
TARNVALE_API int32_t NewSetDisplayScroll(int32_t DisplayTime, const char* DisplayInfo,
                                         int32_t DisplayInfoLen) {
  return Call("NewSetDisplayScroll", {Int(DisplayTime), In(DisplayInfo), Int(DisplayInfoLen)});
}
TARNVALE_API int32_t NewReadDisplayBackLight(int32_t* BackLightTime, uint8_t* BackLightInfo) {
  return Call("NewReadDisplayBackLight", {Out(BackLightTime), Out(BackLightInfo)});
}
TARNVALE_API int32_t NewSetDisplayBackLight(int32_t BackLightTime, const uint8_t* BackLightInfo) {
  return Call("NewSetDisplayBackLight", {Int(BackLightTime), In(BackLightInfo)});
}
TARNVALE_API int32_t NewReadTimeDisplayString(int32_t TimeType, char* TimeString) {
  return Call("NewReadTimeDisplayString", {Int(TimeType), Out(TimeString)});
}
TARNVALE_API int32_t NewSetTimeDisplayString(int32_t TimeType, const char* TimeString) {
  return Call("NewSetTimeDisplayString", {Int(TimeType), In(TimeString)});
}
TARNVALE_API int32_t NewReadClockInResult(int32_t* DisplayStringCount, char* DisplayString) {
  return Call("NewReadClockInResult", {Out(DisplayStringCount), Out(DisplayString)});
}
TARNVALE_API int32_t NewSetClockInResult(const char* DisplayString) {
  return Call("NewSetClockInResult", {In(DisplayString)});
}
TARNVALE_API int32_t NewSetClockMark(uint8_t Device_Mask, const char* Mask_String) {
  return Call("NewSetClockMark", {Int(Device_Mask), In(Mask_String)});
}
TARNVALE_API int32_t NewReadClockMark(uint8_t* Device_Mask, char** Mask_String) {
  return Call("NewReadClockMark", {Out(Device_Mask), Out(Mask_String)});
}
TARNVALE_API int32_t NewReadCardResultType(int32_t* CardResultType, int32_t* CardResultParam) {
  return Call("NewReadCardResultType", {Out(CardResultType), Out(CardResultParam)});
}
TARNVALE_API int32_t NewSetCardResultType(int32_t CardResultType, int32_t CardResultParam) {
  return Call("NewSetCardResultType", {Int(CardResultType), Int(CardResultParam)});
}
TARNVALE_API int32_t NewReadDisplaySetupEx(int32_t ScreenID, char* ScreenInfo) {
  return Call("NewReadDisplaySetupEx", {Int(ScreenID), Out(ScreenInfo)});
}
TARNVALE_API int32_t NewSetDisplaySetupEx(int32_t ScreenID, const char* ScreenInfo) {
  return Call("NewSetDisplaySetupEx", {Int(ScreenID), In(ScreenInfo)});
}
TARNVALE_API int32_t NewReadPowerONDislpyString(char* DisplayString) {
  return Call("NewReadPowerONDislpyString", {Out(DisplayString)});
}
TARNVALE_API int32_t NewSetPowerONDislpyString(const char* DisplayString) {
  return Call("NewSetPowerONDislpyString", {In(DisplayString)});
}
TARNVALE_API int32_t NewReadDeviceLoginDisplayString(char* ConnectionString,
                                                     char* DisconnectionString) {
  return Call("NewReadDeviceLoginDisplayString", {Out(ConnectionString), Out(DisconnectionString)});
}
TARNVALE_API int32_t NewSetDeviceLoginDisplayString(const char* ConnectionString,
                                                    const char* DisconnectionString) {
  return Call("NewSetDeviceLoginDisplayString", {In(ConnectionString), In(DisconnectionString)});
}
TARNVALE_API int32_t NewReadListCardSaveFormat(int32_t* ListCardLen, char* ListCardFmt) {
  return Call("NewReadListCardSaveFormat", {Out(ListCardLen), Out(ListCardFmt)});
}
TARNVALE_API int32_t NewSetListCardSaveForamt(const char* ListCardFmt, int32_t ListCardFmtLen) {
  return Call("NewSetListCardSaveForamt", {In(ListCardFmt), Int(ListCardFmtLen)});
}
TARNVALE_API int32_t NewSetListCardMaxCount(int32_t* MaxCount) {
  return Call("NewSetListCardMaxCount", {Out(MaxCount)});
}
TARNVALE_API int32_t NewReadListCardSaveParam(int32_t* ListCardLen, int32_t* StartAddr,
                                              int32_t* MaxCount, int32_t* WhiteCount,
                                              int32_t* BlackCardCount) {
  return Call("NewReadListCardSaveParam", {Out(ListCardLen), Out(StartAddr), Out(MaxCount),
                                           Out(WhiteCount), Out(BlackCardCount)});
}
TARNVALE_API int32_t ReadListCardCount(uint32_t handle, int32_t* ListCardLen, int32_t* MaxCount,
                                       int32_t* AllowCount, int32_t* BlackCount) {
  return Call("ReadListCardCount", {Int(handle), Out(ListCardLen), Out(MaxCount), Out(AllowCount),
                                    Out(BlackCount)});
}
TARNVALE_API int32_t NewTestListCard(const char* Card, char* TestResult, int32_t* ListCardCount,
                                     char* ListCardData) {
  return Call("NewTestListCard", {In(Card), Out(TestResult), Out(ListCardCount),
                                  Out(ListCardData)});
}
TARNVALE_API int32_t NewSetAllowedCard(const char* ListCardFmt, const char* Card,
                                       const char* Emp_ID, const char* Emp_Name) {
  return Call("NewSetAllowedCard", {In(ListCardFmt), In(Card), In(Emp_ID), In(Emp_Name)});
}
TARNVALE_API int32_t NewDeleteAllowedCard(const char* Card) {
  return Call("NewDeleteAllowedCard", {In(Card)});
}
TARNVALE_API int32_t NewSetBlackCard(const char* ListCardFmt, const char* Card, const char* Emp_ID,
                                     const char* Emp_Name) {
  return Call("NewSetBlackCard", {In(ListCardFmt), In(Card), In(Emp_ID), In(Emp_Name)});
}
TARNVALE_API int32_t NewDeleteBlackCard(const char* Card) {
  return Call("NewDeleteBlackCard", {In(Card)});
}
TARNVALE_API int32_t NewSetAllowedCardEx(const char* ListCardFmt, int32_t WeekPass,
                                         const char* BeginPass, const char* EndPass,
                                         const char* Card, const char* Emp_ID,
                                         const char* Emp_Name) {
  return Call("NewSetAllowedCardEx", {In(ListCardFmt), Int(WeekPass), In(BeginPass), In(EndPass),
                                      In(Card), In(Emp_ID), In(Emp_Name)});
}
TARNVALE_API int32_t NewDownLoadCardList(const char* ListCardFmt, int32_t CardType,
                                         int32_t WeekTime, const char* BeginTime,
                                         const char* EndTime, const char* CardList,
                                         const char* EmpIDList, const char* EmpNameList) {
  return Call("NewDownLoadCardList", {In(ListCardFmt), Int(CardType), Int(WeekTime), In(BeginTime),
                                      In(EndTime), In(CardList), In(EmpIDList), In(EmpNameList)});
}
TARNVALE_API int32_t NewDeleteAllAllowedCard(void) {
  return Call("NewDeleteAllAllowedCard", {});
}
TARNVALE_API int32_t NewDeleteAllBlackCard(void) {
  return Call("NewDeleteAllBlackCard", {});
}
TARNVALE_API int32_t NewDeleteAllCard(void) {
  return Call("NewDeleteAllCard", {});
}
TARNVALE_API int32_t NewDeleteAllCardByEmpID(const char* Card) {
  return Call("NewDeleteAllCardByEmpID", {In(Card)});
}
TARNVALE_API int32_t NewReadBlockParam(int32_t* BaseInfoBlockNo, int32_t* ConsumeBlockNo,
                                       int32_t* PunchCardBlockNo) {
  return Call("NewReadBlockParam", {Out(BaseInfoBlockNo), Out(ConsumeBlockNo),
                                    Out(PunchCardBlockNo)});
}
TARNVALE_API int32_t NewSetBlockParam(int32_t* BaseInfoBlockNo, int32_t* ConsumeBlockNo,
                                      int32_t* PunchCardBlockNo) {
  return Call("NewSetBlockParam", {Out(BaseInfoBlockNo), Out(ConsumeBlockNo),
                                   Out(PunchCardBlockNo)});
}
TARNVALE_API int32_t NewControlICCard(int32_t ControlWord, int32_t Block, const char* dataPWD) {
  return Call("NewControlICCard", {Int(ControlWord), Int(Block), In(dataPWD)});
}
TARNVALE_API int32_t NewWriteICCardPassWord(int32_t PWDType, const char* OldPWD,
                                            const char* NewPWD) {
  return Call("NewWriteICCardPassWord", {Int(PWDType), In(OldPWD), In(NewPWD)});
}
TARNVALE_API int32_t NewReadMFCardPasswordSelect(int32_t* Select) {
  return Call("NewReadMFCardPasswordSelect", {Out(Select)});
}
TARNVALE_API int32_t NewSetMFCardPassWordSelect(int32_t Select) {
  return Call("NewSetMFCardPassWordSelect", {Int(Select)});
}
TARNVALE_API int32_t ReadCheckCardParam(uint32_t handle, int32_t* M1Param, int32_t* CPUParam,
                                        int32_t* Param3, int32_t* Param4) {
  return Call("ReadCheckCardParam", {Int(handle), Out(M1Param), Out(CPUParam), Out(Param3),
                                     Out(Param4)});
}
TARNVALE_API int32_t SetCheckCardParam(uint32_t handle, int32_t M1Param, int32_t CPUParam,
                                       int32_t Param3, int32_t Param4) {
  return Call("SetCheckCardParam", {Int(handle), Int(M1Param), Int(CPUParam), Int(Param3),
                                    Int(Param4)});
}
TARNVALE_API int32_t ReadM1CardFormatParam(uint32_t handle, int32_t AIndex, TM1CardFormat* Format) {
  return Call("ReadM1CardFormatParam", {Int(handle), Int(AIndex), Out(Format)});
}
TARNVALE_API int32_t SetM1CardFormatParam(uint32_t handle, int32_t AIndex, TM1CardFormat Format,
                                          int32_t FormatLen) {
  // The by-value Format is passed by address, and its bytes are read only during the call.
  return Call("SetM1CardFormatParam", {Int(handle), Int(AIndex), In(&Format), Int(FormatLen)});
}
TARNVALE_API int32_t WriteRFIDCardPassword(uint32_t handle, int32_t AIndex, const char* APassword,
                                           int32_t Length) {
  return Call("WriteRFIDCardPassword", {Int(handle), Int(AIndex), In(APassword), Int(Length)});
}
TARNVALE_API int32_t ReadCPUTransactionFileInfo(uint32_t handle, int32_t* EnabledBit, int32_t* FID,
                                                char* AID, int32_t* AIDLen) {
  return Call("ReadCPUTransactionFileInfo", {Int(handle), Out(EnabledBit), Out(FID), Out(AID),
                                             Out(AIDLen)});
}
TARNVALE_API int32_t SetCPUTransactionFileInfo(uint32_t handle, int32_t EnabledBit, int32_t FID,
                                               const char* AID, int32_t AIDLen) {
  return Call("SetCPUTransactionFileInfo", {Int(handle), Int(EnabledBit), Int(FID), In(AID),
                                            Int(AIDLen)});
}
TARNVALE_API int32_t ReadAuthorMode(uint32_t handle, int32_t* AuthorMode) {
  return Call("ReadAuthorMode", {Int(handle), Out(AuthorMode)});
}
TARNVALE_API int32_t SetAuthorMode(uint32_t handle, int32_t AuthorMode) {
  return Call("SetAuthorMode", {Int(handle), Int(AuthorMode)});
}
TARNVALE_API int32_t PrivateReadDeviceSerial(int32_t* Addr, uint64_t* Serial) {
  return Call("PrivateReadDeviceSerial", {Out(Addr), Out(Serial)});
}
TARNVALE_API int32_t PrivateSetDeviceSerial(int32_t Addr, uint64_t Serial) {
  // The uint64 serial travels as an int64 with the same bits: 2^63 becomes -2^63 and comes back
  // unchanged.
  return Call("PrivateSetDeviceSerial", {Int(Addr), Int(static_cast<int64_t>(Serial))});
}
TARNVALE_API int32_t PrivateReadLanIPAndMac(char** IPAddr, char** SubNet, char** MaskAddr,
                                            int32_t* TCPPort, int32_t* UDPPort, int32_t* AutoIP,
                                            char** MacAddr) {
  // Four reference outputs. Each argument has its own kept buffer, so all four pointers stay valid
  // together.
  return Call("PrivateReadLanIPAndMac", {Out(IPAddr), Out(SubNet), Out(MaskAddr), Out(TCPPort),
                                         Out(UDPPort), Out(AutoIP), Out(MacAddr)});
}
TARNVALE_API int32_t PrivateSetLanIPAndMac(const char* IPAddr, const char* SubNet,
                                           const char* MaskAddr, int32_t TCPPort, int32_t UDPPort,
                                           int32_t AutoIP, const char* MacAddr) {
  return Call("PrivateSetLanIPAndMac", {In(IPAddr), In(SubNet), In(MaskAddr), Int(TCPPort),
                                        Int(UDPPort), Int(AutoIP), In(MacAddr)});
}
TARNVALE_API int32_t PrivateReadDeviceTypeAndEdition(char* DeviceType, char* SoftVersion,
                                                     char* VersionString) {
  return Call("PrivateReadDeviceTypeAndEdition", {Out(DeviceType), Out(SoftVersion),
                                                  Out(VersionString)});
}
TARNVALE_API int32_t PrivateSetDeviceTypeAndEdition(const char* DeviceType, const char* SoftVersion,
                                                    const char* VersionString) {
  return Call("PrivateSetDeviceTypeAndEdition", {In(DeviceType), In(SoftVersion),
                                                 In(VersionString)});
}
TARNVALE_API int32_t PrivateReadMemory(int32_t MemoryType, int32_t MemoryAddr, int32_t* WordCount,
                                       uint8_t** WordData, uint8_t* CheckCount) {
  // WordData receives a pointer into this thread's kept bytes, like the other reference outputs.
  return Call("PrivateReadMemory", {Int(MemoryType), Int(MemoryAddr), Out(WordCount), Out(WordData),
                                    Out(CheckCount)});
}
TARNVALE_API int32_t PrivateReadSystemInfo(int32_t* KeyNo) {
  return Call("PrivateReadSystemInfo", {Out(KeyNo)});
}
TARNVALE_API int32_t PrivateWriteMemory(int32_t MemoryType, int32_t MemoryAddr, int32_t WordAct,
                                        int32_t WordCount, const uint8_t* WordData) {
  return Call("PrivateWriteMemory", {Int(MemoryType), Int(MemoryAddr), Int(WordAct), Int(WordCount),
                                     In(WordData)});
}
TARNVALE_API int32_t PrivateFlushCard(int32_t CardDataType, const char* CardData,
                                      int32_t CardDataLen) {
  return Call("PrivateFlushCard", {Int(CardDataType), In(CardData), Int(CardDataLen)});
}
TARNVALE_API int32_t PrivateDeviceFunction(int32_t DeviceAct, int32_t* ActResult, char* DataResult,
                                           int32_t* DataResultLen) {
  return Call("PrivateDeviceFunction", {Int(DeviceAct), Out(ActResult), Out(DataResult),
                                        Out(DataResultLen)});
}
TARNVALE_API int32_t PrivateWatchDog(int32_t Act) {
  return Call("PrivateWatchDog", {Int(Act)});
}
TARNVALE_API int32_t PrivateUpgrade(int32_t* UpgradeResult) {
  return Call("PrivateUpgrade", {Out(UpgradeResult)});
}
TARNVALE_API int32_t PrivateAutoUpgrade(void) {
  return Call("PrivateAutoUpgrade", {});
}
TARNVALE_API int32_t PrivateNormalWork(void) {
  return Call("PrivateNormalWork", {});
}
TARNVALE_API int32_t InsideNewReadLcdTypeAndMode(int32_t* TypeAndMode) {
  return Call("InsideNewReadLcdTypeAndMode", {Out(TypeAndMode)});
}
TARNVALE_API int32_t InsideNewSetLcdTypeAndMode(int32_t TypeAndMode) {
  return Call("InsideNewSetLcdTypeAndMode", {Int(TypeAndMode)});
}
TARNVALE_API int32_t InsideNewReadCOMInfo(int32_t COMIndex, int32_t* Info) {
  return Call("InsideNewReadCOMInfo", {Int(COMIndex), Out(Info)});
}
TARNVALE_API int32_t InsideNewSetCOMInfo(int32_t COMIndex, int32_t Info) {
  return Call("InsideNewSetCOMInfo", {Int(COMIndex), Int(Info)});
}
TARNVALE_API int32_t InsideNewReadCOMOuterModule(int32_t COMIndex, int32_t* Info) {
  return Call("InsideNewReadCOMOuterModule", {Int(COMIndex), Out(Info)});
}
TARNVALE_API int32_t InsideNewSetCOMOuterModule(int32_t COMIndex, int32_t Info) {
  return Call("InsideNewSetCOMOuterModule", {Int(COMIndex), Int(Info)});
}
TARNVALE_API int32_t ReadConsumeFixPrice(uint32_t handle, int32_t* FixPrice) {
  return Call("ReadConsumeFixPrice", {Int(handle), Out(FixPrice)});
}
TARNVALE_API int32_t SetConsumeFixPrice(uint32_t handle, int32_t FixPrice) {
  return Call("SetConsumeFixPrice", {Int(handle), Int(FixPrice)});
}
TARNVALE_API int32_t ReadPriceOfmenu(uint32_t handle, int32_t* Prices) {
  return Call("ReadPriceOfmenu", {Int(handle), Out(Prices)});
}
TARNVALE_API int32_t SetPriceOfmenu(uint32_t handle, const int32_t* Prices) {
  return Call("SetPriceOfmenu", {Int(handle), In(Prices)});
}
TARNVALE_API int32_t ReadSpanTimeofPrice(uint32_t handle, uint8_t* SpanTable,
                                         int32_t* CountSpanTime) {
  return Call("ReadSpanTimeofPrice", {Int(handle), Out(SpanTable), Out(CountSpanTime)});
}
TARNVALE_API int32_t SetSpanTimeofPrice(uint32_t handle, const uint8_t* SpanTable,
                                        int32_t CountSpanTime) {
  return Call("SetSpanTimeofPrice", {Int(handle), In(SpanTable), Int(CountSpanTime)});
}
TARNVALE_API int32_t ReadEnterpriseClockId(uint32_t handle, uint8_t* Table) {
  return Call("ReadEnterpriseClockId", {Int(handle), Out(Table)});
}
TARNVALE_API int32_t SetEnterpriseClockId(uint32_t handle, const uint8_t* Table) {
  return Call("SetEnterpriseClockId", {Int(handle), In(Table)});
}
TARNVALE_API int32_t ReadClockAIDData(uint32_t handle, TAIDDataRec* AIDData) {
  return Call("ReadClockAIDData", {Int(handle), Out(AIDData)});
}
TARNVALE_API int32_t SetClockAIDData(uint32_t handle, TAIDDataRec AIDData) {
  // The record's fields, as its row lists them; a null text is empty.
  static const uint16_t kEmpty[1] = {0};
  // A null text pointer is replaced by an empty UTF-16 text, so it passes the in-text null check
  // and is sent as empty.
  return Call("SetClockAIDData",
              {Int(handle), Int(AIDData.Value[0]), Int(AIDData.Value[1]), Int(AIDData.Value[2]), Int(AIDData.Value[3]),
               In(AIDData.Text1 != nullptr ? AIDData.Text1 : kEmpty),
               In(AIDData.Text2 != nullptr ? AIDData.Text2 : kEmpty)});
}
TARNVALE_API int32_t ReadClockKeyAuth(uint32_t handle, int32_t* KeyType) {
  return Call("ReadClockKeyAuth", {Int(handle), Out(KeyType)});
}
TARNVALE_API int32_t SetClockKeyAuth(uint32_t handle, int32_t KeyType) {
  return Call("SetClockKeyAuth", {Int(handle), Int(KeyType)});
}
TARNVALE_API int32_t ReadConsumeTimeSpan(uint32_t handle, uint8_t* SpanTable) {
  return Call("ReadConsumeTimeSpan", {Int(handle), Out(SpanTable)});
}
TARNVALE_API int32_t SetConsumeTimeSpan(uint32_t handle, int32_t TimeIndex, int32_t BeginTime,
                                        int32_t BeginSec, int32_t EndTime, int32_t EndSec) {
  return Call("SetConsumeTimeSpan", {Int(handle), Int(TimeIndex), Int(BeginTime), Int(BeginSec),
                                     Int(EndTime), Int(EndSec)});
}
TARNVALE_API int32_t ReadDayConsumeTimes(uint32_t handle, int32_t* Times) {
  return Call("ReadDayConsumeTimes", {Int(handle), Out(Times)});
}
TARNVALE_API int32_t SetDayConsumeTimes(uint32_t handle, int32_t Times) {
  return Call("SetDayConsumeTimes", {Int(handle), Int(Times)});
}
TARNVALE_API int32_t ReadperConsumelimit(uint32_t handle, int32_t* Price) {
  return Call("ReadperConsumelimit", {Int(handle), Out(Price)});
}
TARNVALE_API int32_t SetperConsumelimit(uint32_t handle, int32_t Price) {
  return Call("SetperConsumelimit", {Int(handle), Int(Price)});
}
TARNVALE_API int32_t ReadDayConsumelimit(uint32_t handle, int32_t* DayPermit) {
  return Call("ReadDayConsumelimit", {Int(handle), Out(DayPermit)});
}
TARNVALE_API int32_t SetDayConsumelimit(uint32_t handle, int32_t DayPermit) {
  return Call("SetDayConsumelimit", {Int(handle), Int(DayPermit)});
}
TARNVALE_API int32_t GetWorkModelSta(uint32_t handle, int32_t* Model, int32_t* Sta) {
  return Call("GetWorkModelSta", {Int(handle), Out(Model), Out(Sta)});
}
TARNVALE_API int32_t SetWorkModelSta(uint32_t handle, int32_t Model, int32_t Sta) {
  return Call("SetWorkModelSta", {Int(handle), Int(Model), Int(Sta)});
}
TARNVALE_API int32_t GetCurrentWorkModelSta(uint32_t handle, int32_t* Model, int32_t* Sta) {
  return Call("GetCurrentWorkModelSta", {Int(handle), Out(Model), Out(Sta)});
}
TARNVALE_API int32_t GetConsumetimeParam(uint32_t handle, int32_t* CurModel, int32_t* CurAllow) {
  return Call("GetConsumetimeParam", {Int(handle), Out(CurModel), Out(CurAllow)});
}
TARNVALE_API int32_t SetConsumetimeParam(uint32_t handle, int32_t CurModel, int32_t CurAllow) {
  return Call("SetConsumetimeParam", {Int(handle), Int(CurModel), Int(CurAllow)});
}
TARNVALE_API int32_t ReadCardContrParam(uint32_t handle, int32_t CardType, int32_t* Succ,
                                        int32_t* SuportBmp, int32_t* Prit, int32_t* CardSta,
                                        int32_t* ConsumeEncrpy, int32_t* MallowEncrpy,
                                        int32_t* ThreepEncrpy) {
  return Call("ReadCardContrParam", {Int(handle), Int(CardType), Out(Succ), Out(SuportBmp),
                                     Out(Prit), Out(CardSta), Out(ConsumeEncrpy), Out(MallowEncrpy),
                                     Out(ThreepEncrpy)});
}
TARNVALE_API int32_t SetCardContrParam(uint32_t handle, int32_t CardType, int32_t SuportBmp,
                                       int32_t Prit, int32_t CardSta, int32_t ConsumeEncrpy,
                                       int32_t MallowEncrpy, int32_t ThreepEncrpy) {
  return Call("SetCardContrParam", {Int(handle), Int(CardType), Int(SuportBmp), Int(Prit),
                                    Int(CardSta), Int(ConsumeEncrpy), Int(MallowEncrpy),
                                    Int(ThreepEncrpy)});
}
TARNVALE_API int32_t ReadSoundSet(uint32_t handle, int32_t* ErrSound, int32_t* WarmSound,
                                  int32_t* KeySound) {
  return Call("ReadSoundSet", {Int(handle), Out(ErrSound), Out(WarmSound), Out(KeySound)});
}
TARNVALE_API int32_t SetSoundSet(uint32_t handle, int32_t ErrSound, int32_t WarmSound,
                                 int32_t KeySound) {
  return Call("SetSoundSet", {Int(handle), Int(ErrSound), Int(WarmSound), Int(KeySound)});
}
TARNVALE_API int32_t ReadRealTimeCardType(uint32_t handle, int32_t* CardCodeType) {
  return Call("ReadRealTimeCardType", {Int(handle), Out(CardCodeType)});
}
TARNVALE_API int32_t SetRealTimeCardType(uint32_t handle, int32_t CardCodeType) {
  return Call("SetRealTimeCardType", {Int(handle), Int(CardCodeType)});
}
TARNVALE_API int32_t ReadTimePeriods(uint32_t handle, int32_t* Count, uint8_t* Periods) {
  return Call("ReadTimePeriods", {Int(handle), Out(Count), Out(Periods)});
}
TARNVALE_API int32_t SetTimePeriods(uint32_t handle, int32_t Count, const uint8_t* Periods) {
  return Call("SetTimePeriods", {Int(handle), Int(Count), In(Periods)});
}
TARNVALE_API int32_t SetConsumeStrategy(uint32_t handle, const char* Data, int32_t* iResult,
                                        int32_t* iCount) {
  return Call("SetConsumeStrategy", {Int(handle), In(Data), Out(iResult), Out(iCount)});
}
TARNVALE_API int32_t ReadConsumeStrategy(uint32_t handle, int32_t BeginCustom, int32_t StartIndex,
                                         int32_t EndCustom, int32_t* StrategyCount,
                                         int32_t* LastCustom, char* StrategyData) {
  return Call("ReadConsumeStrategy", {Int(handle), Int(BeginCustom), Int(StartIndex),
                                      Int(EndCustom), Out(StrategyCount), Out(LastCustom),
                                      Out(StrategyData)});
}
TARNVALE_API int32_t ReadManagerCardEx(uint32_t handle, int32_t CardListNumber, int32_t* Control,
                                       uint8_t* CanteenCard) {
  return Call("ReadManagerCardEx", {Int(handle), Int(CardListNumber), Out(Control),
                                    Out(CanteenCard)});
}
TARNVALE_API int32_t SetManagerCardEx(uint32_t handle, int32_t CardNo, int32_t Control,
                                      const uint16_t* CanteenCard, const uint16_t* CanteenCardPwd) {
  return Call("SetManagerCardEx", {Int(handle), Int(CardNo), Int(Control), In(CanteenCard),
                                   In(CanteenCardPwd)});
}
TARNVALE_API int32_t ReadRecordReturnFormat(uint32_t handle, int32_t* Len, char* Fmt) {
  return Call("ReadRecordReturnFormat", {Int(handle), Out(Len), Out(Fmt)});
}
TARNVALE_API int32_t SetRecordReturnFormat(uint32_t handle, int32_t Len, const char* Fmt) {
  return Call("SetRecordReturnFormat", {Int(handle), Int(Len), In(Fmt)});
}
TARNVALE_API int32_t ReadListCardSaveFormat(uint32_t handle, int32_t* Len, uint8_t* Fmt) {
  return Call("ReadListCardSaveFormat", {Int(handle), Out(Len), Out(Fmt)});
}
TARNVALE_API int32_t SetListCardSaveForamt(uint32_t handle, const uint8_t* Fmt, int32_t Len) {
  return Call("SetListCardSaveForamt", {Int(handle), In(Fmt), Int(Len)});
}
TARNVALE_API int32_t ReadRecordSaveFormat(uint32_t handle, int32_t* Len, char* Fmt) {
  return Call("ReadRecordSaveFormat", {Int(handle), Out(Len), Out(Fmt)});
}
TARNVALE_API int32_t SetRecordSaveFormat(uint32_t handle, const char* Fmt, int32_t Len) {
  return Call("SetRecordSaveFormat", {Int(handle), In(Fmt), Int(Len)});
}
TARNVALE_API int32_t ReadDinnerParam(uint32_t handle, uint8_t* DinnerTable) {
  return Call("ReadDinnerParam", {Int(handle), Out(DinnerTable)});
}
TARNVALE_API int32_t SetDinnerParam(uint32_t handle, const uint8_t* DinnerTable) {
  return Call("SetDinnerParam", {Int(handle), In(DinnerTable)});
}
TARNVALE_API int32_t ReadReserveMode(uint32_t handle, int32_t* ReserveMode, int32_t* ValidateDay,
                                     int32_t* ValidateDinner, int32_t* ConsumeMode) {
  return Call("ReadReserveMode", {Int(handle), Out(ReserveMode), Out(ValidateDay),
                                  Out(ValidateDinner), Out(ConsumeMode)});
}
TARNVALE_API int32_t WriteReserveMode(uint32_t handle, int32_t ReserveMode, int32_t ValidateDay,
                                      int32_t ValidateDinner, int32_t ConsumeMode) {
  return Call("WriteReserveMode", {Int(handle), Int(ReserveMode), Int(ValidateDay),
                                   Int(ValidateDinner), Int(ConsumeMode)});
}
TARNVALE_API int32_t ReadVerifyMode(uint32_t handle, int32_t* VerifyMode, int32_t* VerifyDinner,
                                    int32_t* DeductMode) {
  return Call("ReadVerifyMode", {Int(handle), Out(VerifyMode), Out(VerifyDinner), Out(DeductMode)});
}
TARNVALE_API int32_t WriteVerifyMode(uint32_t handle, int32_t VerifyMode, int32_t VerifyDinner,
                                     int32_t DeductMode) {
  return Call("WriteVerifyMode", {Int(handle), Int(VerifyMode), Int(VerifyDinner),
                                  Int(DeductMode)});
}
TARNVALE_API int32_t SetCPUCardKeySeed(uint32_t handle, const uint16_t* Key,
                                       const uint16_t* RandomKey) {
  return Call("SetCPUCardKeySeed", {Int(handle), In(Key), In(RandomKey)});
}
TARNVALE_API int32_t setStaticAuthor(uint32_t handle, int32_t SetIndex, int32_t CodeLen,
                                     const uint16_t* AuthorCode) {
  return Call("setStaticAuthor", {Int(handle), Int(SetIndex), Int(CodeLen), In(AuthorCode)});
}
TARNVALE_API int32_t ReadPhotoStorageInfo(uint32_t handle, int32_t* RecordMax,
                                          int32_t* RecordStorage, int32_t* StorageLastIndex,
                                          int32_t* PhotoType) {
  return Call("ReadPhotoStorageInfo", {Int(handle), Out(RecordMax), Out(RecordStorage),
                                       Out(StorageLastIndex), Out(PhotoType)});
}
TARNVALE_API int32_t ReadPhotoInfo(uint32_t handle, int32_t PhotoIndex, uint32_t* PhotoSize) {
  return Call("ReadPhotoInfo", {Int(handle), Int(PhotoIndex), Out(PhotoSize)});
}
TARNVALE_API int32_t ReadPhotoType(uint32_t handle, int32_t* PhotoType) {
  return Call("ReadPhotoType", {Int(handle), Out(PhotoType)});
}
TARNVALE_API int32_t SetPhotoType(uint32_t handle, int32_t PhotoType) {
  return Call("SetPhotoType", {Int(handle), Int(PhotoType)});
}
TARNVALE_API int32_t ReadPhotoData(uint32_t handle, int32_t PhotoIndex, int32_t Offset,
                                   int32_t Count, uint8_t* Chunk) {
  return Call("ReadPhotoData", {Int(handle), Int(PhotoIndex), Int(Offset), Int(Count), Out(Chunk)});
}
// USB-stick files: answered by the library alone (StickFiles.h).
TARNVALE_API int32_t UDiskToFile(const char* UDiskFileName, const char* OutFileName) {
  // Handled by the library alone, with no terminal traffic.
  return Guarded([&] { return stick::RecordsToText(UDiskFileName, OutFileName); }, status::kUnknown);
}
TARNVALE_API int32_t UDiskCreateNameListFile(int64_t DevSerial, const char* DeviceType,
                                             int32_t Devid, int32_t NameListLen,
                                             const char* NameListFmt, int32_t NameListCtrl,
                                             const char* Disk) {
  return Guarded([&] {
    return stick::CreateNameListFile(DevSerial, DeviceType, Devid, NameListLen, NameListFmt, NameListCtrl, Disk);
  }, status::kUnknown);
}
TARNVALE_API int32_t LineToNameList(const char* Line, TNameListRec* NameList) {
  // A null record passes a null bytes pointer on to the stick code.
  return Guarded([&] { return stick::LineToEntry(Line, NameList == nullptr ? nullptr : NameList->bytes); },
                 status::kUnknown);
}
TARNVALE_API int32_t UDiskWriteNameList(TNameListRec NameList) {
  // The record arrives by value, and its bytes are passed on.
  return Guarded([&] { return stick::WriteNameList(NameList.bytes); }, status::kUnknown);
}
TARNVALE_API int32_t UDiskCloseFile(void) {
  return Guarded([] { return stick::CloseNameListFile(); }, status::kUnknown);
}
TARNVALE_API int32_t NewReadNameListFormatEx(int32_t* NameListLen, char* NameListFormat) {
  return Call("NewReadNameListFormatEx", {Out(NameListLen), Out(NameListFormat)});
}
TARNVALE_API int32_t NewSetNameListFormatEx(const char* NameListFormat) {
  return Call("NewSetNameListFormatEx", {In(NameListFormat)});
}
TARNVALE_API int32_t NewReadDeviceListCard(const char* ListCardFmt, int32_t FromPos, int32_t* Count,
                                           uint8_t* Entries) {
  return Call("NewReadDeviceListCard", {In(ListCardFmt), Int(FromPos), Out(Count), Out(Entries)});
}
TARNVALE_API int32_t NewDownLoadNameList(int32_t Count, const uint8_t* Entries) {
  return Call("NewDownLoadNameList", {Int(Count), In(Entries)});
}
TARNVALE_API int32_t NewDownLoadCardListOfCustom(const char* ListCardFmt, int32_t ListType,
                                                 int32_t Week, const char* BeginTime,
                                                 const char* EndTime, const char* CardList,
                                                 const char* EmpNoList, const char* EmpNameList,
                                                 const char* CustomList1, const char* CustomList2,
                                                 const char* CustomList3, const char* CustomList4) {
  return Call("NewDownLoadCardListOfCustom", {In(ListCardFmt), Int(ListType), Int(Week),
                                              In(BeginTime), In(EndTime), In(CardList),
                                              In(EmpNoList), In(EmpNameList), In(CustomList1),
                                              In(CustomList2), In(CustomList3), In(CustomList4)});
}
TARNVALE_API int32_t DownLoadNameListByString(uint32_t handle, int32_t NameListCount,
                                              const char* NameLists) {
  return Call("DownLoadNameListByString", {Int(handle), Int(NameListCount), In(NameLists)});
}
TARNVALE_API int32_t ReadDeviceNameListByString(uint32_t handle, int32_t FromPos,
                                                int32_t* NameListCount, char* NameListString) {
  return Call("ReadDeviceNameListByString", {Int(handle), Int(FromPos), Out(NameListCount),
                                             Out(NameListString)});
}
TARNVALE_API int32_t DeleteNameList(uint32_t handle, int32_t ListType, int32_t DeleteAll,
                                    const char* CardNo) {
  return Call("DeleteNameList", {Int(handle), Int(ListType), Int(DeleteAll), In(CardNo)});
}
TARNVALE_API int32_t ReadDeviceNameListCount(uint32_t handle, int32_t* NameListLen,
                                             int32_t* MaxTotal, int32_t* White, int32_t* Black,
                                             int32_t* Remain, int32_t* Charge) {
  return Call("ReadDeviceNameListCount", {Int(handle), Out(NameListLen), Out(MaxTotal), Out(White),
                                          Out(Black), Out(Remain), Out(Charge)});
}
TARNVALE_API int32_t CheckDeviceType(TConnParamRec param, uint8_t* entry) {
  // An exception anywhere in the check, including its own connection, returns kUnknown.
  return Guarded([&] { return itarnvale::sdk::CheckType(param, entry); }, status::kUnknown);
}
// The three upload functions call the upload service directly, without Guarded, and return its
// status.
TARNVALE_API int32_t StartUpLoad(int32_t ListPort) { return itarnvale::sdk::UploadStart(ListPort); }
TARNVALE_API int32_t SetUpLoadProc(TUploadLoginProc LoginProc, TUploadStateProc StateProc,
                                   TUploadRecordProc RecordProc) {
  return itarnvale::sdk::UploadSetProcs(LoginProc, StateProc, RecordProc);
}
TARNVALE_API int32_t StopUpLoad(void) { return itarnvale::sdk::UploadStop(); }
TARNVALE_API int32_t ReadDeviceID(uint32_t handle, int32_t* DevID) {
  // Must pass this thread's current handle, like every handle row.
  return Call("ReadDeviceID", {Int(handle), Out(DevID)});
}
TARNVALE_API int32_t UpgradeProgram(TConnParamRec param, const char* FileName,
                                    TUpgradeProgress Progress) {
  // The whole upgrade runs under one guard, so an exception between pieces returns kUnknown.
  return Guarded([&] { return itarnvale::sdk::Upgrade(param, FileName, Progress); },
                 status::kUnknown);
}

}  // extern "C"
