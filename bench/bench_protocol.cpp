// Upload codec throughput, measured side by side in one run:
//  - frames parsed per second (ParseFrame on record datagrams), and with the
//    record split and decoded as the upload manager does;
//  - FrameCRC throughput as a ratio to a plain byte-copy loop over the same
//    bytes, so that the figure does not depend on the machine's speed.
// Prints figures only; nothing here asserts a speed.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <vector>

#include "UntProtocol.h"
#include "uVerify.h"

using namespace itarnvale;
using Clock = std::chrono::steady_clock;

namespace {

// Keeps the compiler from dropping work whose result is otherwise unused.
template <typename T>
void Keep(const T& value) {
  asm volatile("" : : "r"(&value) : "memory");
}

// Runs `batch` until at least `minSeconds` have passed; returns the number of
// batches and the elapsed seconds.
template <typename F>
std::pair<uint64_t, double> Measure(double minSeconds, F&& batch) {
  batch();  // warm-up
  uint64_t batches = 0;
  const auto start = Clock::now();
  double elapsed = 0;
  do {
    batch();
    ++batches;
    elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  } while (elapsed < minSeconds);
  return {batches, elapsed};
}

}  // namespace

int main() {
  constexpr size_t kFrames = 512;
  constexpr double kSeconds = 1.0;

  // Record datagrams as terminals send them: index, length, a time, a card,
  // an amount; terminals 1..512 so that one- and two-byte addresses mix.
  TProtocol_UpLoad sender;
  std::vector<TUploadBuffer> datagrams(kFrames);
  std::vector<int32_t> lengths(kFrames);
  for (size_t i = 0; i < kFrames; ++i) {
    TConnParamRec conn;
    conn.Dev_ID = static_cast<int32_t>(i + 1);
    sender.SetDeviceAddress(conn);
    TUploadBuffer data{};
    const uint8_t record[] = {0x07, 0xE8, 2, 29, 13, 5, 9, 0x00, 0x12, 0xD6,
                              static_cast<uint8_t>(i), 0, 0, 1, static_cast<uint8_t>(i >> 2)};
    data[0] = static_cast<uint8_t>(i);
    data[1] = sizeof record;
    std::copy(std::begin(record), std::end(record), data.begin() + 2);
    sender.BuildFrame(cmdRecord, data, 2 + sizeof record, datagrams[i], lengths[i]);
  }
  TUploadBuffer codes{};
  const uint8_t format[] = {0x02, 0x03, 0x04, 0x84, 0x15};
  std::copy(std::begin(format), std::end(format), codes.begin());

  TProtocol_UpLoad codec;
  TReceivedFrame frame;
  auto [parseBatches, parseSecs] = Measure(kSeconds, [&] {
    for (size_t i = 0; i < kFrames; ++i) {
      if (codec.ParseFrame(datagrams[i], lengths[i], frame) != fsValid) std::abort();
      Keep(frame);
    }
  });

  auto [decodeBatches, decodeSecs] = Measure(kSeconds, [&] {
    TUploadBuffer record;
    TICRecord rec;
    for (size_t i = 0; i < kFrames; ++i) {
      if (codec.ParseFrame(datagrams[i], lengths[i], frame) != fsValid) std::abort();
      uint8_t index = 0, m = 0;
      if (TProtocol_UpLoad::ParseRecordFrame(frame.Data, frame.DataLength, index, m, record) !=
          fsValid)
        std::abort();
      rec.bytes().fill(0);
      codec.DecodeRecord(codes, record, rec, 2024);
      Keep(rec);
    }
  });

  // The same 64 KiB through the check and through a byte-copy loop.
  std::vector<uint8_t> src(64 * 1024), dst(src.size());
  for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<uint8_t>(i * 131 + 7);
  uint16_t crc = 0;
  auto [crcBatches, crcSecs] = Measure(kSeconds, [&] {
    crc = FrameCRC(src);
    Keep(crc);
  });
  auto [copyBatches, copySecs] = Measure(kSeconds, [&] {
    const uint8_t* s = src.data();
    uint8_t* d = dst.data();
    for (size_t i = 0; i < src.size(); ++i) d[i] = s[i];
    Keep(dst[0]);
  });

  const double parsedPerSec = static_cast<double>(parseBatches * kFrames) / parseSecs;
  const double decodedPerSec = static_cast<double>(decodeBatches * kFrames) / decodeSecs;
  const double crcMBs = static_cast<double>(crcBatches * src.size()) / crcSecs / 1e6;
  const double copyMBs = static_cast<double>(copyBatches * src.size()) / copySecs / 1e6;
  std::printf("frames parsed per second:             %.0f\n", parsedPerSec);
  std::printf("frames parsed+split+decoded per sec:  %.0f\n", decodedPerSec);
  std::printf("FrameCRC throughput:                  %.1f MB/s\n", crcMBs);
  std::printf("byte-copy loop, same bytes:           %.1f MB/s\n", copyMBs);
  std::printf("FrameCRC / byte-copy ratio:           %.3f\n", crcMBs / copyMBs);
  return 0;
}
