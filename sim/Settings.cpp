/*
 * Simulates a terminal's settings as a Store map from text keys to byte runs, which Set functions
 * fill and Read functions answer from. Each KeptRecord ties a store key to the Set row whose
 * request encodes the values. The first `picks` in-values of that request pick a slot, so a slot's
 * key is the record key, '#' and the hex of those encoded values, and the bytes kept are the rest
 * of the request. Execute runs one call: Check refuses bad arguments, Read answers from kept
 * values or the TerminalFacts, and Custom stores, with Mirror keeping values held twice in step.
 * Get, Change, Save and LoadSetting reach the same records through "Function.Argument#slot" names,
 * so the state file is written and read back through the same encoding.
 */
#include "Settings.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <ostream>
#include <stdexcept>

#include "AIDRecords.h"
#include "CodePages.h"
#include "HexText.h"
#include "Status.h"

namespace itarnvale::sim {

using sdk::ArgKind;
using sdk::ArgSpec;
using sdk::Direction;
using sdk::FunctionSpec;
using sdk::Value;
using sdk::Values;
namespace fn = sdk::fn;
namespace status = sdk::status;

struct KeptRecord {
  // The store key; a slot's key appends '#' and the hex of the slot values to it, and Preserved
  // and Save cut at that '#' to find it again.
  std::string_view key;
  // The Set whose request keeps the values; for a record in the form of a
  // Read's reply (dir kReply), that Read.
  const FunctionSpec* row;
  size_t picks;  // in-values of the Set that pick the slot
  // kRequest for values kept from a Set's request; only the LAN record built in KeptRecords uses
  // kReply, keeping the whole encoded reply of InsideNewReadLanIP.
  Direction dir = Direction::kRequest;
};

namespace {

// The values kept by functions with behaviour of their own (the pairs of the
// function table are found through their store keys), and the Read that
// answers from them, if one does.
struct CustomKept {
  // key: the store key; set: the name of the Set row, looked up through sdk::Row.
  std::string_view key, set;
  // Leading in-values of the Set that pick the slot: 1 for per-number records such as DeviceVoice
  // or ClockAIDData, 0 for a single record.
  size_t picks;
  // Name of the Read answering from these values, or empty where no Read does.
  std::string_view read;
};
// Consulted by KeptBy to map a Read to its Set, and turned into KeptRecords entries after the
// records derived from the function table.
constexpr CustomKept kCustomKept[] = {
    {"ManagerCard", "NewSetManagerCard", 1, "NewReadManagerCard"},
    {"Scheduling", "NewSetDeviceScheduling", 0, "NewReadDeviceScheduling"},
    {"ControlDevice", "NewControlDevice", 0, ""},
    {"FixedUserParam", "NewFixedUserParam", 0, ""},
    {"WordParam", "NewWriteWordParam", 0, "NewReadWordParam"},
    {"WordPage", "NewWriteWordPage", 1, ""},
    {"FontLibrary", "FontBegin", 0, ""},
    {"DeviceTypeString", "InsideNewSetDeviceTypeString", 0, ""},
    {"ClockWIFI", "SetClockWIFI", 1, "ReadClockWIFI"},
    {"DeviceVoice", "SetDeviceVoice", 1, "ReadDeviceVoice"},
    {"CenProvClockID", "SetCenProvClockID", 0, "ReadCenProvClockID"},
    {"Alarm", "NewSetAlarm", 0, ""},
    {"Buzz", "Setbuzz", 0, ""},
    {"DeviceLogoBmp", "NewSetDeviceLogoBmp", 1, "NewReadDeviceLogoBmp"},
    {"DisplaySetup", "NewSetDisplaySetup", 1, "NewReadDisplaySetup"},
    {"DisplayScreen", "NewSetDisplayScreen", 0, ""},
    {"DisplayScroll", "NewSetDisplayScroll", 0, ""},
    {"ClockInResult", "NewSetClockInResult", 0, "NewReadClockInResult"},
    {"ClockMark", "NewSetClockMark", 0, "NewReadClockMark"},
    // Cards and tests.
    {"BlockParam", "NewSetBlockParam", 0, "NewReadBlockParam"},
    {"ICCardControl", "NewControlICCard", 0, ""},
    {"ICCardPassword", "NewWriteICCardPassWord", 1, ""},
    {"M1CardFormat", "SetM1CardFormatParam", 1, "ReadM1CardFormatParam"},
    {"RFIDCardPassword", "WriteRFIDCardPassword", 1, ""},
    {"WatchDog", "PrivateWatchDog", 0, ""},
    // Canteen settings.
    {"ConsumeTimeSpan", "SetConsumeTimeSpan", 1, ""},
    {"CardContrParam", "SetCardContrParam", 1, ""},
    {"MealListCardSaveFormat", "SetListCardSaveForamt", 0, ""},
    {"MealRecordSaveFormat", "SetRecordSaveFormat", 0, ""},
    {"CPUCardKeySeed", "SetCPUCardKeySeed", 0, ""},
    {"StaticAuthor", "setStaticAuthor", 1, ""},
    // Application identifiers, kept per record number.
    {"ClockAIDData", "SetClockAIDData", 1, "ReadClockAIDData"},
    // The canteen's manager cards, per card 1..4, and the consumption
    // strategies, kept as one text of lines "custom,strategy".
    {"ManagerCardEx", "SetManagerCardEx", 1, "ReadManagerCardEx"},
    {"ConsumeStrategy", "SetConsumeStrategy", 0, ""},
};

// The Set whose kept values a Read answers, or nullptr.
const FunctionSpec* KeptBy(const FunctionSpec& read) {
  // The function table's store pairs come first; kCustomKept is only searched by Read name when
  // the table pairs this Read with nothing.
  if (const FunctionSpec* set = sdk::StorePartner(read)) return set;
  for (const CustomKept& c : kCustomKept)
    if (c.read == read.name) return &sdk::Row(c.set);
  return nullptr;
}

// Keys NewInitDeviceSetting leaves alone: the terminal's identity, its
// communication settings, its fonts, and what the record, list and photo
// stores keep beside their data. Everything else is a setting it resets.
constexpr std::string_view kPreserved[] = {
    "PrivateSerial",      "DeviceTypeString", "DeviceTypeAndEdition", "LanIP",
    "LanIPAndMac",        "CommBaudRate",     "COMInfo",              "COMOuterModule",
    "RemoteIP",           "RemoteIPEx",       "ClockWIFI",            "FontLibrary",
    "WordParam",          "WordPage",         "WordBmp",              "RecordStorageFormat",
    "RecordReturnFormat", "ListCardSaveFormat", "NameListFormat",     "PhotoType",
    "FixedUserParam",
};
constexpr std::string_view kUserPrefix = "User:";  // the fixed user parameters
// The LAN record's key; its bytes follow InsideNewReadLanIP's reply layout, with no slot.
constexpr std::string_view kLanKey = "LanIP";
// The doors' state lives under this key in the layout of EncodeDoors and DecodeDoors, not in a
// Set's encoding.
constexpr std::string_view kDoorsKey = "Doors";

// The work modes kept one by one, in the order of the all-modes functions
// (whose eighth value, OperateControl, is kept with them only).
constexpr std::string_view kModeKeys[] = {"WorkMode",        "RecordSaveMode",    "ExtraInterMode",
                                          "RingControlMode", "AttendMachineMode", "DoorMachineMode",
                                          "ConsumeMachineMode"};
// The record holding all modes at once; Mirror and Reconcile copy between its values and kModeKeys
// by index.
constexpr std::string_view kAllModesKey = "AllDeviceWorkMode";

// The only speeds InsideNewSetCommBaudRate accepts.
constexpr int32_t kLineSpeeds[] = {1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400};
// Serial ports are numbered 1..4 in the baud-rate functions.
constexpr int32_t kSerialPorts = 4;
// NewSetDeviceCardLength takes 1..20.
constexpr int32_t kMaxCardLength = 20;
// Longest device type string InsideNewSetDeviceTypeString takes, in bytes.
constexpr size_t kMaxTypeString = 63;
// WIFI networks are numbered 0..15.
constexpr int32_t kWifiNetworks = 16;
constexpr int32_t kMaxNumbered = 255;  // voice prompts, logos, display setups
// NewWriteWordPage takes pages 0..65535.
constexpr int32_t kWordPages = 65536;
// An erasing NewWriteWordPage clears the 16 pages of its sector.
constexpr int32_t kPagesPerSector = 16;
// NewSetManagerCard and NewReadManagerCard take cards 1..4.
constexpr int32_t kManagerCards = 4;
// Cards and tests.
constexpr int32_t kCardBlocks = 64;        // blocks of an M1 card
constexpr int32_t kCardFormats = 16;       // M1 format and RFID password slots
constexpr int32_t kM1Entries = 16;         // entries of one M1 format block
// Check reads an int32 at this byte offset of the format block and refuses a count outside
// 0..kM1Entries.
constexpr size_t kM1CountAt = 8;           // the entry count in the M1 format block
// The password in force for a card type before any NewWriteICCardPassWord has kept one.
constexpr std::string_view kDefaultICCardPassword = "FFFFFFFFFFFF";
// A raw store entry with no record: PrivateAutoUpgrade sets it and PrivateNormalWork erases it.
constexpr std::string_view kUpgradeModeKey = "UpgradeMode";
// PrivateDeviceFunction: the parts a terminal tests, by action.
constexpr std::string_view kFunctionParts[] = {"", "keypad", "display", "card reader", "relay"};
// Canteen settings.
constexpr int32_t kConsumeSpans = 4;        // consumption time spans, index 0..3
constexpr int32_t kCanteenManagerCards = 4;  // ReadManagerCardEx / SetManagerCardEx, 1..4
constexpr size_t kManagerCardDigits = 8;    // a manager card: up to 8 hexadecimal digits
// ParseStrategies admits at most five digits and then this bound, so 65536..99999 are refused.
constexpr int64_t kMaxCustom = 65535;       // a strategy's custom (customer type) number
constexpr size_t kMaxStrategies = 256;      // strategies a terminal holds
// ReadConsumeStrategy may answer fewer, when the next line would not fit kLongTextSize - 1 bytes.
constexpr size_t kStrategiesPerPage = 16;   // lines one ReadConsumeStrategy answers at most

// The hexadecimal digits of a UTF-16LE text as bytes, in text order ("12AB"
// -> 12 AB); nullopt when it is no even run of at most `digits` of them.
std::optional<std::vector<uint8_t>> HexUnits(const std::vector<uint8_t>& utf16, size_t digits) {
  std::string text;
  // Each UTF-16 unit must have a zero high byte and a hexadecimal digit as low byte: '1' arrives
  // as 31 00.
  for (size_t i = 0; i + 1 < utf16.size(); i += 2) {
    if (utf16[i + 1] != 0 || !std::isxdigit(utf16[i])) return std::nullopt;
    text.push_back(static_cast<char>(utf16[i]));
  }
  // An odd byte count is caught here, because the loop skips a trailing single byte; an empty text
  // gives an empty byte run, not nullopt.
  if (utf16.size() % 2 != 0 || text.size() > digits || text.size() % 2 != 0) return std::nullopt;
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i < text.size(); i += 2)
    bytes.push_back(static_cast<uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
  return bytes;
}

// The consumption strategies: custom number -> the rest of its line.
using Strategies = std::map<int64_t, std::string>;

// Lines "custom,strategy" separated by CR, LF or CR LF (empty lines
// skipped); nullopt when a custom is no decimal 0..kMaxCustom or a line has
// no comma. A custom given twice keeps its last line.
std::optional<Strategies> ParseStrategies(std::string_view text) {
  Strategies out;
  size_t start = 0;
  while (start < text.size()) {
    // Either CR or LF ends a line; the LF of a CR LF pair then yields an empty line, which is
    // skipped.
    size_t end = text.find_first_of("\r\n", start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(start, end - start);
    start = end + 1;
    if (line.empty()) continue;
    const size_t comma = line.find(',');
    // The custom takes 1..5 characters before the first comma; everything after it, commas
    // included, is the strategy.
    if (comma == std::string_view::npos || comma == 0 || comma > 5) return std::nullopt;
    int64_t custom = 0;
    for (char c : line.substr(0, comma)) {
      if (c < '0' || c > '9') return std::nullopt;
      // Digits only, so no sign is taken, and five digits cannot overflow.
      custom = custom * 10 + (c - '0');
    }
    if (custom > kMaxCustom) return std::nullopt;
    // The map keeps customs ascending, which is the order the kept text and ReadConsumeStrategy
    // use.
    out[custom] = std::string(line.substr(comma + 1));
  }
  return out;
}

// Every line ends with CR LF, so the text reads back through ParseStrategies unchanged: custom 12
// with strategy "a,b" gives "12,a,b\r\n".
std::string StrategyLine(const Strategies::value_type& s) { return std::to_string(s.first) + "," + s.second + "\r\n"; }

// Lines in ascending custom order, as the map holds them.
std::string StrategiesText(const Strategies& all) {
  std::string text;
  for (const auto& s : all) text += StrategyLine(s);
  return text;
}


// A row counts as a Set when its reply carries no values.
bool IsSet(const FunctionSpec& f) { return sdk::ZeroValues(f, Direction::kReply).empty(); }

// Built once on first use and never changed afterwards, so the KeptRecord pointers held in Named
// and returned by KeptOf and ByKey stay valid.
const std::vector<KeptRecord>& KeptRecords() {
  static const std::vector<KeptRecord> records = [] {
    std::vector<KeptRecord> v;
    for (const FunctionSpec& f : sdk::kFunctions) {
      // Rows with a store key that also reply are the Reads; the record is made from their paired
      // Set only.
      if (f.store.empty() || !IsSet(f)) continue;
      const FunctionSpec* read = sdk::StorePartner(f);
      // The slot is picked by as many in-values as the paired Read sends; with no Read, nothing
      // picks a slot.
      const size_t picks = read ? sdk::ZeroValues(*read, Direction::kRequest).size() : 0;
      v.push_back({f.store, &f, picks});
    }
    // Appended after the table records, so ByKey returns a table record first if a key is in both.
    for (const CustomKept& c : kCustomKept) v.push_back({c.key, &sdk::Row(c.set), c.picks});
    // The LAN settings: several Sets change them, InsideNewReadLanIP answers
    // them whole.
    v.push_back({kLanKey, &sdk::Row("InsideNewReadLanIP"), 0, Direction::kReply});
    return v;
  }();
  return records;
}

// Only request records match, so the LAN record is never returned here; nullptr for a Set that
// keeps nothing.
const KeptRecord* KeptOf(const FunctionSpec& set) {
  for (const KeptRecord& k : KeptRecords())
    if (k.row == &set && k.dir == Direction::kRequest) return &k;
  return nullptr;
}

// The first record with this key; throws logic_error for a key no record has.
const KeptRecord& ByKey(std::string_view key) {
  for (const KeptRecord& k : KeptRecords())
    if (k.key == key) return k;
  throw std::logic_error("no kept record " + std::string(key));
}

// The named Set must keep values, since KeptOf's result is dereferenced.
const KeptRecord& BySet(std::string_view set) { return *KeptOf(sdk::Row(set)); }

// A Set's row cut after its slot values: what encodes and decodes them.
FunctionSpec HeadRow(const KeptRecord& k) {
  // Arguments are counted as they are sent in the request; once `picks` of them have passed, every
  // later argument becomes a default ArgSpec, so the row encodes only the slot values. With picks
  // 0 every argument is blanked.
  FunctionSpec head = *k.row;
  size_t sent = 0;
  for (ArgSpec& a : head.args) {
    if (sent == k.picks)
      a = ArgSpec{};
    else if (sdk::SentInRequest(a.kind))
      ++sent;
  }
  return head;
}

// The encoding of a Set's slot values: its request up to the last of them.
std::vector<uint8_t> Head(const KeptRecord& k, const Values& picks) {
  // No slot values: an empty head, so the slot key is the bare record key.
  if (k.picks == 0) return {};
  return sdk::EncodeArgs(HeadRow(k), Direction::kRequest, picks);
}

std::string SlotKey(const KeptRecord& k, const Values& picks) {
  std::string key(k.key);
  // A DeviceVoice slot for number 3 becomes "DeviceVoice#" followed by the hex of Head's bytes for
  // that 3, so each number has its own store entry.
  if (k.picks > 0) key += "#" + Hex(Head(k, picks));
  return key;
}

// The bytes a key answers before anything is kept: only CardLength has them, the four-byte
// encoding of Settings::kDefaultCardLength; nullopt makes KeptValues answer zeros.
std::optional<std::vector<uint8_t>> Default(std::string_view key) {
  if (key == "CardLength") {
    std::vector<uint8_t> v(4);
    EncodeInt32(v, 0, Settings::kDefaultCardLength);
    return v;
  }
  return std::nullopt;
}

// Keys Reset leaves alone; the part after '#' is dropped before the lookup, so every slot of a
// preserved record, and every "User:" copy, stays.
bool Preserved(std::string_view key) {
  if (key.substr(0, kUserPrefix.size()) == kUserPrefix) return true;
  const std::string_view base = key.substr(0, key.find('#'));
  return std::find(std::begin(kPreserved), std::end(kPreserved), base) != std::end(kPreserved);
}

std::vector<uint8_t> Bytes(std::string_view text) { return {text.begin(), text.end()}; }
std::string Text(const std::vector<uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

bool InRange(int64_t v, int64_t lo, int64_t hi) { return v >= lo && v <= hi; }

bool IsIPv4(const std::string& text) {
  in_addr a{};
  return ::inet_pton(AF_INET, text.c_str(), &a) == 1;
}

std::optional<int32_t> Port(const std::string& text) {
  // At most five decimal digits before atoi, so it cannot overflow; then 1..65535 holds: "0" and
  // "70000" are refused.
  if (text.empty() || text.size() > 5 ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  const int v = std::atoi(text.c_str());
  return v >= 1 && v <= 65535 ? std::optional<int32_t>(v) : std::nullopt;
}

// Six hexadecimal pairs separated by '-' or ':', written back upper case
// with '-'.
std::optional<std::string> MacText(const std::string& text) {
  // 17 characters are six pairs and five separators; positions 2, 5, 8, 11 and 14 (i % 3 == 2)
  // must be separators. "aa:bb:cc:dd:ee:ff" becomes "AA-BB-CC-DD-EE-FF".
  if (text.size() != 17) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i % 3 == 2) {
      if (c != '-' && c != ':') return std::nullopt;
      out.push_back('-');
    } else {
      if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
      out.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
    }
  }
  return out;
}

std::string HostOf(const sdk::SocketAddress& a) {
  std::string text = a.ToString();
  text = text.substr(0, text.rfind(':'));
  if (text.size() >= 2 && text.front() == '[') text = text.substr(1, text.size() - 2);
  return text;
}

// UTF-16 text (little-endian units) in an ANSI code page, at most `max`
// bytes; '?' for what the code page cannot hold.
std::vector<uint8_t> Ansi(const std::vector<uint8_t>& utf16, const std::string& code_page,
                          size_t max) {
  std::string out;
  // ConvertText's result is not looked at; whatever it wrote to out is returned.
  sdk::ConvertText(sdk::kUtf16, code_page, Text(utf16), max, &out);
  return Bytes(out);
}

bool ValidUtf16(const std::vector<uint8_t>& utf16) {
  std::string out;
  // utf16.size() * 2 bytes is more than any UTF-8 form of the text needs, so only a conversion
  // that does not complete makes the text invalid.
  return sdk::ConvertText(sdk::kUtf16, "UTF-8", Text(utf16), utf16.size() * 2, &out) ==
         sdk::ConvertResult::kDone;
}

// Lines separated by CR, LF or CR LF; a last line without a break counts.
int32_t Lines(const std::vector<uint8_t>& text) {
  int32_t n = 0;
  bool open = false;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' || text[i] == '\n') {
      ++n;
      open = false;
      // A CR LF pair counts once: "a\r\nb" is 2 lines, "a\r\n" is 1, "\n\n" is 2.
      if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      open = true;
    }
  }
  return n + (open ? 1 : 0);
}

// The doors: whether each is open and when it closes by itself (a day
// number of the host clock; 0: it stays open until closed).
struct Door {
  bool open = false;
  // 0 never times out; OpenAt treats a door past its time as shut without clearing the kept flag.
  double until = 0;
  bool OpenAt(double now) const { return open && (until == 0 || now < until); }
};
using Doors = std::array<Door, Settings::kDoors>;
// Per door: an int32 open flag, then a double closing time.
constexpr size_t kDoorSize = 4 + 8;

Doors DecodeDoors(const Store& store) {
  Doors d{};
  auto it = store.find(kDoorsKey);
  // No entry, or bytes of the wrong size, gives all doors shut.
  if (it == store.end() || it->second.size() != d.size() * kDoorSize) return d;
  for (size_t i = 0; i < d.size(); ++i) {
    d[i].open = DecodeInt32(it->second, i * kDoorSize) != 0;
    d[i].until = DecodeDouble(it->second, i * kDoorSize + 4);
  }
  return d;
}

void EncodeDoors(Store& store, const Doors& d) {
  std::vector<uint8_t> bytes(d.size() * kDoorSize);
  for (size_t i = 0; i < d.size(); ++i) {
    EncodeInt32(bytes, i * kDoorSize, d[i].open ? 1 : 0);
    EncodeDouble(bytes, i * kDoorSize + 4, d[i].until);
  }
  store[std::string(kDoorsKey)] = std::move(bytes);
}

// Values shown and taken by name: numbers in decimal, texts quoted with
// \xHH (UTF-16 texts \uHHHH) for bytes outside printable ASCII, tables in
// hexadecimal.
bool IsWide(ArgKind k) { return k == ArgKind::kInWideText; }
bool IsTable(ArgKind k) {
  return k == ArgKind::kInBlock || k == ArgKind::kOutBlock || k == ArgKind::kOutAIDRecords;
}
bool IsNumber(ArgKind k) {
  return k == ArgKind::kInInt32 || k == ArgKind::kInOutInt32 || k == ArgKind::kOutInt32 ||
         k == ArgKind::kOutInt64 || k == ArgKind::kInInt64 || k == ArgKind::kOutInt8;
}
bool IsDouble(ArgKind k) { return k == ArgKind::kInDouble || k == ArgKind::kOutDouble; }

// Doubles first use 15 significant digits and fall back to 17 when that does not read back equal,
// so Parse gets the same double again.
std::string Format(const ArgSpec& s, const Value& v) {
  if (IsNumber(s.kind)) return std::to_string(v.i);
  if (IsDouble(s.kind)) {
    char text[40];
    std::snprintf(text, sizeof text, "%.15g", v.d);
    if (std::strtod(text, nullptr) != v.d) std::snprintf(text, sizeof text, "%.17g", v.d);
    return text;
  }
  if (IsTable(s.kind)) return Hex(v.bytes);
  std::string out = "\"";
  char esc[8];
  auto plain = [&](unsigned c) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
      return true;
    }
    if (c >= 0x20 && c < 0x7F) {
      out.push_back(static_cast<char>(c));
      return true;
    }
    return false;
  };
  if (IsWide(s.kind)) {
    for (size_t i = 0; i + 1 < v.bytes.size(); i += 2) {
      // Low byte first; a trailing odd byte is not shown.
      const unsigned unit = v.bytes[i] | (v.bytes[i + 1] << 8);
      if (plain(unit)) continue;
      std::snprintf(esc, sizeof esc, "\\u%04x", unit);
      out += esc;
    }
  } else {
    for (uint8_t b : v.bytes) {
      if (plain(b)) continue;
      std::snprintf(esc, sizeof esc, "\\x%02x", b);
      out += esc;
    }
  }
  return out + "\"";
}

// The whole text must be a base-10 number in lo..hi; errno catches strtoll's overflow, so "12x",
// "" and "99999999999999999999" are refused.
std::optional<int64_t> Integer(std::string_view text, int64_t lo, int64_t hi) {
  std::string s(text);
  if (s.empty()) return std::nullopt;
  char* end = nullptr;
  errno = 0;
  const long long v = std::strtoll(s.c_str(), &end, 10);
  if (errno != 0 || end != s.c_str() + s.size() || v < lo || v > hi) return std::nullopt;
  return v;
}

std::optional<Value> Parse(const ArgSpec& s, std::string_view text) {
  Value v;
  if (IsNumber(s.kind)) {
    // The 64-bit kinds take the int64 range, every other number kind the int32 range: "3000000000"
    // fails for kInInt32.
    const bool wide = s.kind == ArgKind::kInInt64 || s.kind == ArgKind::kOutInt64;
    auto n = Integer(text, wide ? INT64_MIN : INT32_MIN, wide ? INT64_MAX : INT32_MAX);
    if (!n) return std::nullopt;
    v.i = *n;
    return v;
  }
  if (IsDouble(s.kind)) {
    std::string t(text);
    char* end = nullptr;
    v.d = std::strtod(t.c_str(), &end);
    // Empty text or text left after the number is refused.
    if (t.empty() || end != t.c_str() + t.size()) return std::nullopt;
    return v;
  }
  if (IsTable(s.kind)) {
    auto bytes = FromHex(text);
    // Hex no longer than the argument, padded with zeros to it: "0102" for a 4-byte block gives 01
    // 02 00 00.
    if (!bytes || bytes->size() > s.size) return std::nullopt;
    bytes->resize(s.size, 0);
    v.bytes = std::move(*bytes);
    return v;
  }
  // Texts must be quoted, in the form Format writes.
  if (text.size() < 2 || text.front() != '"' || text.back() != '"') return std::nullopt;
  text = text.substr(1, text.size() - 2);
  auto put = [&](unsigned unit) {
    v.bytes.push_back(static_cast<uint8_t>(unit));
    if (IsWide(s.kind)) v.bytes.push_back(static_cast<uint8_t>(unit >> 8));
  };
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') return std::nullopt;
    if (c != '\\') {
      if (IsWide(s.kind) && static_cast<unsigned char>(c) >= 0x80) return std::nullopt;
      put(static_cast<unsigned char>(c));
      continue;
    }
    if (++i >= text.size()) return std::nullopt;
    const char e = text[i];
    const size_t digits = e == 'x' ? 2 : e == 'u' ? 4 : 0;
    if (digits == 0) {
      if (e != '"' && e != '\\') return std::nullopt;
      put(static_cast<unsigned char>(e));
      continue;
    }
    if ((e == 'u' && !IsWide(s.kind)) || i + digits >= text.size()) return std::nullopt;
    unsigned value = 0;
    for (size_t d = 1; d <= digits; ++d) {
      const char h = text[i + d];
      if (!std::isxdigit(static_cast<unsigned char>(h))) return std::nullopt;
      value = value * 16 + static_cast<unsigned>(std::isdigit(static_cast<unsigned char>(h))
                                                     ? h - '0'
                                                     : std::tolower(h) - 'a' + 10);
    }
    // put writes one byte, or two little-endian bytes for a wide text.
    put(value);
    i += digits;
  }
  // kInBytes runs may fill the whole field; other texts leave one byte, so a 32-byte field takes
  // 31 characters, twice that many bytes for a wide text.
  const size_t max = s.kind == ArgKind::kInBytes ? s.size : s.size - 1;
  if (v.bytes.size() > (IsWide(s.kind) ? 2 * max : max)) return std::nullopt;
  return v;
}

bool Travels(ArgKind kind, Direction dir) {
  return dir == Direction::kRequest ? sdk::SentInRequest(kind) : sdk::SentInReply(kind);
}

// The index among a row's in-values (resp. reply values) of argument a.
size_t ValueIndex(const FunctionSpec& f, size_t a, Direction dir) {
  // Counts the earlier arguments that travel in dir: with arguments (in, out, in), argument 2 is
  // in-value 1.
  size_t n = 0;
  for (size_t k = 0; k < a; ++k)
    if (Travels(f.args[k].kind, dir)) ++n;
  return n;
}

// The argument index of value n travelling in `dir`.
size_t ArgOfValue(const FunctionSpec& f, size_t n, Direction dir) {
  // The inverse of ValueIndex; kMaxArgs when fewer than n + 1 values travel in dir.
  for (size_t a = 0; a < sdk::ArgCount(f); ++a)
    if (Travels(f.args[a].kind, dir) && n-- == 0) return a;
  return sdk::kMaxArgs;
}

size_t InArg(const FunctionSpec& f, size_t n) { return ArgOfValue(f, n, Direction::kRequest); }

// One name a value can be asked for by.
struct Named {
  // The row and argument a name resolves to.
  const FunctionSpec* row;
  size_t arg;
  const KeptRecord* kept;  // null: the Read row answers it
};

// Kept values first, each argument after the slot-picking ones of every record in its direction,
// then every reply argument of each served Read; the same parameter name may so appear more than
// once, which Resolve settles.
std::vector<Named> Names() {
  std::vector<Named> out;
  for (const KeptRecord& k : KeptRecords())
    for (size_t a = 0; a < sdk::ArgCount(*k.row); ++a)
      if (Travels(k.row->args[a].kind, k.dir) && ValueIndex(*k.row, a, k.dir) >= k.picks)
        out.push_back({k.row, a, &k});
  auto reads = [&](const FunctionSpec& f) {
    if (!Settings::Serves(f) || IsSet(f)) return;
    for (size_t a = 0; a < sdk::ArgCount(f); ++a)
      if (sdk::SentInReply(f.args[a].kind)) out.push_back({&f, a, nullptr});
  };
  for (const FunctionSpec& f : sdk::kFunctions) reads(f);
  return out;
}

// "Function.Argument#slot", the function and the slot optional.
struct Query {
  std::string_view function, argument;
  std::optional<std::string_view> slot;
};

// "NewSetX.Arg#3" gives function "NewSetX", argument "Arg" and slot "3"; the slot is cut first, so
// a '.' inside it is not taken for the separator, and "Arg" alone has an empty function.
Query Split(std::string_view name) {
  Query q;
  const size_t hash = name.find('#');
  if (hash != std::string_view::npos) {
    q.slot = name.substr(hash + 1);
    name = name.substr(0, hash);
  }
  const size_t dot = name.find('.');
  if (dot != std::string_view::npos) {
    q.function = name.substr(0, dot);
    name = name.substr(dot + 1);
  }
  q.argument = name;
  return q;
}

// The one entry a query names. A name both kept by a Set and answered by
// the Read of that Set's values is the kept one.
const Named& Resolve(const std::vector<Named>& names, const Query& q) {
  std::vector<const Named*> found;
  for (const Named& n : names) {
    if (sdk::ParamName(*n.row, n.arg) != q.argument) continue;
    if (!q.function.empty() && n.row->name != q.function) continue;
    found.push_back(&n);
  }
  // A Read's entry is dropped when a kept entry also matches for the same row or for the Set whose
  // values that Read answers, so a name shared by a Set and its Read resolves to the kept value.
  std::erase_if(found, [&](const Named* n) {
    if (n->kept) return false;
    const FunctionSpec* set = KeptBy(*n->row);
    return std::any_of(found.begin(), found.end(), [&](const Named* k) {
      return k->kept && (k->row == set || k->row == n->row);
    });
  });
  // Exactly one match is required; none or several throw invalid_argument, several listing every
  // candidate.
  if (found.size() == 1) return *found.front();
  if (found.empty())
    throw std::invalid_argument("no setting " + std::string(q.function) +
                                (q.function.empty() ? "" : ".") + std::string(q.argument));
  std::string which;
  for (const Named* n : found)
    which += (which.empty() ? "" : " ") + std::string(n->row->name) + "." + std::string(q.argument);
  throw std::invalid_argument("ambiguous name " + std::string(q.argument) + ": " + which);
}

// The slot values a query gives for a row whose first `picks` in-values
// pick the slot.
Values Slot(const FunctionSpec& row, size_t picks, const Query& q) {
  const std::string name = std::string(row.name) + "." + std::string(q.argument);
  // A row with no slot values refuses a "#slot", and one with them requires it.
  if (picks == 0) {
    if (q.slot) throw std::invalid_argument(name + " takes no slot");
    return {};
  }
  if (!q.slot) throw std::invalid_argument(name + " needs a slot: " + name + "#<slot>");
  // The kind of the row's first in-value decides how the slot text is read.
  const ArgSpec& s = row.args[InArg(row, 0)];
  Value v;
  if (IsNumber(s.kind)) {
    auto n = Integer(*q.slot, INT32_MIN, INT32_MAX);
    if (!n) throw std::invalid_argument("bad slot: " + std::string(*q.slot));
    v.i = *n;
  } else if (!q.slot->empty() && q.slot->front() == '"') {  // a text in the quoted form
    auto text = Parse(s, *q.slot);
    if (!text) throw std::invalid_argument("bad slot: " + std::string(*q.slot));
    v = std::move(*text);
  } else {
    v.bytes = Bytes(*q.slot);
  }
  return {v};
}

}  // namespace

// ---------------------------------------------------------------------------

bool Settings::Serves(const FunctionSpec& f) {
  // Names uses this to choose the Reads it lists and Change the action Sets it offers: every row
  // with a store key counts, plus the functions coded here.
  if (!f.store.empty()) return true;
  switch (f.code) {
    case fn::kNewSetManagerCard:
    case fn::kNewReadManagerCard:
    case fn::kNewReadDeviceScheduling:
    case fn::kNewSetDeviceScheduling:
    case fn::kNewInitDeviceSetting:
    case fn::kNewControlDevice:
    case fn::kNewFixedUserParam:
    case fn::kReadClockSerialNo:
    case fn::kNewReadWordParam:
    case fn::kNewWriteWordParam:
    case fn::kNewWriteWordPage:
    case fn::kFontBegin:
    case fn::kFontData:
    case fn::kFontEnd:
    case fn::kNewGetClockModel:
    case fn::kNewGetDeviceType:
    case fn::kInsideNewReadDeviceSerial:
    case fn::kInsideNewSetLanIP:
    case fn::kInsideNewReadLanIP:
    case fn::kInsideNewSetDeviceTypeString:
    case fn::kChangeDeviceLanguage:
    case fn::kReadClockWIFI:
    case fn::kSetClockWIFI:
    case fn::kReadDeviceVoice:
    case fn::kSetDeviceVoice:
    case fn::kReadCenProvClockID:
    case fn::kSetCenProvClockID:
    case fn::kNewReadDoorState:
    case fn::kNewSetDoorOpen:
    case fn::kNewSetAlarm:
    case fn::kSetbuzz:
    case fn::kNewRealControlDoor:
    case fn::kNewRealReadDoorState:
    case fn::kNewReadDeviceLogoBmp:
    case fn::kNewSetDeviceLogoBmp:
    case fn::kNewReadDisplaySetup:
    case fn::kNewSetDisplaySetup:
    case fn::kNewSetDisplayScreen:
    case fn::kNewSetDisplayScroll:
    case fn::kNewReadClockInResult:
    case fn::kNewSetClockInResult:
    case fn::kNewSetClockMark:
    case fn::kNewReadClockMark:
    // Cards and tests.
    case fn::kNewReadBlockParam:
    case fn::kNewSetBlockParam:
    case fn::kNewControlICCard:
    case fn::kNewWriteICCardPassWord:
    case fn::kReadM1CardFormatParam:
    case fn::kSetM1CardFormatParam:
    case fn::kWriteRFIDCardPassword:
    case fn::kPrivateReadSystemInfo:
    case fn::kPrivateDeviceFunction:
    case fn::kPrivateWatchDog:
    case fn::kPrivateUpgrade:
    case fn::kPrivateAutoUpgrade:
    case fn::kPrivateNormalWork:
    // Canteen settings.
    case fn::kReadConsumeTimeSpan:
    case fn::kSetConsumeTimeSpan:
    case fn::kReadCardContrParam:
    case fn::kSetCardContrParam:
    case fn::kGetCurrentWorkModelSta:
    case fn::kReadListCardSaveFormat:
    case fn::kSetListCardSaveForamt:
    case fn::kReadRecordSaveFormat:
    case fn::kSetRecordSaveFormat:
    case fn::kSetCPUCardKeySeed:
    case fn::kSetStaticAuthor:
    case fn::kReadClockAIDData:
    case fn::kSetClockAIDData:
    case fn::kReadManagerCardEx:
    case fn::kSetManagerCardEx:
    case fn::kSetConsumeStrategy:
    case fn::kReadConsumeStrategy:
      return true;
    default:
      return false;
  }
}

int32_t Settings::Execute(const FunctionSpec& f, const Values& in, const TerminalFacts& t,
                          Values* out, SettingsOutcome* outcome) {
  // Check comes first, so a refused call changes neither the store nor the outcome.
  if (int32_t st = Check(f, in); st != status::kOK) return st;
  // SetConsumeStrategy merges into the kept text and answers counts, so it cannot take the plain
  // Set path.
  if (f.code == fn::kSetConsumeStrategy) return SetStrategies(in, out, outcome);
  if (f.code == fn::kNewSetBlockParam) {
    // The block numbers go both ways: the terminal answers what it kept.
    Put(BySet("NewSetBlockParam"), in);
    *out = in;
    outcome->changed = true;
    return status::kOK;
  }
  // Reads answer without touching the store; Sets clear out, answer nothing, and go to Custom.
  if (!IsSet(f)) return Read(f, in, t, out);
  out->clear();
  return Custom(f, in, t, outcome);
}

// Arguments the terminal refuses (12) before it does anything.
int32_t Settings::Check(const FunctionSpec& f, const Values& in) const {
  // Every case reads in-values by position, so `in` must hold the row's in-values in order;
  // functions with no case are never refused here.
  auto refuse = [](bool bad) { return bad ? status::kBadArgument : status::kOK; };
  switch (f.code) {
    case fn::kNewSetManagerCard:
    case fn::kNewReadManagerCard:
      return refuse(!InRange(in[0].i, 1, kManagerCards));
    case fn::kNewSetDeviceCardLength:
      return refuse(!InRange(in[0].i, 1, kMaxCardLength));
    case fn::kInsideNewReadCommBaudRate:
      return refuse(!InRange(in[0].i, 1, kSerialPorts));
    case fn::kInsideNewSetCommBaudRate:
      // A port 1..4 and a speed from kLineSpeeds: (2, 9600) passes, (2, 9601) is refused.
      return refuse(!InRange(in[0].i, 1, kSerialPorts) ||
                    std::find(std::begin(kLineSpeeds), std::end(kLineSpeeds), in[1].i) ==
                        std::end(kLineSpeeds));
    case fn::kSetDeviceLanguage:
      return refuse(!InRange(in[0].i, 0, 2));
    case fn::kChangeDeviceLanguage:
      return refuse(!InRange(in[0].i, 0, 1));
    case fn::kInsideNewSetDeviceTypeString:
      // The type string must hold 1..63 bytes.
      return refuse(in[0].bytes.empty() || in[0].bytes.size() > kMaxTypeString);
    case fn::kReadClockWIFI:
    case fn::kSetClockWIFI:
      return refuse(!InRange(in[0].i, 0, kWifiNetworks - 1));
    case fn::kReadDeviceVoice:
      return refuse(!InRange(in[0].i, 0, kMaxNumbered));
    case fn::kSetDeviceVoice:
      return refuse(!InRange(in[0].i, 0, kMaxNumbered) || !ValidUtf16(in[1].bytes));
    case fn::kSetCenProvClockID:
      return refuse(!ValidUtf16(in[0].bytes) || !ValidUtf16(in[1].bytes));
    case fn::kNewReadDeviceLogoBmp:
    case fn::kNewReadDisplaySetup:
      return refuse(!InRange(in[0].i, 0, kMaxNumbered));
    // Cards and tests.
    case fn::kNewSetBlockParam:
      return refuse(!InRange(in[0].i, 0, kCardBlocks - 1) || !InRange(in[1].i, 0, kCardBlocks - 1) ||
                    !InRange(in[2].i, 0, kCardBlocks - 1));
    case fn::kNewControlICCard:
      return refuse(!InRange(in[1].i, 0, kCardBlocks - 1));
    case fn::kNewWriteICCardPassWord:
      return refuse(!InRange(in[0].i, 0, 1) || in[2].bytes.empty());
    case fn::kReadM1CardFormatParam:
      return refuse(!InRange(in[0].i, 0, kCardFormats - 1));
    case fn::kSetM1CardFormatParam:
      // The declared length must equal the block's size, and the entry count at byte 8 must be
      // 0..16.
      return refuse(!InRange(in[0].i, 0, kCardFormats - 1) ||
                    in[2].i != static_cast<int64_t>(in[1].bytes.size()) ||
                    !InRange(DecodeInt32(in[1].bytes, kM1CountAt), 0, kM1Entries));
    case fn::kWriteRFIDCardPassword:
      return refuse(!InRange(in[0].i, 0, kCardFormats - 1) ||
                    in[2].i != static_cast<int64_t>(in[1].bytes.size()));
    case fn::kPrivateReadSystemInfo:
      return refuse(!InRange(in[0].i, 1, 3));
    case fn::kPrivateDeviceFunction:
      return refuse(!InRange(in[0].i, 0, static_cast<int64_t>(std::size(kFunctionParts)) - 1));
    case fn::kPrivateWatchDog:
      return refuse(!InRange(in[0].i, 0, 1));
    case fn::kNewSetDeviceLogoBmp:
    case fn::kNewSetDisplaySetup:
      return refuse(!InRange(in[0].i, 0, kMaxNumbered) ||
                    in[2].i != static_cast<int64_t>(in[1].bytes.size()));
    case fn::kNewSetDisplayScreen:
    case fn::kNewSetDisplayScroll:
      // The screen number must not be negative, and the length must match the data.
      return refuse(in[0].i < 0 || in[2].i != static_cast<int64_t>(in[1].bytes.size()));
    case fn::kNewSetClockMark:
      return refuse(!InRange(in[0].i, 0, 255));
    case fn::kNewWriteWordParam:
      return refuse(in[1].i < 0);
    case fn::kNewWriteWordPage:
      return refuse(!InRange(in[0].i, 0, kWordPages - 1) || !InRange(in[1].i, 0, 1));
    // One '0' or '1' per door, no more than kDoors of them: "101" opens the first and third doors
    // in Custom.
    case fn::kNewSetDoorOpen: {
      const auto& text = in[0].bytes;
      return refuse(text.empty() || text.size() > static_cast<size_t>(kDoors) ||
                    !std::all_of(text.begin(), text.end(),
                                 [](uint8_t c) { return c == '0' || c == '1'; }));
    }
    case fn::kNewRealControlDoor:
      return refuse(!InRange(in[0].i, 0, 2));
    // Canteen settings.
    case fn::kSetConsumeTimeSpan:
      return refuse(!InRange(in[0].i, 0, kConsumeSpans - 1));
    case fn::kSetListCardSaveForamt:
      return refuse(in[1].i != static_cast<int64_t>(in[0].bytes.size()));
    case fn::kSetCPUCardKeySeed:
      return refuse(!ValidUtf16(in[0].bytes) || !ValidUtf16(in[1].bytes));
    case fn::kReadManagerCardEx:
      return refuse(!InRange(in[0].i, 1, kCanteenManagerCards));
    case fn::kSetManagerCardEx:
      return refuse(!InRange(in[0].i, 1, kCanteenManagerCards) || !HexUnits(in[2].bytes, kManagerCardDigits) ||
                    !ValidUtf16(in[3].bytes));
    case fn::kSetConsumeStrategy:
      return refuse(!ParseStrategies(Text(in[0].bytes)));
    case fn::kReadConsumeStrategy:  // BeginCustom, StartIndex, EndCustom
      // BeginCustom and EndCustom within 0..65535 with EndCustom not below BeginCustom, and
      // StartIndex not negative.
      return refuse(!InRange(in[0].i, 0, kMaxCustom) || !InRange(in[2].i, in[0].i, kMaxCustom) || in[1].i < 0);
    case fn::kSetClockAIDData:
      return refuse(!InRange(in[0].i, 0, sdk::aid_layout::kRecords - 1) || !ValidUtf16(in[4].bytes) ||
                    !ValidUtf16(in[5].bytes));
    case fn::kSetStaticAuthor:
      // in[1] times two may not exceed in[2]'s byte count: 3 needs at least 6 bytes.
      return refuse(in[1].i < 0 || static_cast<size_t>(in[1].i) * 2 > in[2].bytes.size() || !ValidUtf16(in[2].bytes));
    default:
      return status::kOK;
  }
}

int32_t Settings::Read(const FunctionSpec& f, const Values& in, const TerminalFacts& t,
                       Values* out) const {
  // Functions whose answer is built from several records or from TerminalFacts have cases here;
  // the rest fall to the generic path at the end.
  switch (f.code) {
    case fn::kNewReadManagerCard: {
      // The card number picks the slot; the first two kept values answer.
      Values v = KeptValues(BySet("NewSetManagerCard"), {in[0]});  // Control, card, password
      *out = {v[0], v[1]};
      return status::kOK;
    }
    case fn::kNewReadDeviceScheduling: {
      Values v = KeptValues(BySet("NewSetDeviceScheduling"), {});
      *out = {Value{.i = v[0].bytes.empty() ? 0 : 1}, v[0]};
      return status::kOK;
    }
    case fn::kReadClockSerialNo:
      *out = {Value{.bytes = Bytes(std::to_string(Serial(t)))}};
      return status::kOK;
    case fn::kInsideNewReadDeviceSerial:
      *out = {Value{.i = 8}, Value{.i = Serial(t)}};
      return status::kOK;
    case fn::kPrivateReadDeviceSerial:
      // Once PrivateSerial is kept, break sends this Read to the generic path, which answers what
      // its Set kept.
      if (!store_.count("PrivateSerial")) {
        *out = {Value{.i = t.id}, Value{.i = Serial(t)}};
        return status::kOK;
      }
      break;
    case fn::kNewGetDeviceType:
      *out = {Value{.d = t.generation}};
      return status::kOK;
    case fn::kNewGetClockModel: {
      std::string type = Text(KeptValues(BySet("InsideNewSetDeviceTypeString"), {})[0].bytes);
      // Without a kept type string, model 5 and version 1.2 answer "TARNVALE-5 V1.20".
      if (type.empty()) type = "TARNVALE-" + std::to_string(t.model);
      char version[32];
      std::snprintf(version, sizeof version, " V%.2f", t.version);
      *out = {Value{.i = t.model}, Value{.d = t.version}, Value{.i = Class(t)},
              Value{.bytes = Bytes(type + version)}};
      return status::kOK;
    }
    case fn::kNewReadWordParam: {
      Values word = KeptValues(BySet("NewWriteWordParam"), {});  // type, start
      // The end is start plus the FontLibrary size: start 4096 and size 1000 answer end 5096; with
      // no font kept the end equals the start.
      const int64_t size = store_.count("FontLibrary")
                               ? KeptValues(ByKey("FontLibrary"), {})[1].i
                               : 0;
      *out = {word[0], word[1], Value{.i = word[1].i + size}};
      return status::kOK;
    }
    case fn::kInsideNewReadLanIP:
      *out = Lan(t);
      return status::kOK;
    case fn::kReadClockWIFI: {
      Values v = KeptValues(BySet("SetClockWIFI"), {in[0]});  // mode, name, password
      *out = {in[0], v[0], v[1], v[2]};
      return status::kOK;
    }
    case fn::kReadDeviceVoice: {
      Values v = KeptValues(BySet("SetDeviceVoice"), {in[0]});
      *out = {Value{.bytes = Ansi(v[0].bytes, CodePage(), f.args[2].size - 1)}};
      return status::kOK;
    }
    case fn::kReadCenProvClockID: {
      Values v = KeptValues(BySet("SetCenProvClockID"), {});
      *out = {Value{.bytes = Ansi(v[0].bytes, CodePage(), f.args[1].size - 1)},
              Value{.bytes = Ansi(v[1].bytes, CodePage(), f.args[2].size - 1)}};
      return status::kOK;
    }
    case fn::kNewReadDoorState: {
      std::string text;
      // One '1' per door open now and '0' otherwise, in door order.
      for (const Door& d : DecodeDoors(store_)) text.push_back(d.OpenAt(t.now) ? '1' : '0');
      *out = {Value{.bytes = Bytes(text)}};
      return status::kOK;
    }
    case fn::kNewRealReadDoorState: {
      // Bits 0..kDoors-1 are the doors open now, bit 8 the alarm and bit 9 the buzzer when their
      // first kept value is non-zero: door 0 open with the buzzer on answers 513.
      int64_t bits = 0;
      const Doors doors = DecodeDoors(store_);
      for (size_t i = 0; i < doors.size(); ++i)
        if (doors[i].OpenAt(t.now)) bits |= int64_t{1} << i;
      if (KeptValues(BySet("NewSetAlarm"), {})[0].i != 0) bits |= 1 << 8;
      if (KeptValues(BySet("Setbuzz"), {})[0].i != 0) bits |= 1 << 9;
      *out = {Value{.i = bits}};
      return status::kOK;
    }
    case fn::kNewReadDeviceLogoBmp:
    case fn::kNewReadDisplaySetup: {
      const char* set = f.code == fn::kNewReadDeviceLogoBmp ? "NewSetDeviceLogoBmp"
                                                            : "NewSetDisplaySetup";
      Values v = KeptValues(BySet(set), {in[0]});  // bytes, length
      // The block is padded or cut to the reply field, while the length answered is the kept byte
      // count.
      std::vector<uint8_t> block = v[0].bytes;
      block.resize(f.args[1].size, 0);
      *out = {Value{.bytes = std::move(block)}, Value{.i = static_cast<int64_t>(v[0].bytes.size())}};
      return status::kOK;
    }
    case fn::kNewReadClockInResult: {
      Values v = KeptValues(BySet("NewSetClockInResult"), {});
      *out = {Value{.i = Lines(v[0].bytes)}, v[0]};
      return status::kOK;
    }
    case fn::kNewReadClockMark: {
      Values v = KeptValues(BySet("NewSetClockMark"), {});  // mask, text
      *out = {v[0], v[1]};
      return status::kOK;
    }
    // Cards and tests.
    case fn::kNewReadBlockParam:
      *out = KeptValues(BySet("NewSetBlockParam"), {});
      return status::kOK;
    case fn::kReadM1CardFormatParam: {
      Values v = KeptValues(BySet("SetM1CardFormatParam"), {in[0]});  // block, length
      std::vector<uint8_t> block = v[0].bytes;
      block.resize(f.args[2].size, 0);
      *out = {Value{.bytes = std::move(block)}};
      return status::kOK;
    }
    case fn::kPrivateReadSystemInfo: {
      // 1: the model, 2: the flash size in KiB, 3: the firmware version in
      // hundredths.
      const int64_t key = in[0].i;
      // The version is rounded to hundredths: 2.05 answers 205.
      const int64_t v = key == 1   ? t.model
                        : key == 2 ? static_cast<int64_t>(t.flash_bytes / 1024)
                                   : static_cast<int64_t>(t.version * 100 + 0.5);
      *out = {Value{.i = v}};
      return status::kOK;
    }
    case fn::kPrivateDeviceFunction: {
      // Action 0 echoes the data sent; the others test one part, which
      // passes (1) and names itself.
      const int64_t act = in[0].i;
      // Action 2 answers "display ok" with length 10 and result 1.
      std::vector<uint8_t> data =
          act == 0 ? in[1].bytes : Bytes(std::string(kFunctionParts[act]) + " ok");
      const auto n = static_cast<int64_t>(data.size());
      *out = {Value{.i = act == 0 ? 0 : 1}, Value{.bytes = std::move(data)}, Value{.i = n}};
      return status::kOK;
    }
    case fn::kPrivateUpgrade:
      *out = {Value{.i = t.upgraded ? 1 : 0}};
      return status::kOK;
    // Canteen settings.
    case fn::kReadConsumeTimeSpan: {
      // Four spans of four int32 values, 16 bytes per span: span i, value k sits at byte 16 * i +
      // 4 * k, so span 2, value 1 is at byte 36.
      std::vector<uint8_t> table(sdk::kConsumeSpanTableSize, 0);
      for (int32_t i = 0; i < kConsumeSpans; ++i) {
        const Values v = KeptValues(BySet("SetConsumeTimeSpan"), {Value{.i = i}});
        for (size_t k = 0; k < 4; ++k) EncodeInt32(table, 16 * static_cast<size_t>(i) + 4 * k, static_cast<int32_t>(v[k].i));
      }
      *out = {Value{.bytes = std::move(table)}};
      return status::kOK;
    }
    case fn::kReadCardContrParam: {
      const KeptRecord& k = BySet("SetCardContrParam");
      const Values v = KeptValues(k, {in[0]});
      *out = {Value{.i = store_.count(SlotKey(k, {in[0]})) > 0 ? 1 : 0}};
      out->insert(out->end(), v.begin(), v.end());
      return status::kOK;
    }
    case fn::kGetCurrentWorkModelSta:
      *out = KeptValues(BySet("SetWorkModelSta"), {});
      return status::kOK;
    case fn::kReadManagerCardEx: {
      const Values v = KeptValues(BySet("SetManagerCardEx"), {in[0]});  // Control, card, password
      // The kept UTF-16 hexadecimal text becomes bytes again ("12AB" gives 12 AB), padded to
      // kTextBufferSize; a text that does not parse answers zeros.
      std::vector<uint8_t> block = HexUnits(v[1].bytes, kManagerCardDigits).value_or(std::vector<uint8_t>{});
      block.resize(sdk::kTextBufferSize, 0);
      *out = {v[0], Value{.bytes = std::move(block)}};
      return status::kOK;
    }
    case fn::kReadConsumeStrategy: {
      // The strategies of customs BeginCustom..EndCustom in custom order,
      // from the StartIndex-th of them (from 0): at most 16 whole lines
      // that fit the text. StrategyCount: the lines answered; LastCustom:
      // the custom of the last of them, -1 for none.
      const Strategies all =
          ParseStrategies(Text(KeptValues(BySet("SetConsumeStrategy"), {})[0].bytes)).value_or(Strategies{});
      std::string page;
      int64_t count = 0, last = -1, index = 0;
      // With customs 1, 5 and 9, BeginCustom 2, StartIndex 1 and EndCustom 9, the loop skips 5 as
      // index 0 and takes 9 as index 1, answering count 1 and LastCustom 9.
      for (auto it = all.lower_bound(in[0].i); it != all.end() && it->first <= in[2].i; ++it, ++index) {
        if (index < in[1].i) continue;
        const std::string line = StrategyLine(*it);
        // Stops at 16 lines or at the first line that would not fit, so only whole lines are
        // answered.
        if (count == static_cast<int64_t>(kStrategiesPerPage) || page.size() + line.size() > sdk::kLongTextSize - 1) break;
        page += line;
        ++count;
        last = it->first;
      }
      *out = {Value{.i = count}, Value{.i = last}, Value{.bytes = Bytes(page)}};
      return status::kOK;
    }
    case fn::kReadClockAIDData: {
      // Record i is what SetClockAIDData kept for number i; one never set
      // is (i, 0, 0, 0, "", "").
      Value table{.entries = sdk::aid_layout::kRecords};
      // Record i always carries i as its first value; values 1..3 and the two texts come from slot
      // i.
      for (uint32_t i = 0; i < sdk::aid_layout::kRecords; ++i) {
        const Values v = KeptValues(BySet("SetClockAIDData"), {Value{.i = i}});  // values 1..3, texts
        const std::vector<uint8_t> rec = sdk::EncodeAIDRecord(
            {.value = {static_cast<int32_t>(i), static_cast<int32_t>(v[0].i), static_cast<int32_t>(v[1].i),
                       static_cast<int32_t>(v[2].i)},
             .text1 = v[3].bytes,
             .text2 = v[4].bytes});
        table.bytes.insert(table.bytes.end(), rec.begin(), rec.end());
      }
      *out = {std::move(table)};
      return status::kOK;
    }
    case fn::kReadListCardSaveFormat: {
      const Values v = KeptValues(BySet("SetListCardSaveForamt"), {});
      std::vector<uint8_t> block = v[0].bytes;
      // The length answered is the kept size, taken before padding.
      const int64_t n = static_cast<int64_t>(block.size());
      block.resize(sdk::kTextBufferSize, 0);
      *out = {Value{.i = n}, Value{.bytes = std::move(block)}};
      return status::kOK;
    }
    case fn::kReadRecordSaveFormat: {
      const Values v = KeptValues(BySet("SetRecordSaveFormat"), {});
      *out = {v[1], v[0]};
      return status::kOK;
    }
    default:
      break;
  }
  // A Read of the table's pairs: what its Set kept for the slot it asks for.
  const FunctionSpec* set = sdk::StorePartner(f);
  const KeptRecord* k = set ? KeptOf(*set) : nullptr;
  if (k == nullptr) return status::kNotSupported;
  *out = KeptValues(*k, in);
  return status::kOK;
}

int32_t Settings::Custom(const FunctionSpec& f, const Values& in, const TerminalFacts& t,
                         SettingsOutcome* outcome) {
  switch (f.code) {
    case fn::kFontBegin:
    case fn::kFontData:
    case fn::kFontEnd:
      return Font(f.code, in, t, outcome);
    case fn::kInsideNewSetLanIP:
      return SetLan(in, t, outcome);
    case fn::kNewInitDeviceSetting:
      // in[0] of 1 restores the "User:" copies, but only once NewFixedUserParam has run, as that
      // call is what keeps FixedUserParam.
      Reset(in[0].i == 1 && store_.count("FixedUserParam") > 0);
      outcome->changed = true;
      return status::kOK;
    case fn::kNewFixedUserParam: {
      // Old "User:" copies go first so they are not copied again under "User:User:"; then each key
      // Reset would erase is copied under "User:", and break keeps the call's own values under
      // FixedUserParam.
      std::erase_if(store_, [](const auto& e) {
        return e.first.compare(0, kUserPrefix.size(), kUserPrefix) == 0;
      });
      Store user;
      for (const auto& [key, bytes] : store_)
        if (!Preserved(key)) user[std::string(kUserPrefix) + key] = bytes;
      store_.merge(user);
      break;
    }
    case fn::kChangeDeviceLanguage:
      // Kept under SetDeviceLanguage's record, so CodePage follows it; Check allows only 0 and 1
      // here.
      Put(BySet("SetDeviceLanguage"), {in[0]});
      outcome->changed = true;
      return status::kOK;
    case fn::kNewWriteWordPage:
      if (in[1].i == 1) {  // the sector holding the page is erased first
        // Page 37 with erasing clears pages 32..47, then break keeps page 37's new values.
        const int64_t first = in[0].i - in[0].i % kPagesPerSector;
        const KeptRecord& k = BySet("NewWriteWordPage");
        for (int64_t p = first; p < first + kPagesPerSector; ++p)
          store_.erase(SlotKey(k, {Value{.i = p}}));
      }
      break;
    // Cards and tests.
    case fn::kNewWriteICCardPassWord: {
      // The old password must be the one in force; both kept are the new.
      const KeptRecord& k = BySet("NewWriteICCardPassWord");
      std::vector<uint8_t> current = KeptValues(k, {in[0]})[1].bytes;
      if (current.empty()) current = Bytes(kDefaultICCardPassword);
      if (in[1].bytes != current) return status::kBadArgument;
      // in[2] is kept as both the old and the new password, so the next call must send it as the
      // old one.
      Put(k, {in[0], in[2], in[2]});
      outcome->changed = true;
      return status::kOK;
    }
    case fn::kPrivateAutoUpgrade:
      store_[std::string(kUpgradeModeKey)] = {1};
      outcome->changed = true;
      return status::kOK;
    case fn::kPrivateNormalWork:
      // changed only when upgrade mode was on.
      outcome->changed = store_.erase(std::string(kUpgradeModeKey)) > 0;
      return status::kOK;
    case fn::kNewSetDoorOpen:
    case fn::kNewRealControlDoor: {
      Doors doors = DecodeDoors(store_);
      // The door time in seconds is converted to days: 30 s closes about 0.000347 days after now;
      // held openings, or a time of 0 or less, never close by themselves.
      const int64_t open_seconds = KeptValues(BySet("NewSetDoorParam"), {})[0].i;
      auto open = [&](Door& d, bool held) {
        d.open = true;
        d.until = held || open_seconds <= 0 ? 0 : t.now + static_cast<double>(open_seconds) / 86400;
      };
      if (f.code == fn::kNewSetDoorOpen) {
        // Index i of the text is door i; a '0' leaves that door as it was.
        for (size_t i = 0; i < in[0].bytes.size(); ++i)
          if (in[0].bytes[i] == '1') open(doors[i], false);
      } else {
        for (Door& d : doors) {
          // 0 shuts every door, 1 opens each timed, 2 holds each open.
          if (in[0].i == 0) d = Door{};
          else open(d, in[0].i == 2);
        }
      }
      EncodeDoors(store_, doors);
      outcome->changed = true;
      return status::kOK;
    }
    default:
      break;
  }
  // Any other Set keeps its values, then Mirror brings values kept twice in step; kNotSupported
  // for a Set with no record.
  const KeptRecord* k = KeptOf(f);
  if (k == nullptr) return status::kNotSupported;
  Put(*k, in);
  Mirror(k->key);
  outcome->changed = true;
  return status::kOK;
}

// The lines sent replace the strategies of their customs and add the
// others; the terminal keeps all of them as one text in custom order, which
// must fit the request text (10239 bytes) and hold at most kMaxStrategies
// lines (12 otherwise, nothing kept). iResult: the lines kept by this call;
// iCount: the strategies held now.
int32_t Settings::SetStrategies(const Values& in, Values* out, SettingsOutcome* outcome) {
  const KeptRecord& k = BySet("SetConsumeStrategy");
  // An unparsable kept text counts as no strategies.
  Strategies all = ParseStrategies(Text(KeptValues(k, {})[0].bytes)).value_or(Strategies{});
  const std::optional<Strategies> sent = ParseStrategies(Text(in[0].bytes));
  if (!sent) return status::kBadArgument;
  for (const auto& [custom, line] : *sent) all[custom] = line;
  const std::string text = StrategiesText(all);
  // Checked on the merged strategies before Put, so a refusal leaves the kept text unchanged.
  if (all.size() > kMaxStrategies || text.size() > sdk::kLongTextSize - 1) return status::kBadArgument;
  Put(k, {Value{.bytes = Bytes(text)}});
  *out = {Value{.i = static_cast<int64_t>(sent->size())}, Value{.i = static_cast<int64_t>(all.size())}};
  outcome->changed = true;
  return status::kOK;
}

void Settings::Put(const KeptRecord& k, const Values& in) {
  // A reply record keeps the whole encoded reply under its bare key.
  if (k.dir == Direction::kReply) {
    store_[std::string(k.key)] = sdk::EncodeArgs(*k.row, Direction::kReply, in);
    return;
  }
  // `in` must begin with the slot values; only the encoding after the head is kept, so for
  // DeviceVoice (3, text) the text's bytes go under "DeviceVoice#" and the hex of the encoded 3.
  const std::vector<uint8_t> all = sdk::EncodeArgs(*k.row, Direction::kRequest, in);
  const Values picks(in.begin(), in.begin() + static_cast<ptrdiff_t>(k.picks));
  const size_t head = Head(k, picks).size();
  store_[SlotKey(k, picks)] = std::vector<uint8_t>(all.begin() + static_cast<ptrdiff_t>(head), all.end());
}

Values Settings::KeptValues(const KeptRecord& k, const Values& picks) const {
  // The row's zero values minus the slot values are the answer when nothing is kept and no default
  // applies.
  Values zero = sdk::ZeroValues(*k.row, k.dir);
  zero.erase(zero.begin(), zero.begin() + static_cast<ptrdiff_t>(k.picks));
  std::optional<std::vector<uint8_t>> kept;
  if (auto it = store_.find(SlotKey(k, picks)); it != store_.end())
    kept = it->second;
  else
    kept = Default(k.key);
  if (!kept) return zero;
  // The slot's head is put back before the kept bytes, so the whole request decodes with the Set's
  // row and the slot values are then dropped.
  std::vector<uint8_t> request = Head(k, picks);
  request.insert(request.end(), kept->begin(), kept->end());
  std::optional<Values> v = sdk::DecodeArgs(*k.row, k.dir, request);
  if (!v) return zero;  // bytes no Set of this kind wrote: as if never set
  v->erase(v->begin(), v->begin() + static_cast<ptrdiff_t>(k.picks));
  return *v;
}

// Values kept twice agree: the all-modes value and the single modes, the
// upload server of the plain and the extended functions.
void Settings::Mirror(std::string_view key) {
  const KeptRecord& all = ByKey(kAllModesKey);
  if (key == kAllModesKey) {
    const Values v = KeptValues(all, {});
    // All-modes value i goes to kModeKeys[i]; Put never calls Mirror, so this copy does not loop
    // back.
    for (size_t i = 0; i < std::size(kModeKeys); ++i) Put(ByKey(kModeKeys[i]), {v[i]});
    return;
  }
  for (size_t i = 0; i < std::size(kModeKeys); ++i) {
    if (key != kModeKeys[i]) continue;
    Values v = KeptValues(all, {});
    // A single mode replaces its place in the all-modes values, the others stay.
    v[i] = KeptValues(ByKey(kModeKeys[i]), {})[0];
    Put(all, v);
    return;
  }
  const KeptRecord& plain = ByKey("RemoteIP");  // address, port, type, parameter, length
  const KeptRecord& ex = ByKey("RemoteIPEx");   // address, port, type, LAN, wireless, parameter, length
  if (key == plain.key) {
    const Values p = KeptValues(plain, {});
    const Values x = KeptValues(ex, {});
    // The extended record's LAN and wireless values stay as kept, since the plain one has none.
    Put(ex, {p[0], p[1], p[2], x[3], x[4], p[3], p[4]});
  } else if (key == ex.key) {
    const Values x = KeptValues(ex, {});
    // Address, port, type, parameter and length go back to the plain record.
    Put(plain, {x[0], x[1], x[2], x[5], x[6]});
  }
}

void Settings::Reconcile() {
  const KeptRecord& all = ByKey(kAllModesKey);
  // Single modes kept override the matching all-modes values; nothing is written when neither the
  // all-modes record nor any single mode is kept.
  bool kept = store_.count(kAllModesKey) > 0;
  Values v = KeptValues(all, {});
  for (size_t i = 0; i < std::size(kModeKeys); ++i) {
    if (!store_.count(kModeKeys[i])) continue;
    v[i] = KeptValues(ByKey(kModeKeys[i]), {})[0];
    kept = true;
  }
  if (!kept) return;
  Put(all, v);
  // Mirror then writes every single mode from the merged values, also those not kept before.
  Mirror(kAllModesKey);
}

void Settings::Reset(bool to_fixed) {
  // Erases every key Preserved rejects; with to_fixed the "User:" copies are written back under
  // their plain keys and stay themselves, so "User:WorkMode" restores "WorkMode".
  std::erase_if(store_, [](const auto& e) { return !Preserved(e.first); });
  if (!to_fixed) return;
  Store back;
  for (const auto& [key, bytes] : store_)
    if (key.compare(0, kUserPrefix.size(), kUserPrefix) == 0) back[key.substr(kUserPrefix.size())] = bytes;
  for (auto& [key, bytes] : back) store_[key] = std::move(bytes);
}

// The ANSI code page of the terminal's texts: its language's.
std::string Settings::CodePage() const {
  // Language 1 gives code page 950, 2 gives 1252, anything else, 0 included, 936.
  switch (KeptValues(BySet("SetDeviceLanguage"), {})[0].i) {
    case 1: return std::string(sdk::CodePageName(950));
    case 2: return std::string(sdk::CodePageName(1252));
    default: return std::string(sdk::CodePageName(936));
  }
}

int64_t Settings::Serial(const TerminalFacts& t) const {
  if (!store_.count("PrivateSerial")) return t.serial;
  // Value 1 of PrivateSetDeviceSerial's kept values is the serial.
  return KeptValues(BySet("PrivateSetDeviceSerial"), {})[1].i;
}

std::string Settings::Mac(const TerminalFacts& t) const {
  if (!store_.count(kLanKey)) return t.mac;
  // Value 6 of the LAN values is MacAddr.
  return Text(Lan(t)[6].bytes);
}

// The generation is truncated: 3.7 gives class 3.
int32_t Settings::Class(const TerminalFacts& t) { return static_cast<int32_t>(t.generation); }

std::optional<int32_t> Settings::LineSpeed() const {
  // Port 1's kept speed; 0, never set, gives nullopt.
  const Values v = KeptValues(BySet("InsideNewSetCommBaudRate"), {Value{.i = 1}});
  if (v[0].i == 0) return std::nullopt;
  return static_cast<int32_t>(v[0].i);
}

// IPAddr, SubAddr, SubMask, TCPPort, UDPPort, AutoIP, MacAddr: as kept, or
// what the terminal has before any InsideNewSetLanIP.
Values Settings::Lan(const TerminalFacts& t) const {
  const FunctionSpec& read = sdk::Row("InsideNewReadLanIP");
  if (auto it = store_.find(kLanKey); it != store_.end())
    if (auto v = sdk::DecodeArgs(read, Direction::kReply, it->second)) return *v;
  const int64_t port = t.network ? t.bound.port() : 0;
  return {Value{.bytes = Bytes(t.network ? HostOf(t.bound) : "0.0.0.0")},
          Value{.bytes = Bytes("0.0.0.0")},
          Value{.bytes = Bytes("255.0.0.0")},
          Value{.i = port},
          Value{.i = port},
          Value{.i = 0},
          Value{.bytes = Bytes(t.mac)}};
}

std::optional<sdk::SocketAddress> Settings::KeptAddress(const TerminalFacts& t) const {
  // Only a kept LAN record gives an address, built from IPAddr and TCPPort.
  if (!t.network || !store_.count(kLanKey)) return std::nullopt;
  const Values lan = Lan(t);
  return sdk::ParseAddress(Text(lan[0].bytes), static_cast<int>(lan[3].i));
}

int32_t Settings::SetLan(const Values& in, const TerminalFacts& t, SettingsOutcome* outcome) {
  Values lan = Lan(t);
  const std::string text = Text(in[1].bytes);
  bool moves = false;
  // in[0] picks the field and in[1] carries its text; 1..3 write LAN values 0..2, and only an
  // address or port change can move the terminal.
  switch (in[0].i) {
    case 1:  // the address
    case 2:  // the gateway
    case 3:  // the subnet mask
      if (!IsIPv4(text)) return status::kBadArgument;
      lan[static_cast<size_t>(in[0].i - 1)].bytes = Bytes(text);
      moves = in[0].i == 1;
      break;
    case 4:
      if (auto mac = MacText(text)) {
        lan[6].bytes = Bytes(*mac);
        break;
      }
      return status::kBadArgument;
    case 5:  // the port, for TCP and UDP alike
      if (auto port = Port(text)) {
        // One port serves TCP and UDP alike.
        lan[3].i = lan[4].i = *port;
        moves = true;
        break;
      }
      return status::kBadArgument;
    case 6:
      if (text != "0" && text != "1") return status::kBadArgument;
      lan[5].i = text == "1";
      break;
    default:
      return status::kBadArgument;
  }
  // A move is refused when the new address does not parse or sdk::DestinationAllowed refuses it,
  // and reported in move_to only when it differs from the bound address.
  if (moves && t.network) {
    auto to = sdk::ParseAddress(Text(lan[0].bytes), static_cast<int>(lan[3].i));
    if (!to || !sdk::DestinationAllowed(*to)) return status::kBadArgument;
    if (to->ToString() != t.bound.ToString()) outcome->move_to = *to;
  }
  auto it = store_.find(kLanKey);
  // The LAN bytes before the change, empty when none were kept, so UndoMove can put them back.
  outcome->lan_before = it == store_.end() ? std::vector<uint8_t>() : it->second;
  Put(ByKey(kLanKey), lan);
  outcome->changed = true;
  return status::kOK;
}

void Settings::UndoMove(const SettingsOutcome& outcome) {
  // Nothing when lan_before was never set; an empty run means no LAN record existed, so it is
  // erased.
  if (!outcome.lan_before) return;
  if (outcome.lan_before->empty())
    store_.erase(std::string(kLanKey));
  else
    store_[std::string(kLanKey)] = *outcome.lan_before;
}

// A font library arrives as the firmware does: a begin, the pieces in
// order (a piece may be sent again), an end that checks it.
int32_t Settings::Font(uint16_t code, const Values& in, const TerminalFacts& t,
                       SettingsOutcome* outcome) {
  if (code == fn::kFontBegin) {
    // FontBegin starts a zero-filled upload of 1..flash_bytes bytes, replacing any upload still
    // open.
    if (in[1].i < 1 || in[1].i > static_cast<int64_t>(t.flash_bytes)) return status::kBadArgument;
    font_ = Upload{.type = static_cast<int32_t>(in[0].i),
                   .size = static_cast<int32_t>(in[1].i),
                   .check = static_cast<int32_t>(in[2].i),
                   .reserved = static_cast<int32_t>(in[3].i)};
    font_->bytes.assign(static_cast<size_t>(font_->size), 0);
    return status::kOK;
  }
  if (!font_) return status::kNoUpgradeMode;
  if (code == fn::kFontData) {
    const int64_t offset = in[0].i, length = in[1].i;
    if (length < 1 || length != static_cast<int64_t>(in[2].bytes.size())) return status::kBadArgument;
    // A piece may start anywhere up to what has arrived, so it may overlap but leave no gap: with
    // 512 bytes received, offset 256 or 512 passes and 600 is kBadSequence.
    if (offset < 0 || offset > static_cast<int64_t>(font_->received)) return status::kBadSequence;
    if (offset + length > font_->size) return status::kBadArgument;
    std::copy(in[2].bytes.begin(), in[2].bytes.end(), font_->bytes.begin() + offset);
    font_->received = std::max(font_->received, static_cast<size_t>(offset + length));
    return status::kOK;
  }
  // FontEnd ends the upload whatever follows; a failed check loses it.
  Upload done = std::move(*font_);
  font_.reset();
  if (in[0].i == 0) return status::kOK;  // dropped; the old font library stays
  // Every byte must have arrived and sdk::FrameCheck of the whole must equal the check given at
  // FontBegin.
  if (done.received < done.bytes.size() ||
      static_cast<int32_t>(sdk::FrameCheck(done.bytes)) != done.check)
    return status::kUpgradeFailed;
  Put(ByKey("FontLibrary"), {Value{.i = done.type}, Value{.i = done.size}, Value{.i = done.check},
                             Value{.i = done.reserved}});
  // The font's type is also written as NewWriteWordParam's first value, its start kept, so
  // NewReadWordParam answers the new type and end.
  const KeptRecord& word = BySet("NewWriteWordParam");
  Put(word, {Value{.i = done.type}, KeptValues(word, {})[1]});
  outcome->changed = true;
  return status::kOK;
}

// ---------------------------------------------------------------------------
// Inspection by name.

std::string Settings::Get(std::string_view name, const TerminalFacts& t) const {
  static const std::vector<Named> names = Names();
  const Query q = Split(name);
  const Named& n = Resolve(names, q);
  const ArgSpec& arg = n.row->args[n.arg];
  // Kept request values answer straight from the store; the index is shifted by picks because
  // KeptValues drops the slot values.
  if (n.kept && n.kept->dir == Direction::kRequest) {
    const Values picks = Slot(*n.row, n.kept->picks, q);
    const Values v = KeptValues(*n.kept, picks);
    return Format(arg, v.at(ValueIndex(*n.row, n.arg, Direction::kRequest) - n.kept->picks));
  }
  // What a Read answers (a record in the form of its reply included, which
  // the Read completes with the terminal's own values while none is kept).
  const Values in = Slot(*n.row, sdk::ZeroValues(*n.row, Direction::kRequest).size(), q);
  if (int32_t st = Check(*n.row, in); st != status::kOK)
    throw std::invalid_argument("refused with status " + std::to_string(st));
  Values out;
  if (int32_t st = Read(*n.row, in, t, &out); st != status::kOK)
    throw std::invalid_argument("refused with status " + std::to_string(st));
  return Format(arg, out.at(ValueIndex(*n.row, n.arg, Direction::kReply)));
}

void Settings::Change(std::string_view name, std::string_view value, const TerminalFacts& t,
                      SettingsOutcome* outcome) {
  // The Set functions and the values they take: kept ones first, then the
  // functions that act (NewSetDoorOpen, NewSetAlarm, ...).
  static const std::vector<Named> sets = [] {
    // Built once: kept request values, then every argument of the served Sets that keep nothing.
    std::vector<Named> v;
    for (const Named& n : Names())
      if (n.kept && n.kept->dir == Direction::kRequest) v.push_back(n);
    for (const FunctionSpec& f : sdk::kFunctions) {
      if (!Serves(f) || !IsSet(f) || KeptOf(f)) continue;
      for (size_t a = 0; a < sdk::ArgCount(f); ++a)
        if (sdk::SentInRequest(f.args[a].kind)) v.push_back({&f, a, nullptr});
    }
    return v;
  }();
  const Query q = Split(name);
  const Named& n = Resolve(sets, q);
  if (n.row->name == "FontBegin")  // kept by a font download only
    throw std::invalid_argument(std::string(n.row->name) + " is not set by name");
  const size_t picks = n.kept ? n.kept->picks : 0;
  Values in = Slot(*n.row, picks, q);
  // The other values start from what is kept, so changing one value leaves the rest; action Sets
  // start from zeros.
  Values rest = n.kept ? KeptValues(*n.kept, in) : [&] {
    Values zero = sdk::ZeroValues(*n.row, Direction::kRequest);
    return Values(zero.begin() + static_cast<ptrdiff_t>(picks), zero.end());
  }();
  in.insert(in.end(), rest.begin(), rest.end());
  const ArgSpec& arg = n.row->args[n.arg];
  auto v = Parse(arg, value);
  if (!v) throw std::invalid_argument("bad value for " + std::string(q.argument) + ": " + std::string(value));
  in.at(ValueIndex(*n.row, n.arg, Direction::kRequest)) = *v;
  // A byte run's length travels in another argument, set here to the parsed size.
  if (arg.kind == ArgKind::kInBytes)  // the run's length travels beside it
    in.at(ValueIndex(*n.row, arg.length_arg, Direction::kRequest)).i =
        static_cast<int64_t>(v->bytes.size());
  Values out;
  // Goes through Execute, so Check and the Set's own behaviour apply as on a call, and a refusal
  // throws.
  if (int32_t st = Execute(*n.row, in, t, &out, outcome); st != status::kOK)
    throw std::invalid_argument("refused with status " + std::to_string(st));
}

// ---------------------------------------------------------------------------
// The state file.

void Settings::Save(std::ostream& out, int64_t configured) const {
  // One "setting <configured> Function.Argument#slot value" line per kept value; an entry whose
  // key does not decode back to itself is written as "store <configured> key hex".
  for (const auto& [key, bytes] : store_) {
    // Kept values by name, one line each; what no record describes (the
    // doors' timers, the fixed user parameters) as bytes.
    const std::string_view base = std::string_view(key).substr(0, key.find('#'));
    const KeptRecord* k = nullptr;
    // The last record with this key is used.
    for (const KeptRecord& r : KeptRecords())
      if (r.key == base) k = &r;
    std::optional<Values> picks, values;
    if (k != nullptr) {
      picks = Values();
      if (k->picks > 0 && key.size() > base.size()) {
        auto slot = FromHex(std::string_view(key).substr(base.size() + 1));
        picks = slot ? sdk::DecodeArgs(HeadRow(*k), Direction::kRequest, *slot) : std::nullopt;
      }
      // The decoded slot must encode back to the same key, so a key that would read back
      // differently is written as bytes.
      if (picks && picks->size() == k->picks && SlotKey(*k, *picks) == key) {
        std::vector<uint8_t> whole = Head(*k, *picks);
        whole.insert(whole.end(), bytes.begin(), bytes.end());
        values = sdk::DecodeArgs(*k->row, k->dir, whole);
      }
    }
    if (!values) {
      out << "store " << configured << " " << key << " " << Hex(bytes) << "\n";
      continue;
    }
    std::string slot;
    if (k->picks > 0) {
      const ArgSpec& s = k->row->args[InArg(*k->row, 0)];
      slot = "#" + Format(s, picks->front());
      // Spaces in the slot become \x20 so the line still splits on spaces; Slot reads a quoted
      // slot back through Parse.
      for (size_t at; (at = slot.find(' ')) != std::string::npos;) slot.replace(at, 1, "\\x20");
    }
    // Each value after the slot values gets a line of its own, named by its argument.
    for (size_t j = k->picks; j < values->size(); ++j) {
      const size_t a = ArgOfValue(*k->row, j, k->dir);
      out << "setting " << configured << " " << k->row->name << "." << sdk::ParamName(*k->row, a)
          << slot << " " << Format(k->row->args[a], (*values)[j]) << "\n";
    }
  }
}

// False for a line with no space, a name with no function, a name that is no kept value, a bad
// value or any exception thrown on the way.
bool Settings::LoadSetting(std::string_view line) {
  static const std::vector<Named> names = Names();
  while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
  const size_t space = line.find(' ');
  if (space == std::string_view::npos) return false;
  std::string_view value = line.substr(space + 1);
  while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  try {
    const Query q = Split(line.substr(0, space));
    if (q.function.empty()) return false;
    const Named& n = Resolve(names, q);
    if (!n.kept) return false;
    const Values picks = Slot(*n.row, n.kept->picks, q);
    // Only the named value changes; the slot's other values stay as kept.
    Values values = KeptValues(*n.kept, picks);
    auto v = Parse(n.row->args[n.arg], value);
    if (!v) return false;
    values.at(ValueIndex(*n.row, n.arg, n.kept->dir) - n.kept->picks) = std::move(*v);
    // Put needs the slot values in front again to build the slot key.
    values.insert(values.begin(), picks.begin(), picks.end());
    Put(*n.kept, values);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace itarnvale::sim
