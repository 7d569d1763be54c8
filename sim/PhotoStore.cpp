/*
 * Holds photos as byte vectors numbered from 1 in the order they were added. Generated builds a
 * repeatable test photo from a number. Add enforces the size and count limits for both generated
 * and loaded photos. Execute answers the storage summary, one photo's size and fixed-size chunks
 * of its bytes. Save writes a count line followed by one hex line per photo. Load clears the
 * photos on the count line and then appends each photo line through Add.
 */
#include "PhotoStore.h"

#include <algorithm>
#include <istream>
#include <ostream>

#include "HexText.h"
#include "Status.h"

namespace itarnvale::sim {

using sdk::Value;
using sdk::Values;
namespace fn = sdk::fn;
namespace status = sdk::status;

std::vector<uint8_t> PhotoStore::Generated(int32_t k) {
  // For example, k = 3 gives 1500 + 3 × 611 = 3333 bytes. For k ≥ 0 the size runs from 1500 to
  // 5166.
  const size_t size = 1500 + static_cast<size_t>(k % 7) * 611;
  std::vector<uint8_t> p(size);
  // The seed depends only on k, so the same k always yields the same bytes.
  uint32_t x = 2463534242u ^ static_cast<uint32_t>(k) * 2654435761u;
  for (auto& b : p) {  // xorshift: bytes that differ from photo to photo
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<uint8_t>(x);
  }
  const uint8_t start[] = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 'J', 'F', 'I', 'F', 0x00};
  // The fixed leading bytes and the two closing bytes overwrite the noise. Every size is at least
  // 1500, so the two never overlap.
  std::copy(std::begin(start), std::end(start), p.begin());
  p[size - 2] = 0xFF;
  p[size - 1] = 0xD9;
  return p;
}

int32_t PhotoStore::Add(std::vector<uint8_t> photo) {
  // Returns 0 on refusal; otherwise returns the new photo's number, which equals the new count.
  if (photo.empty() || photo.size() > kMaxPhotoSize ||
      photos_.size() >= static_cast<size_t>(kCapacity))
    return 0;
  photos_.push_back(std::move(photo));
  return static_cast<int32_t>(photos_.size());
}

bool PhotoStore::Serves(uint16_t code) {
  return code == fn::kReadPhotoStorageInfo || code == fn::kReadPhotoInfo ||
         code == fn::kReadPhotoData;
}

int32_t PhotoStore::Execute(uint16_t code, const Values& in,
                            const std::map<std::string, std::vector<uint8_t>, std::less<>>& store,
                            Values* out) const {
  const auto count = static_cast<int64_t>(photos_.size());
  if (code == fn::kReadPhotoStorageInfo) {
    int64_t type = 0;
    // The type is taken from the stored ReadPhotoType reply, and stays 0 when that reply is absent
    // or does not decode.
    if (auto it = store.find(sdk::Row("ReadPhotoType").store); it != store.end())
      if (auto v = sdk::DecodeArgs(sdk::Row("ReadPhotoType"), sdk::Direction::kReply, it->second))
        type = (*v)[0].i;
    *out = {Value{.i = kCapacity}, Value{.i = count}, Value{.i = count}, Value{.i = type}};
    return status::kOK;
  }
  const int64_t number = in[0].i;
  if (number < 1 || number > count) return status::kBadArgument;
  const std::vector<uint8_t>& photo = photos_[static_cast<size_t>(number - 1)];
  if (code == fn::kReadPhotoInfo) {
    *out = {Value{.i = static_cast<int64_t>(photo.size())}};
    return status::kOK;
  }
  // ReadPhotoData(number, offset, count): up to 512 bytes from offset, the
  // rest of the chunk zero; a chunk past the photo's end is cut short.
  const int64_t offset = in[1].i, wanted = in[2].i;
  if (offset < 0 || offset >= static_cast<int64_t>(photo.size()) || wanted < 1 ||
      wanted > sdk::kPhotoChunkBytes)
    return status::kBadArgument;
  // For example, a 1300-byte photo with offset 1024 and 512 wanted copies 276 bytes, and the rest
  // of the chunk stays zero.
  const auto n = static_cast<size_t>(std::min<int64_t>(wanted, photo.size() - offset));
  std::vector<uint8_t> chunk(sdk::kPhotoChunkSize, 0);
  std::copy_n(photo.begin() + offset, n, chunk.begin());
  *out = {Value{.bytes = std::move(chunk)}};
  return status::kOK;
}

void PhotoStore::Save(std::ostream& out, int64_t configured) const {
  out << "photos " << configured << " count=" << photos_.size() << "\n";
  for (const auto& p : photos_) out << "photo " << configured << " " << Hex(p) << "\n";
}

bool PhotoStore::Load(std::string_view kind, std::istream& words) {
  std::string word;
  words >> word;
  if (!words) return false;
  if (kind == "photos") {
    // The number after "count=" is not read. The line only empties the store so that the photo
    // lines that follow rebuild it.
    if (word.rfind("count=", 0) != 0) return false;
    photos_.clear();
    loaded_ = true;
    return true;
  }
  auto bytes = FromHex(word);
  // The line is refused when its hex is not lower case, its length is odd, or Add rejects the
  // photo.
  return bytes && Add(std::move(*bytes)) != 0;
}

}  // namespace itarnvale::sim
