/*
 * Converts between the library's raw swipe records, their fixed batch buffer and the client-facing
 * TDeviceData. DecodeBatch cuts a batch into records, EncodeBatch packs records back into a
 * zero-filled buffer, and ToDeviceData reads each named field, passing texts through the system
 * code page.
 */
#include "ICRecord.h"

#include <algorithm>
#include <stdexcept>

#include "CodePage.h"

namespace itarnvale {

TICRecord::TICRecord(ConstBytes src) {
  RequireRoom(src.size(), 0, kSize);
  // Only the first kSize bytes are copied; any bytes after them in src are ignored.
  std::copy_n(src.begin(), kSize, bytes_.begin());
}

std::vector<TICRecord> DecodeBatch(ConstBytes batch, int32_t count) {
  using namespace icrecord_layout;
  if (count < 0) count = 0;
  // The count is clamped three ways: a negative count becomes 0, at most 16 records are taken, and
  // only whole records that fit in the buffer. A count of 5 with a 2000-byte buffer gives 3 (2000
  // / 658).
  size_t n = std::min<size_t>(static_cast<size_t>(count), kBatchRecords);
  n = std::min(n, batch.size() / kSize);
  std::vector<TICRecord> out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) out.emplace_back(batch.subspan(i * kSize, kSize));
  return out;
}

std::array<uint8_t, icrecord_layout::kBatchSize> EncodeBatch(std::span<const TICRecord> recs) {
  using namespace icrecord_layout;
  if (recs.size() > kBatchRecords) throw std::invalid_argument("a batch holds at most 16 records");
  // Zero-initialised, so slots past the given records stay zero: three records fill bytes 0 to
  // 1973 and the rest is zero.
  std::array<uint8_t, kBatchSize> out{};
  for (size_t i = 0; i < recs.size(); ++i)
    std::copy(recs[i].bytes().begin(), recs[i].bytes().end(), out.begin() + i * kSize);
  return out;
}

TDeviceData ToDeviceData(const TICRecord& rec) {
  const CodePage& cp = SystemCodePage();
  TDeviceData d;
  d.CardNo = cp.ToUtf8(rec.CardNo());
  d.Emp_No = cp.ToUtf8(rec.Emp_No());
  d.Emp_Name = cp.ToUtf8(rec.Emp_Name());
  d.Dev_ID = rec.Dev_ID();
  d.Card_time = cp.ToUtf8(rec.Card_time());
  d.Mask = rec.Mask();
  d.Consume = rec.Consume();
  d.Blanace = rec.Blanace();
  d.Times = rec.Times();
  d.Flag = rec.Flag();
  d.Dev_ver = rec.Dev_ver();
  d.POS_Sequ = rec.POS_Sequ();
  d.Card_Sequ = rec.Card_Sequ();
  d.Op_CardNo = cp.ToUtf8(rec.Op_CardNo());
  d.OverPwd = cp.ToUtf8(rec.OverPwd());
  d.reserved1 = cp.ToUtf8(rec.reserved1());
  d.reserved2 = rec.reserved2();
  return d;
}

}  // namespace itarnvale
