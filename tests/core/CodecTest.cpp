/*
 * Checks the byte images the device records produce: the 367-byte TDeviceInfoRec with its 136-byte
 * connection block at offset 91, the 658-byte TICRecord, and the arrays built from them. Each test
 * encodes known values, reads bytes back at fixed offsets with DecodeInt32 or memcmp, then decodes
 * the image and compares it with the source. Decoders are also given buffers shorter or longer
 * than a record and counts outside the allowed range, and the tests expect them to clamp or throw
 * rather than read past the end. ResultText's message table and its fallback are checked
 * alongside.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "CodePage.h"
#include "DeviceRecord.h"
#include "ICRecord.h"

using namespace itarnvale;

namespace {

std::vector<uint8_t> Bytes0(size_t n) { return std::vector<uint8_t>(n, 0); }

// Gives every named field a distinct value so that a misplaced offset shows up; the conn fields
// form the block that starts at byte 91.
TDeviceInfoRec SampleRecord() {
  TDeviceInfoRec r;
  r.version = 3.5;
  r.devtype = 0x01020304;
  r.serial_num = "SN-0001";
  r.cls = -2;
  r.Clock_type = 7;
  r.Dev_name = "Gate";
  r.MacAddr = "00-11-22-33-44-55";
  r.conn.Dev_ID = 5;
  r.conn.ComPort = 1;
  r.conn.ComBaudrate = 19200;
  r.conn.IPAddress = "127.0.0.1";
  r.conn.IPPort = 4001;
  r.conn.USBPath = "/dev/ttyACM0";
  r.conn.CommType = ctTCP;
  return r;
}

}  // namespace

TEST(DeviceRecordLayout, FieldsSitAtTheirOffsets) {
  auto img = SampleRecord().Encode();
  ASSERT_EQ(img.size(), 367u);
  // version 3.5 is 00 00 00 00 00 00 0C 40.
  const uint8_t v35[8] = {0, 0, 0, 0, 0, 0, 0x0C, 0x40};
  EXPECT_EQ(0, std::memcmp(img.data(), v35, 8));
  // devtype 0x01020304 occupies bytes 12..15 low byte first, so byte 12 is 0x04 and byte 15 is
  // 0x01.
  EXPECT_EQ(img[12], 0x04);  // devtype little-endian
  EXPECT_EQ(img[15], 0x01);
  EXPECT_EQ(0, std::memcmp(img.data() + 16, "SN-0001", 8));
  // cls -2 is stored as the two's-complement int32 FE FF FF FF, so its first and last bytes, 36
  // and 39, are checked.
  EXPECT_EQ(img[36], 0xFE);  // cls -2
  EXPECT_EQ(img[39], 0xFF);
  EXPECT_EQ(img[40], 7);
  // Five bytes cover "Gate" plus its terminating NUL; the name field runs from 44 to 64.
  EXPECT_EQ(0, std::memcmp(img.data() + 44, "Gate", 5));
  EXPECT_EQ(0, std::memcmp(img.data() + 65, "00-11-22-33-44-55", 18));
  EXPECT_EQ(img[91], 5);  // Dev_ID opens the connection block
  EXPECT_EQ(img[95], 1);
  EXPECT_EQ(DecodeInt32(img, 99), 19200);
  EXPECT_EQ(0, std::memcmp(img.data() + 103, "127.0.0.1", 10));
  EXPECT_EQ(DecodeInt32(img, 119), 4001);
  EXPECT_EQ(0, std::memcmp(img.data() + 123, "/dev/ttyACM0", 13));
  EXPECT_EQ(DecodeInt32(img, 223), ctTCP);
  // Bytes 8..11 lie between the 8-byte version and devtype, and bytes 32..35 between the 16-byte
  // serial field and cls; the encoder leaves both gaps zero.
  for (size_t i : {8, 9, 10, 11, 32, 33, 34, 35}) EXPECT_EQ(img[i], 0) << i;
  // Every byte after the connection block is zero; that block ends at 91 + 136 = 227.
  for (size_t i = 227; i < 367; ++i) ASSERT_EQ(img[i], 0) << i;
  EXPECT_EQ(TDeviceInfoRec::Decode(img), SampleRecord());
}

TEST(DeviceRecordLayout, ConnectionBlockIsTheRecordSlice) {
  auto rec = SampleRecord();
  auto img = rec.Encode();
  auto block = rec.conn.Encode();
  ASSERT_EQ(block.size(), 136u);
  // The record embeds the block byte for byte, so encoding the whole record and encoding conn
  // alone agree on bytes 91..226.
  EXPECT_EQ(0, std::memcmp(img.data() + 91, block.data(), 136));
  EXPECT_EQ(TConnParamRec::Decode(block), rec.conn);
}

TEST(DeviceRecordLayout, ClientBytesShorterOrLongerThanARecord) {
  auto full = SampleRecord().Encode();
  // 100 bytes: version kept, everything from byte 100 on is zero.
  auto r100 = TDeviceInfoRec::FromClientBytes(ConstBytes(full.data(), 100));
  EXPECT_EQ(r100.version, 3.5);
  EXPECT_EQ(r100.conn.Dev_ID, 5);  // bytes 91..94 are inside the first 100
  EXPECT_EQ(r100.conn.ComPort, 1);
  // 19200 is 0x4B00. Byte 99 holds 0x00, and byte 100, which was cut off, held 0x4B, so the value
  // read back is 0.
  EXPECT_EQ(r100.conn.ComBaudrate, 0x00);  // 99..102: only byte 99 kept
  auto img100 = r100.Encode();
  for (size_t i = 100; i < 367; ++i) {
    if (i == 99) continue;
    ASSERT_EQ(img100[i], 0) << i;
  }
  // 400 bytes: the tail after 367 is ignored.
  std::vector<uint8_t> long_bytes(full.begin(), full.end());
  // Bytes past 367 are filled with 0xAB; the record still equals SampleRecord, so they are
  // dropped.
  long_bytes.resize(400, 0xAB);
  EXPECT_EQ(TDeviceInfoRec::FromClientBytes(long_bytes), SampleRecord());
  // Reserved bytes a client fills are not returned.
  std::vector<uint8_t> with_reserved(full.begin(), full.end());
  with_reserved[9] = 0x55;
  with_reserved[300] = 0x66;
  // Re-encoding writes only the named fields, so bytes a client set in the gaps at 9 and 300 come
  // back as zero.
  auto back = TDeviceInfoRec::FromClientBytes(with_reserved).Encode();
  EXPECT_EQ(back[9], 0);
  EXPECT_EQ(back[300], 0);
}

TEST(DeviceRecordLayout, TextFieldsAtTheirWidths) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"127.100.100.200", "127.100.100.200"},    // 15 chars + terminator
      {"127.100.100.2001", "127.100.100.2001"},  // 16 fill the field
      {"127.100.100.20012", "127.100.100.2001"}, // cut to 16
  };
  for (const auto& c : cases) {
    TDeviceInfoRec r;
    r.conn.IPAddress = c.in;
    // IPPort directly follows the 16-byte IPAddress field at 103..118, so a sentinel value there
    // shows whether the text ran over.
    r.conn.IPPort = 0x7F7F7F7F;
    auto img = r.Encode();
    EXPECT_EQ(TDeviceInfoRec::Decode(img).conn.IPAddress, c.out);
    EXPECT_EQ(DecodeInt32(img, 119), 0x7F7F7F7F) << "text spilled into IPPort";
  }
  TDeviceInfoRec r;
  // Dev_name's field is 21 bytes, 44..64. Twenty-one characters fill it with no terminator, and
  // byte 65, where MacAddr starts, must stay zero.
  r.Dev_name = std::string(21, 'N');
  auto img = r.Encode();
  EXPECT_EQ(img[64], 'N');
  EXPECT_EQ(img[65], 0);  // MacAddr untouched
  EXPECT_EQ(TDeviceInfoRec::Decode(img).Dev_name, std::string(21, 'N'));
  // Thirty characters are cut to the 21 that the field holds.
  r.Dev_name = std::string(30, 'N');
  EXPECT_EQ(TDeviceInfoRec::Decode(r.Encode()).Dev_name, std::string(21, 'N'));
}

TEST(DeviceRecordLayout, RecordsBackToBack) {
  std::vector<TDeviceInfoRec> recs(3, SampleRecord());
  recs[1].conn.Dev_ID = 6;
  recs[2].conn.Dev_ID = 7;
  auto bytes = EncodeRecords(recs);
  // EncodeRecords joins full 367-byte images with no separator or count between them.
  ASSERT_EQ(bytes.size(), 3u * 367);
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(TDeviceInfoRec::Decode(ConstBytes(bytes).subspan(i * 367, 367)).conn.Dev_ID, 5 + i);
}

TEST(DeviceRecordLayout, DecodeRejectsShortBuffers) {
  // Decode needs the first 227 bytes, which hold every field through the connection block, so 226
  // bytes is one short; TConnParamRec needs all 136.
  auto b = Bytes0(226);
  EXPECT_THROW(TDeviceInfoRec::Decode(b), std::out_of_range);
  auto c = Bytes0(135);
  EXPECT_THROW(TConnParamRec::Decode(c), std::out_of_range);
}

TEST(ResultTexts, TableAndFallback) {
  EXPECT_EQ(ResultText(0), "OK");
  EXPECT_EQ(ResultText(5), "不能打开端口");
  EXPECT_EQ(ResultText(7), "通讯超时");
  EXPECT_EQ(ResultText(16), "设备连接失败");
  EXPECT_EQ(ResultText(27), "读写Flash不一致");
  // Codes outside the table, here 28 and -1, give a fixed prefix followed by the number in
  // decimal.
  EXPECT_EQ(ResultText(28), "错误代码为:28");
  EXPECT_EQ(ResultText(-1), "错误代码为:-1");
}

TEST(ICRecordLayout, FieldsAtTheirOffsets) {
  TICRecord r;
  // CardNo and Card_time are filled to their full widths, 16 and 19, so no terminator follows
  // them; this tests that readers stop at the field end.
  r.SetText(icrecord_layout::kCardNo, "1234567890ABCDEF");  // fills 16
  r.SetText(icrecord_layout::kEmpNo, "E01");
  r.SetText(icrecord_layout::kEmpName, "Li");
  r.SetInt32(icrecord_layout::kDevId, 12);
  r.SetInt32(icrecord_layout::kMask, 3);
  r.SetText(icrecord_layout::kCardTime, "2015-08-15 12:30:00");  // fills 19
  r.SetInt32(icrecord_layout::kConsume, 150);
  r.SetInt32(icrecord_layout::kBlanace, -20);
  r.SetInt32(icrecord_layout::kTimes, 4);
  r.SetInt32(icrecord_layout::kFlag, 1);
  r.SetInt32(icrecord_layout::kPosSequ, 77);
  r.SetInt32(icrecord_layout::kCardSequ, 78);
  r.SetText(icrecord_layout::kOpCardNo, "OP");
  r.SetText(icrecord_layout::kOverPwd, "PW");
  r.SetText(icrecord_layout::kReserved1, "R1");
  r.SetInt32(icrecord_layout::kReserved2, 99);
  r.SetInt32(icrecord_layout::kDevVer, 0x0203);
  r.bytes()[568] = 0x5A;  // library area survives
  const auto& b = r.bytes();
  // Expected offsets: Emp_No at 16, Emp_Name at 33, Dev_ID at 50, Card_time at 58 and Consume at
  // 77; Dev_ver's low byte 0x03 is at 523.
  EXPECT_EQ(b[16], 'E');
  EXPECT_EQ(b[33], 'L');
  EXPECT_EQ(b[50], 12);
  EXPECT_EQ(b[58], '2');
  EXPECT_EQ(b[77], 150);
  EXPECT_EQ(b[523], 0x03);
  EXPECT_EQ(r.CardNo(), "1234567890ABCDEF");
  EXPECT_EQ(r.Emp_No(), "E01");
  EXPECT_EQ(r.Card_time(), "2015-08-15 12:30:00");

  // The unterminated CardNo must stop at 16 bytes, and Card_time at 19 because Consume starts
  // right at 58 + 19 = 77.
  TDeviceData d = ToDeviceData(r);
  EXPECT_EQ(d.CardNo, "1234567890ABCDEF");  // no spill into Emp_No
  EXPECT_EQ(d.Emp_No, "E01");
  EXPECT_EQ(d.Card_time, "2015-08-15 12:30:00");  // nothing of Consume appended
  EXPECT_EQ(d.Consume, 150);
  EXPECT_EQ(d.Blanace, -20);
  EXPECT_EQ(d.Dev_ID, 12);
  EXPECT_EQ(d.Mask, 3);
  EXPECT_EQ(d.Times, 4);
  EXPECT_EQ(d.Flag, 1);
  EXPECT_EQ(d.POS_Sequ, 77);
  EXPECT_EQ(d.Card_Sequ, 78);
  EXPECT_EQ(d.Op_CardNo, "OP");
  EXPECT_EQ(d.OverPwd, "PW");
  EXPECT_EQ(d.reserved1, "R1");
  EXPECT_EQ(d.reserved2, 99);
  EXPECT_EQ(d.Dev_ver, 0x0203);
}

TEST(ICRecordLayout, BatchRoundTripAndCount) {
  std::vector<TICRecord> recs(5);
  for (int i = 0; i < 5; ++i) recs[i].SetInt32(icrecord_layout::kDevId, 100 + i);
  auto batch = EncodeBatch(recs);
  // Sixteen slots of 658 bytes each: the batch is padded to 16 records even when fewer are given.
  ASSERT_EQ(batch.size(), 10528u);
  // The Dev_ID of entry 4 is at 4 * 658 + 50 = 2682.
  EXPECT_EQ(DecodeInt32(batch, 4 * 658 + 50), 104);
  auto back = DecodeBatch(batch, 5);
  ASSERT_EQ(back.size(), 5u);
  EXPECT_EQ(back, recs);
  EXPECT_EQ(DecodeBatch(batch, 99).size(), 16u);  // a library count above 16 is capped
  // A negative count gives no records.
  EXPECT_EQ(DecodeBatch(batch, -3).size(), 0u);
  // 700 bytes hold one whole 658-byte record, so only one record is decoded.
  EXPECT_EQ(DecodeBatch(ConstBytes(batch.data(), 700), 5).size(), 1u);  // never past the buffer
  std::vector<TICRecord> too_many(17);
  // Seventeen records cannot fit the 16 slots and are refused.
  EXPECT_THROW(EncodeBatch(too_many), std::invalid_argument);
}

TEST(ICRecordLayout, ChineseNameFromTheCodePage) {
  TICRecord r;
  // ToAnsiField limits the name to the 17-byte field; the test expects two bytes per character, 6
  // bytes in all.
  r.SetText(icrecord_layout::kEmpName, SystemCodePage().ToAnsiField("张三丰", 17));
  EXPECT_EQ(r.Emp_Name().size(), 6u);
  EXPECT_EQ(ToDeviceData(r).Emp_Name, "张三丰");
}

TEST(DeviceRecordLayout, SearchArrayOf256Entries) {
  std::vector<TDeviceInfoRec> found(3, SampleRecord());
  found[1].conn.Dev_ID = 6;
  found[2].conn.Dev_ID = 7;
  auto array = EncodeSearchArray(found);
  // 256 entries of 227 bytes each: each entry holds only the part of a record up to the end of its
  // connection block.
  ASSERT_EQ(array.size(), 58112u);
  EXPECT_EQ(DecodeInt32(array, 227 + 91), 6);  // entry 1 starts at byte 227
  // Every entry after the three supplied is zero.
  for (size_t i = 3 * 227; i < array.size(); ++i) ASSERT_EQ(array[i], 0) << i;
  auto back = DecodeSearchArray(array, 3);
  ASSERT_EQ(back.size(), 3u);
  EXPECT_EQ(back[2].conn.Dev_ID, 7);
  EXPECT_EQ(back[0], SampleRecord());
  // The count is clamped to the 256 entries the array holds.
  EXPECT_EQ(DecodeSearchArray(array, 1000).size(), 256u);  // a library count beyond the array
  // 500 bytes hold two whole 227-byte entries (454 bytes), so the third entry is not read.
  EXPECT_EQ(DecodeSearchArray(ConstBytes(array.data(), 500), 3).size(), 2u);
  EXPECT_TRUE(DecodeSearchArray(array, -1).empty());
  // 257 records exceed the array and are refused.
  EXPECT_THROW(EncodeSearchArray(std::vector<TDeviceInfoRec>(257)), std::invalid_argument);
}
