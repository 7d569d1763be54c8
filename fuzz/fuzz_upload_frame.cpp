// Fuzz target: a datagram through ParseFrame and the data splitters, with two
// round trips.
//
// 1. The input is a received datagram. A frame found in it is split by every
//    splitter; when the frame used the address length the builder would
//    choose, building the parsed fields again must give the same bytes.
// 2. The input names a frame to build (terminal number, command, sequence,
//    data); parsing the built frame must give those fields back.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <stdexcept>

#include "FuzzCheck.h"
#include "UntProtocol.h"

using namespace itarnvale;

namespace {

bool ZeroFrom(const TUploadBuffer& b, size_t from) {
  return std::all_of(b.begin() + static_cast<std::ptrdiff_t>(from), b.end(),
                     [](uint8_t x) { return x == 0; });
}

size_t AddressLengthFor(int32_t terminal) {
  return terminal <= 0xFF ? 1 : terminal <= 0xFFFF ? 2 : 3;
}

void SetTerminal(TProtocol& codec, int32_t terminal) {
  TConnParamRec conn;
  conn.Dev_ID = terminal;
  codec.SetDeviceAddress(conn);
}

void Splitters(const TReceivedFrame& f) {
  uint8_t head = 0;
  TUploadBuffer codes;
  if (TProtocol_UpLoad::ParseFormatReply(f.Data, f.DataLength, head, codes) == fsValid) {
    FUZZ_CHECK(f.DataLength >= 2);
    FUZZ_CHECK(head == f.Data[0]);
    const size_t n = static_cast<size_t>(f.DataLength) - 1;
    FUZZ_CHECK(std::equal(codes.begin(), codes.begin() + n, f.Data.begin() + 1));
    FUZZ_CHECK(ZeroFrom(codes, n));
    // The frame's own bytes as a record under the format it carries.
    TProtocol_UpLoad codec;
    SetTerminal(codec, f.Address);
    TICRecord rec;
    codec.DecodeRecord(codes, f.Data, rec, 2024);
    FUZZ_CHECK(rec.Dev_ID() == f.Address);
  } else {
    FUZZ_CHECK(f.DataLength < 2);
    FUZZ_CHECK(head == 0 && ZeroFrom(codes, 0));
  }

  uint8_t index = 0, m = 0;
  TUploadBuffer record;
  if (TProtocol_UpLoad::ParseRecordFrame(f.Data, f.DataLength, index, m, record) == fsValid) {
    FUZZ_CHECK(f.DataLength >= 2 + m);
    FUZZ_CHECK(index == f.Data[0] && m == f.Data[1]);
    FUZZ_CHECK(std::equal(record.begin(), record.begin() + m, f.Data.begin() + 2));
    FUZZ_CHECK(ZeroFrom(record, m));
  } else {
    FUZZ_CHECK(f.DataLength < 2 || f.DataLength < 2 + f.Data[1]);
    FUZZ_CHECK(index == 0 && m == 0 && ZeroFrom(record, 0));
  }

  uint8_t status = 0xFF;
  const FrameStatus start = TProtocol_UpLoad::ParseStartReply(f.Data, f.DataLength, status);
  FUZZ_CHECK((start == fsValid) == (f.DataLength >= 1));
  FUZZ_CHECK(status == (start == fsValid ? f.Data[0] : 0));

  TLoginData login;
  if (TProtocol_UpLoad::ParseLogin(f.Data, f.DataLength, login) == fsValid) {
    FUZZ_CHECK(f.DataLength >= 16);
    FUZZ_CHECK(login.DevID >= 0 && login.DevID <= 9999);
    FUZZ_CHECK(login.Serial >= 0 && login.Serial <= 9999999999999999LL);
    FUZZ_CHECK(login.Version >= 0);
    FUZZ_CHECK(login.LoginValue == ((f.Data[6] << 8) | f.Data[7]));
  } else {
    FUZZ_CHECK(login == TLoginData{});
  }
}

void ParseAsDatagram(const uint8_t* data, size_t size) {
  TUploadBuffer datagram{};
  const size_t n = std::min(size, datagram.size());
  std::copy_n(data, n, datagram.begin());
  TProtocol_UpLoad codec;
  TReceivedFrame f;
  f.Address = 1;
  if (codec.ParseFrame(datagram, static_cast<int32_t>(n), f) != fsValid) {
    FUZZ_CHECK(f.Address == 0 && f.Command == 0 && f.Sequence == 0 && f.DataLength == 0);
    FUZZ_CHECK(ZeroFrom(f.Data, 0));
    return;
  }
  FUZZ_CHECK(f.DataLength >= 0 && static_cast<size_t>(f.DataLength) <= 2048 - 9);
  FUZZ_CHECK(f.Sequence >= 0 && f.Sequence <= 15);
  FUZZ_CHECK(ZeroFrom(f.Data, static_cast<size_t>(f.DataLength)));
  Splitters(f);

  // Round trip: the frame starts at the first start mark; rebuilding it from
  // the parsed fields gives the same bytes when the address length is the
  // one the builder chooses for that address.
  const size_t start = static_cast<size_t>(
      std::find(datagram.begin(), datagram.begin() + static_cast<std::ptrdiff_t>(n), 0xAE) -
      datagram.begin());
  const size_t L = static_cast<size_t>(datagram[start + 1] & 0x0F) + 1;
  if (L > 3 || AddressLengthFor(f.Address) != L) return;
  TProtocol_UpLoad builder;
  SetTerminal(builder, f.Address);
  TUploadBuffer frame;
  int32_t frameLength = 0;
  for (int i = 0; i < f.Sequence; ++i) builder.BuildStopUpload(frame, frameLength);
  builder.BuildFrame(f.Command, f.Data, f.DataLength, frame, frameLength);
  FUZZ_CHECK(start + static_cast<size_t>(frameLength) <= n);
  FUZZ_CHECK(std::memcmp(frame.data(), datagram.data() + start, static_cast<size_t>(frameLength)) == 0);
}

void BuildThenParse(const uint8_t* data, size_t size) {
  if (size < 6) return;
  // A signed terminal number over the whole range, so that refusals are
  // exercised too.
  const int32_t terminal = static_cast<int32_t>(
      (uint32_t(data[0]) << 24) | (uint32_t(data[1]) << 16) | (uint32_t(data[2]) << 8) | data[3]);
  const uint16_t command = static_cast<uint16_t>((data[4] << 8) | data[5]);
  const int sequence = size > 6 ? data[6] & 0x0F : 0;
  const size_t dataLength = size > 7 ? size - 7 : 0;

  TProtocol_UpLoad codec;
  SetTerminal(codec, terminal);
  TUploadBuffer frame;
  int32_t frameLength = 0;
  TUploadBuffer payload{};
  std::copy_n(data + std::min<size_t>(size, 7), std::min(dataLength, payload.size()), payload.begin());
  const bool addressable = terminal >= 0 && terminal <= 0xFFFFFF;
  if (!addressable) {
    bool refused = false;
    try {
      codec.BuildFrame(command, payload, 0, frame, frameLength);
    } catch (const std::invalid_argument&) {
      refused = true;
    }
    FUZZ_CHECK(refused && frameLength == 0 && codec.Sequence() == 0);
    return;
  }
  for (int i = 0; i < sequence; ++i) codec.BuildStopUpload(frame, frameLength);
  const size_t L = AddressLengthFor(terminal);
  const bool fits = dataLength <= 2048 - 8 - L;
  try {
    codec.BuildFrame(command, payload, static_cast<int32_t>(dataLength), frame, frameLength);
  } catch (const std::invalid_argument&) {
    FUZZ_CHECK(!fits && frameLength == 0 && codec.Sequence() == sequence);
    return;
  }
  FUZZ_CHECK(fits);
  FUZZ_CHECK(static_cast<size_t>(frameLength) == 8 + L + dataLength);
  FUZZ_CHECK(ZeroFrom(frame, static_cast<size_t>(frameLength)));
  FUZZ_CHECK(codec.LastCommand() == command);
  FUZZ_CHECK(codec.Sequence() == (sequence + 1) % 16);

  TReceivedFrame f;
  FUZZ_CHECK(codec.ParseFrame(frame, frameLength, f) == fsValid);
  FUZZ_CHECK(f.Address == terminal);
  FUZZ_CHECK(f.Command == command);
  FUZZ_CHECK(f.Sequence == sequence);
  FUZZ_CHECK(static_cast<size_t>(f.DataLength) == dataLength);
  FUZZ_CHECK(std::equal(f.Data.begin(), f.Data.begin() + f.DataLength, payload.begin()));
  // Any shorter count cuts the frame and must be refused.
  const int32_t cut = static_cast<int32_t>(data[size - 1]) % frameLength;
  FUZZ_CHECK(codec.ParseFrame(frame, cut, f) == fsInvalid);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ParseAsDatagram(data, size);
  BuildThenParse(data, size);
  return 0;
}
