/*
 * Answers the memory read and write functions on two byte vectors, RAM and EEPROM, chosen by
 * in[0]. Serves must accept a request before Execute runs, because Execute indexes in[0] to in[4]
 * unchecked and Of maps any kind but kRam to EEPROM. Both memories start filled with kErased. Save
 * writes each run of non-erased bytes as one line, and Load copies such a run back at its offset,
 * so a restored memory is the erased fill plus the saved runs.
 */
#include "MemoryStore.h"

#include <algorithm>
#include <istream>
#include <ostream>
#include <string>

#include "Status.h"

namespace itarnvale::sim {

namespace fn = sdk::fn;
namespace status = sdk::status;
using sdk::Value;
using sdk::Values;

namespace {
constexpr int64_t kActWrite = 0;
constexpr int64_t kActErase = 1;
}  // namespace

MemoryStore::MemoryStore() : ram_(kRamSize, kErased), eeprom_(kEepromSize, kErased) {}

bool MemoryStore::Serves(uint16_t code, const Values& in) {
  if (code != fn::kPrivateReadMemory && code != fn::kPrivateWriteMemory) return false;
  return !in.empty() && (in[0].i == kRam || in[0].i == kEeprom);
}

int32_t MemoryStore::Execute(uint16_t code, const Values& in, Values* out) {
  std::vector<uint8_t>& mem = Of(in[0].i);
  const int64_t size = static_cast<int64_t>(mem.size());
  const int64_t address = in[1].i;
  if (address < 0 || address >= size) return status::kBadArgument;
  if (code == fn::kPrivateReadMemory) {
    // (kind, address, wanted) -> (count read, bytes, 8-bit sum): fewer
    // than wanted at the end of the memory.
    const int64_t wanted = in[2].i;
    if (wanted < 1) return status::kBadArgument;
    // For example, RAM at address 65000 with 1023 wanted reads min(1023, 1023, 536) = 536 bytes.
    const int64_t n = std::min<int64_t>({wanted, kMaxRead, size - address});
    std::vector<uint8_t> bytes(mem.begin() + address, mem.begin() + address + n);
    uint8_t sum = 0;
    // The sum wraps modulo 256.
    for (uint8_t b : bytes) sum = static_cast<uint8_t>(sum + b);
    *out = {Value{.i = n}, Value{.bytes = std::move(bytes)}, Value{.i = sum}};
    return status::kOK;
  }
  // (kind, address, act, length, bytes).
  const int64_t act = in[2].i, length = in[3].i;
  const std::vector<uint8_t>& data = in[4].bytes;
  out->clear();
  if (act == kActErase) {
    // Only a page-aligned address is allowed. Both sizes are multiples of 256, so a whole page
    // always fits; length and bytes are not read.
    if (address % kPageSize != 0) return status::kBadArgument;
    std::fill_n(mem.begin() + address, kPageSize, kErased);
    return status::kOK;
  }
  // For example, RAM at 65530 with length 10 ends at 65540, beyond 65536, and is refused before
  // anything is copied.
  if (act != kActWrite || length < 1 || address + length > size ||
      data.size() != static_cast<size_t>(length))
    return status::kBadArgument;
  std::copy(data.begin(), data.end(), mem.begin() + address);
  return status::kOK;
}

void MemoryStore::Save(std::ostream& out, int64_t configured) const {
  static const char kDigits[] = "0123456789abcdef";
  for (int32_t kind : {kRam, kEeprom}) {
    const std::vector<uint8_t>& mem = memory(kind);
    for (size_t at = 0; at < mem.size();) {
      // Bytes equal to kErased are not saved, so a written 0xFF is indistinguishable from an
      // erased byte and splits a run.
      if (mem[at] == kErased) {
        ++at;
        continue;
      }
      size_t end = at;
      while (end < mem.size() && mem[end] != kErased) ++end;
      std::string hex;
      for (size_t k = at; k < end; ++k) {
        hex.push_back(kDigits[mem[k] >> 4]);
        hex.push_back(kDigits[mem[k] & 15]);
      }
      out << "memory " << configured << " " << kind << " " << at << " " << hex << "\n";
      at = end;
    }
  }
}

bool MemoryStore::Load(std::string_view, std::istream& words) {
  int64_t kind = 0, offset = -1;
  std::string hex;
  words >> kind >> offset >> hex;
  if (!words || (kind != kRam && kind != kEeprom) || hex.empty() || hex.size() % 2 != 0) return false;
  std::vector<uint8_t>& mem = Of(kind);
  const size_t n = hex.size() / 2;
  // Checks the offset first so the subtraction cannot wrap. A run may end exactly at the memory's
  // end.
  if (offset < 0 || static_cast<size_t>(offset) > mem.size() || n > mem.size() - static_cast<size_t>(offset))
    return false;
  auto digit = [](char c) {
    return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
  };
  std::vector<uint8_t> bytes(n);
  for (size_t k = 0; k < n; ++k) {
    const int hi = digit(hex[2 * k]), lo = digit(hex[2 * k + 1]);
    if (hi < 0 || lo < 0) return false;
    bytes[k] = static_cast<uint8_t>(hi * 16 + lo);
  }
  std::copy(bytes.begin(), bytes.end(), mem.begin() + offset);
  return true;
}

}  // namespace itarnvale::sim
