/*
 * Encodes and decodes the connection block and the device record at the fixed offsets of
 * conn_layout and devinfo_layout, and maps result codes to display text. A record is written as
 * its 227-byte entry, which ends with the connection block, followed by reserved bytes left zero.
 * Directory listings place records back to back, and search arrays are always 256 entries long. On
 * decode, the count the caller gives is clamped to what the buffer can hold.
 */
#include "DeviceRecord.h"

#include <algorithm>
#include <stdexcept>

namespace itarnvale {

namespace {
const char* const kResultTexts[28] = {
    "OK",
    "校验错误",
    "读错误",
    "写错误",
    "串口接收未结束而中断",
    "不能打开端口",
    "无句柄错误",
    "通讯超时",
    "未知错误",
    "函数执行失败",
    "执行正常,无返回数据",
    "函数不支持该设备",
    "输入参数错误",
    "未完成",
    "序号不对",
    "升级文件错误",
    "设备连接失败",
    "设备进入升级模式失败",
    "设备升级失败",
    "设备升级过程失败",
    "下载字库失败,代码为1",
    "下载字库失败,代码为2",
    "升级文件版本与设备版本不一致",
    "文件不存在",
    "卡号错误",
    "擦除Flash失败",
    "写Flash失败",
    "读写Flash不一致",
};
}  // namespace

std::string ResultText(int32_t code) {
  // Only 0..27 index the table: 27 gives its last entry, while 28 and -1 both give the prefix
  // followed by the number.
  if (code >= 0 && code <= 27) return kResultTexts[code];
  return "错误代码为:" + std::to_string(code);
}

TConnParamRec::Image TConnParamRec::Encode() const {
  Image img{};
  EncodeTo(img);
  return img;
}

void TConnParamRec::EncodeTo(Bytes dst) const {
  using namespace conn_layout;
  // Throws before any field is written when dst is shorter than 136 bytes.
  RequireRoom(dst.size(), 0, kSize);
  EncodeInt32(dst, kDevId, Dev_ID);
  EncodeInt32(dst, kComPort, ComPort);
  EncodeInt32(dst, kComBaudrate, ComBaudrate);
  EncodeText(dst, kIPAddress, IPAddress);
  EncodeInt32(dst, kIPPort, IPPort);
  EncodeText(dst, kUSBPath, USBPath);
  EncodeInt32(dst, kCommType, CommType);
}

TConnParamRec TConnParamRec::Decode(ConstBytes src) {
  using namespace conn_layout;
  RequireRoom(src.size(), 0, kSize);
  TConnParamRec r;
  r.Dev_ID = DecodeInt32(src, kDevId);
  r.ComPort = DecodeInt32(src, kComPort);
  r.ComBaudrate = DecodeInt32(src, kComBaudrate);
  r.IPAddress = DecodeText(src, kIPAddress);
  r.IPPort = DecodeInt32(src, kIPPort);
  r.USBPath = DecodeText(src, kUSBPath);
  r.CommType = DecodeInt32(src, kCommType);
  return r;
}

void TDeviceInfoRec::EncodeEntryTo(Bytes dst) const {
  using namespace devinfo_layout;
  RequireRoom(dst.size(), 0, kEntrySize);
  // Zeroing the whole entry first keeps gaps and reserved words zero, whatever dst held before.
  std::fill_n(dst.begin(), kEntrySize, uint8_t{0});
  EncodeDouble(dst, kVersion, version);
  EncodeInt32(dst, kDevtype, devtype);
  EncodeText(dst, kSerialNum, serial_num);
  EncodeInt32(dst, kCls, cls);
  EncodeInt32(dst, kClockType, Clock_type);
  EncodeText(dst, kDevName, Dev_name);
  EncodeText(dst, kMacAddr, MacAddr);
  // The connection block takes the entry's last 136 bytes, from offset 91 to 227.
  conn.EncodeTo(dst.subspan(kConn, conn_layout::kSize));
}

TDeviceInfoRec::Image TDeviceInfoRec::Encode() const {
  Image img{};
  EncodeEntryTo(img);
  return img;
}

TDeviceInfoRec TDeviceInfoRec::Decode(ConstBytes src) {
  using namespace devinfo_layout;
  RequireRoom(src.size(), 0, kEntrySize);
  TDeviceInfoRec r;
  r.version = DecodeDouble(src, kVersion);
  r.devtype = DecodeInt32(src, kDevtype);
  r.serial_num = DecodeText(src, kSerialNum);
  r.cls = DecodeInt32(src, kCls);
  r.Clock_type = DecodeInt32(src, kClockType);
  r.Dev_name = DecodeText(src, kDevName);
  r.MacAddr = DecodeText(src, kMacAddr);
  r.conn = TConnParamRec::Decode(src.subspan(kConn, conn_layout::kSize));
  return r;
}

TDeviceInfoRec TDeviceInfoRec::FromClientBytes(ConstBytes bytes) {
  Image img{};
  // Short input keeps the zeroed tail; for example, 100 bytes fill offsets 0..99 and every later
  // field decodes as zero or empty. Bytes past 367 are ignored.
  std::copy_n(bytes.begin(), std::min(bytes.size(), kSize), img.begin());
  return Decode(img);
}

std::vector<uint8_t> EncodeRecords(const std::vector<TDeviceInfoRec>& recs) {
  // Each record takes 367 bytes, and only the 227-byte entry is written into it, so its 140
  // reserved bytes stay zero.
  std::vector<uint8_t> out(recs.size() * TDeviceInfoRec::kSize, 0);
  for (size_t i = 0; i < recs.size(); ++i) {
    recs[i].EncodeEntryTo(Bytes(out).subspan(i * TDeviceInfoRec::kSize, TDeviceInfoRec::kSize));
  }
  return out;
}

std::vector<uint8_t> EncodeSearchArray(const std::vector<TDeviceInfoRec>& found) {
  using namespace devinfo_layout;
  if (found.size() > kSearchEntries)
    throw std::invalid_argument("a search array holds at most 256 entries");
  // Always the full 58112 bytes, with unused entries left zero.
  std::vector<uint8_t> out(kSearchArraySize, 0);
  for (size_t i = 0; i < found.size(); ++i)
    found[i].EncodeEntryTo(Bytes(out).subspan(i * kEntrySize, kEntrySize));
  return out;
}

std::vector<TDeviceInfoRec> DecodeSearchArray(ConstBytes array, int32_t count) {
  using namespace devinfo_layout;
  // A negative count reads nothing.
  size_t n = count < 0 ? 0 : static_cast<size_t>(count);
  // The count is clamped by 256 and by whole entries in the buffer: count 300 over a 1000-byte
  // buffer reads 1000 / 227 = 4 entries.
  n = std::min({n, kSearchEntries, array.size() / kEntrySize});
  std::vector<TDeviceInfoRec> out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) out.push_back(TDeviceInfoRec::Decode(array.subspan(i * kEntrySize, kEntrySize)));
  return out;
}

}  // namespace itarnvale
