/*
 * Simulates a terminal's NOR flash and firmware upgrade for the device protocol. The flash is a
 * sparse map from sector start to sector bytes, where an absent sector reads as erased, and
 * Execute dispatches the memory and upgrade function codes to handlers that return protocol
 * statuses. An upgrade is a sequence: Begin opens an image buffer, Data fills it in order, and End
 * checks it, parses its header and reports the new firmware version. Save and Load move the
 * written sectors and any upgraded version to and from state-file lines.
 */
#include "FlashStore.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <istream>
#include <ostream>
#include <string>

#include "HexText.h"
#include "Status.h"

namespace itarnvale::sim {

using sdk::Value;
using sdk::Values;
namespace fn = sdk::fn;
namespace status = sdk::status;

namespace {

constexpr uint8_t kErased = 0xFF;
constexpr std::string_view kFirmwareMark = "TARNVALE-FW ";
// The header line must end within the image's first 256 bytes, or the file is not taken as
// firmware.
constexpr size_t kMaxHeaderLine = 256;

// PrivateWriteMemory's WordAct.
constexpr int64_t kActWrite = 0;
constexpr int64_t kActErase = 1;

bool AllErased(const std::vector<uint8_t>& bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == kErased; });
}

}  // namespace

std::optional<FirmwareHeader> ParseFirmwareHeader(ConstBytes file) {
  // Only the first 256 bytes are examined, so a long image costs nothing extra to parse.
  const size_t limit = std::min(file.size(), kMaxHeaderLine);
  const std::string_view head(reinterpret_cast<const char*>(file.data()), limit);
  const size_t nl = head.find('\n');
  if (nl == std::string_view::npos || head.substr(0, kFirmwareMark.size()) != kFirmwareMark)
    return std::nullopt;
  // For "TARNVALE-FW version=2.5 model=7\n" the words left are "version=2.5" and "model=7", giving
  // version 2.5 and model 7.
  std::string_view rest = head.substr(kFirmwareMark.size(), nl - kFirmwareMark.size());
  if (!rest.empty() && rest.back() == '\r') rest.remove_suffix(1);
  FirmwareHeader h;
  bool have_version = false;
  while (!rest.empty()) {
    size_t space = rest.find(' ');
    std::string word(rest.substr(0, space));
    rest = space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
    // Doubled spaces yield empty words, which are skipped rather than rejected.
    if (word.empty()) continue;
    char* end = nullptr;
    // errno is cleared before each conversion so an ERANGE from it is not confused with an earlier
    // one.
    errno = 0;
    if (word.rfind("version=", 0) == 0) {
      const char* text = word.c_str() + 8;
      h.version = std::strtod(text, &end);
      if (end == text || *end != '\0' || errno != 0 || !std::isfinite(h.version)) return std::nullopt;
      have_version = true;
    } else if (word.rfind("model=", 0) == 0) {
      const char* text = word.c_str() + 6;
      long long m = std::strtoll(text, &end, 10);
      if (end == text || *end != '\0' || errno != 0 || m < INT32_MIN || m > INT32_MAX)
        return std::nullopt;
      h.model = static_cast<int32_t>(m);
    } else {
      // Any word other than version= or model= makes the whole header invalid; a repeated word
      // keeps its last value.
      return std::nullopt;
    }
  }
  // The model may be absent, but a header without a version is refused.
  if (!have_version) return std::nullopt;
  return h;
}

std::vector<uint8_t> FlashStore::Read(uint32_t address, uint32_t n) const {
  std::vector<uint8_t> out;
  out.reserve(n);
  for (uint32_t a = address; a < address + n; ++a) {
    // Address 5000 falls in the sector starting at 4096, at offset 904; a sector never written
    // reads as 0xFF.
    auto it = sectors_.find(a - a % kSectorSize);
    out.push_back(it == sectors_.end() ? kErased : it->second[a % kSectorSize]);
  }
  return out;
}

bool FlashStore::Serves(uint16_t code) {
  switch (code) {
    case fn::kPrivateReadMemory:
    case fn::kPrivateWriteMemory:
    case fn::kUpgradeBegin:
    case fn::kUpgradeData:
    case fn::kUpgradeEnd:
      return true;
    default:
      return false;
  }
}

int32_t FlashStore::Execute(uint16_t code, const Values& in, double* version, int32_t model,
                            Values* out, bool* changed) {
  *changed = false;
  out->clear();
  switch (code) {
    case fn::kPrivateReadMemory: return ReadMemory(in, out);
    case fn::kPrivateWriteMemory: return WriteMemory(in, changed);
    case fn::kUpgradeBegin: return Begin(in);
    case fn::kUpgradeData: return Data(in);
    case fn::kUpgradeEnd: return End(in, version, model, changed);
    default: return status::kNotSupported;
  }
}

// (kind, address, wanted) -> (count read, bytes, 8-bit sum of the bytes).
int32_t FlashStore::ReadMemory(const Values& in, Values* out) const {
  const int64_t kind = in[0].i, address = in[1].i, wanted = in[2].i;
  if (kind != sdk::kFlashMemoryKind) return status::kNotSupported;
  if (address < 0 || address >= size_ || wanted < 1) return status::kBadArgument;
  const auto n = static_cast<uint32_t>(
      std::min<int64_t>({wanted, kBlockSize, static_cast<int64_t>(size_) - address}));
  std::vector<uint8_t> bytes = Read(static_cast<uint32_t>(address), n);
  uint8_t sum = 0;
  // The sum wraps modulo 256: bytes 0xFF and 0x02 sum to 0x01.
  for (uint8_t b : bytes) sum = static_cast<uint8_t>(sum + b);
  *out = {Value{.i = n}, Value{.bytes = std::move(bytes)}, Value{.i = sum}};
  return status::kOK;
}

// (kind, address, act, length, bytes).
int32_t FlashStore::WriteMemory(const Values& in, bool* changed) {
  const int64_t kind = in[0].i, address = in[1].i, act = in[2].i, length = in[3].i;
  const std::vector<uint8_t>& data = in[4].bytes;
  if (kind != sdk::kFlashMemoryKind) return status::kNotSupported;
  if (address < 0 || address >= size_) return status::kBadArgument;
  if (act == kActErase) {
    // An erase covers exactly one sector and must name its first byte.
    if (address % kSectorSize != 0) return status::kBadArgument;
    // The fault counters are consumed only once the arguments are valid, so a bad request does not
    // use up a simulated failure.
    if (fail_erases_ > 0) {
      --fail_erases_;
      return status::kEraseFailed;
    }
    *changed = sectors_.erase(static_cast<uint32_t>(address)) > 0;
    return status::kOK;
  }
  if (act != kActWrite) return status::kBadArgument;
  if (length < 1 || length > kBlockSize || address + length > size_ ||
      data.size() != static_cast<size_t>(length))
    return status::kBadArgument;
  if (fail_writes_ > 0) {
    --fail_writes_;
    return status::kWriteFailed;
  }
  for (int64_t k = 0; k < length; ++k) {
    const auto a = static_cast<uint32_t>(address + k);
    // Each byte finds its own sector, so a write may cross a sector boundary.
    const uint32_t start = a - a % kSectorSize;
    const uint8_t b = data[static_cast<size_t>(k)];
    auto it = sectors_.find(start);
    if (it == sectors_.end()) {
      // Writing 0xFF over an erased byte changes nothing, so no sector is created for it.
      if (b == kErased) continue;
      it = sectors_.emplace(start, std::vector<uint8_t>(kSectorSize, kErased)).first;
    }
    uint8_t& cell = it->second[a % kSectorSize];
    // Old 0xF0 written with 0x3C keeps 0x30; bits can be set again only by an erase.
    const auto kept = static_cast<uint8_t>(cell & b);  // a write only clears bits
    if (kept != cell) *changed = true;
    cell = kept;
  }
  return status::kOK;
}

// (total, check): a new image starts; an unfinished one is dropped.
int32_t FlashStore::Begin(const Values& in) {
  const int64_t total = in[0].i;
  // The previous upgrade is dropped before validation, so even a rejected begin ends it.
  upgrade_.reset();
  // An image larger than the whole flash is refused.
  if (total < 1 || total > size_) return status::kBadUpgradeFile;
  upgrade_ = Upgrade{.total = static_cast<uint32_t>(total),
                     .check = static_cast<uint32_t>(in[1].i)};
  upgrade_->image.reserve(static_cast<size_t>(total));
  return status::kOK;
}

// (offset, length, bytes): pieces arrive in order; a piece sent again (at an
// offset already received) overwrites the same bytes.
int32_t FlashStore::Data(const Values& in) {
  if (!upgrade_) return status::kNoUpgradeMode;
  const int64_t offset = in[0].i, length = in[1].i;
  const std::vector<uint8_t>& bytes = in[2].bytes;
  if (length < 1 || bytes.size() != static_cast<size_t>(length) || offset < 0 ||
      offset + length > upgrade_->total)
    return status::kBadArgument;
  std::vector<uint8_t>& image = upgrade_->image;
  // Pieces must not leave a gap: with 1000 bytes held, a piece at 1200 gives kBadSequence while
  // one at 500 of 600 bytes grows the image to 1100.
  if (offset > static_cast<int64_t>(image.size())) return status::kBadSequence;
  const auto at = static_cast<size_t>(offset);
  if (image.size() < at + bytes.size()) image.resize(at + bytes.size());
  std::copy(bytes.begin(), bytes.end(), image.begin() + static_cast<ptrdiff_t>(at));
  return status::kOK;
}

// (install): 1 checks and installs the image, 0 drops it.
int32_t FlashStore::End(const Values& in, double* version, int32_t model, bool* changed) {
  if (!upgrade_) return status::kNoUpgradeMode;
  // The upgrade is taken out before any check, so every End, whatever its status, leaves upgrade
  // mode and a later Data answers kNoUpgradeMode.
  Upgrade u = std::move(*upgrade_);
  upgrade_.reset();
  if (in[0].i == 0) return status::kOK;
  if (in[0].i != 1) return status::kBadArgument;
  // Both the received length and the frame check over the image must match what Begin announced.
  if (u.image.size() != u.total || sdk::FrameCheck(u.image) != u.check)
    return status::kUpgradeFailed;
  std::optional<FirmwareHeader> h = ParseFirmwareHeader(u.image);
  if (!h) return status::kBadUpgradeFile;
  // A header without a model fits any terminal model.
  if (h->model && *h->model != model) return status::kWrongModel;
  *version = h->version;
  upgraded_ = h->version;
  *changed = true;
  return status::kOK;
}

void FlashStore::Save(std::ostream& out, int64_t configured) const {
  if (upgraded_) {
    char text[40];
    // %.17g writes enough digits for the double to read back unchanged in Load.
    std::snprintf(text, sizeof text, "%.17g", *upgraded_);
    out << "firmware " << configured << " version=" << text << "\n";
  }
  for (const auto& [address, bytes] : sectors_) {
    // Sectors holding only 0xFF are left out, since an absent sector reads the same.
    if (AllErased(bytes)) continue;
    char at[16];
    std::snprintf(at, sizeof at, "%x", address);
    out << "sector " << configured << " " << at << " " << Hex(bytes) << "\n";
  }
}

bool FlashStore::Load(std::string_view kind, std::istream& words) {
  if (kind == "firmware") {
    std::string word;
    words >> word;
    // A firmware line carries a single version= word; a missing or different word fails the line.
    if (!words || word.rfind("version=", 0) != 0) return false;
    char* end = nullptr;
    const char* text = word.c_str() + 8;
    double v = std::strtod(text, &end);
    if (end == text || *end != '\0' || !std::isfinite(v)) return false;
    upgraded_ = v;
    return true;
  }
  std::string at, hex;
  words >> at >> hex;
  if (!words) return false;
  char* end = nullptr;
  // The address is hex without prefix, as Save writes it.
  unsigned long address = std::strtoul(at.c_str(), &end, 16);
  auto bytes = FromHex(hex);
  // A sector must be exactly one sector of hex and start on a sector boundary.
  if (at.empty() || *end != '\0' || !bytes || bytes->size() != kSectorSize ||
      address % kSectorSize != 0)
    return false;
  // A sector beyond this terminal's flash (its size was changed) is dropped.
  if (address < size_) sectors_[static_cast<uint32_t>(address)] = std::move(*bytes);
  return true;
}

}  // namespace itarnvale::sim
