/*
 * Turns a terminal's stick record file into text lines and builds the name-list file a terminal
 * loads from a stick. RecordsToText checks the magic and record count, then writes one
 * comma-separated line per fixed-size record. The name list is kept in memory in one process-wide
 * slot guarded by a mutex: CreateNameListFile fills the header, each WriteNameList appends a line,
 * and CloseNameListFile adds the footer and writes the whole text. A call out of that order
 * returns kBadSequence. Both writers go through WriteWhole, which writes a temporary file and
 * renames it over the target.
 */
#include "StickFiles.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <vector>

#include "ICRecord.h"
#include "NameListLine.h"
#include "Status.h"

namespace itarnvale::sdk::stick {

namespace fs = std::filesystem;

namespace {

constexpr size_t kEntrySize = namelist_layout::kSize;
constexpr size_t kMaxHeaderText = 1023;

bool HasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

// Writes `bytes` to a new file beside `target` (created exclusively) and
// renames it over `target`. False (nothing left behind) when that fails.
bool WriteWhole(const fs::path& target, const std::string& bytes) {
  fs::path temp = target;
  temp += ".part";
  std::error_code ec;
  // A ".part" file left by an earlier failed write would make the exclusive open below fail, so it
  // is removed first.
  fs::remove(temp, ec);
  std::FILE* f = std::fopen(temp.string().c_str(), "wbx");
  if (f == nullptr) return false;
  // An empty text skips fwrite and still yields an empty file.
  const bool written = bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  const bool closed = std::fclose(f) == 0;
  // The rename runs only after a full write and a clean close; a rename failure sets ec and is
  // handled like a write failure.
  if (written && closed) fs::rename(temp, target, ec);
  if (!written || !closed || ec) {
    fs::remove(temp, ec);
    return false;
  }
  return true;
}

// The name-list file being written.
struct OpenList {
  fs::path target;    // the final name
  std::string text;   // everything written so far
  int32_t count = 0;  // entries written
};

std::mutex g_mu;
// Holds a value only between CreateNameListFile and CloseNameListFile.
std::optional<OpenList> g_open;  // guarded by g_mu

}  // namespace

// For example, serial 42 gives "NL42.TXT".
std::string NameListFileName(int64_t serial) { return "NL" + std::to_string(serial) + ".TXT"; }

int32_t RecordsToText(const char* stick_file, const char* out_file) {
  namespace R = records_layout;
  namespace I = icrecord_layout;
  if (stick_file == nullptr || out_file == nullptr || *stick_file == '\0' || *out_file == '\0')
    return status::kBadArgument;
  std::ifstream in(stick_file, std::ios::binary);
  if (!in) return status::kNoFile;
  const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (bytes.size() < R::kHeaderSize || std::memcmp(bytes.data(), R::kMagic, R::kMagicSize) != 0)
    return status::kFailed;
  const ConstBytes all(bytes);
  const uint32_t count = DecodeFixed32(all, R::kCount);
  // The division check runs first, so an oversized count is refused before count * I::kSize can
  // overflow. With count 2, the file must be exactly kHeaderSize + 2 * I::kSize bytes; trailing
  // bytes are refused too.
  if ((bytes.size() - R::kHeaderSize) / I::kSize < count || bytes.size() != R::kHeaderSize + count * I::kSize)
    return status::kFailed;
  std::string text;
  for (uint32_t i = 0; i < count; ++i) {
    // Records follow the header back to back, so record i starts at kRecords + i * I::kSize.
    const ConstBytes r = all.subspan(R::kRecords + i * I::kSize, I::kSize);
    text += DecodeText(r, I::kCardNo) + "," + DecodeText(r, I::kEmpNo) + "," + DecodeText(r, I::kEmpName) + "," +
            std::to_string(DecodeInt32(r, I::kDevId)) + "," + DecodeText(r, I::kCardTime) + "," +
            std::to_string(DecodeInt32(r, I::kMask)) + "," + std::to_string(DecodeInt32(r, I::kConsume)) + "," +
            std::to_string(DecodeInt32(r, I::kBlanace)) + "," + std::to_string(DecodeInt32(r, I::kTimes)) + "," +
            std::to_string(DecodeInt32(r, I::kFlag)) + "," + std::to_string(DecodeInt32(r, I::kPosSequ)) + "," +
            std::to_string(DecodeInt32(r, I::kCardSequ)) + "\r\n";
  }
  return WriteWhole(out_file, text) ? status::kOK : status::kWriteError;
}

int32_t CreateNameListFile(int64_t serial, const char* device_type, int32_t devid, int32_t length,
                           const char* format, int32_t control, const char* disk) {
  if (device_type == nullptr || format == nullptr || disk == nullptr || serial < 0) return status::kBadArgument;
  const std::string_view type(device_type), fmt(format);
  // A line break would let these values add their own lines to the header.
  if (type.size() > kMaxHeaderText || fmt.size() > kMaxHeaderText || HasLineBreak(type) || HasLineBreak(fmt))
    return status::kBadArgument;
  std::error_code ec;
  // A missing or non-directory disk returns kNoFile rather than kBadArgument.
  if (*disk == '\0' || !fs::is_directory(disk, ec)) return status::kNoFile;
  std::lock_guard lock(g_mu);
  // Only one name list may be open at a time; a second Create before Close is refused.
  if (g_open) return status::kBadSequence;
  OpenList list;
  list.target = fs::path(disk) / NameListFileName(serial);
  list.text = "[NameList]\r\nSerial=" + std::to_string(serial) + "\r\nDeviceType=" + std::string(type) +
              "\r\nDevid=" + std::to_string(devid) + "\r\nLength=" + std::to_string(length) +
              "\r\nFormat=" + std::string(fmt) + "\r\nControl=" + std::to_string(control) + "\r\n[Entries]\r\n";
  g_open = std::move(list);
  return status::kOK;
}

int32_t LineToEntry(const char* line, uint8_t* entry) {
  if (entry == nullptr) return status::kBadArgument;
  // The entry is zeroed before the line is checked, so a caller gets zeroes back even when parsing
  // fails.
  std::memset(entry, 0, kEntrySize);
  if (line == nullptr) return status::kBadArgument;
  NameListFields f;
  switch (ParseNameListLine(line, &f)) {
    case NameListLineError::kNone: break;
    case NameListLineError::kBadCard: return 24;  // the terminal's status for a bad card number
    case NameListLineError::kBadField: return status::kBadArgument;
  }
  EncodeNameListEntry(Bytes(entry, kEntrySize), f);
  return status::kOK;
}

int32_t WriteNameList(const uint8_t* entry) {
  const NameListFields f = DecodeNameListEntry(ConstBytes(entry, kEntrySize));
  const std::string line = NameListLine(f);
  // An entry with no card number is refused, and the open list is left unchanged.
  if (line.empty() || f.card_no.empty()) return status::kBadArgument;
  std::lock_guard lock(g_mu);
  if (!g_open) return status::kBadSequence;
  g_open->text += line + "\r\n";
  ++g_open->count;
  return status::kOK;
}

int32_t CloseNameListFile() {
  std::lock_guard lock(g_mu);
  if (!g_open) return status::kBadSequence;
  OpenList list = std::move(*g_open);
  // The slot is cleared before writing, so the list ends even when the write fails, and a new
  // Create can follow.
  g_open.reset();
  list.text += "[End]\r\nCount=" + std::to_string(list.count) + "\r\n";
  return WriteWhole(list.target, list.text) ? status::kOK : status::kWriteError;
}

}  // namespace itarnvale::sdk::stick
