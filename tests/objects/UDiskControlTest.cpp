// UDiskControl called remotely: the server program in a temporary home
// writing a name-list file onto a "stick" folder and turning a terminal's
// record file into text, through the device library. The expected files
// are written out by hand.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "ByteCodec.h"
#include "ICRecord.h"
#include "JsonValue.h"
#include "RpcClient.h"
#include "support/RemoteServer.h"
#include "support/TempHome.h"

using namespace itarnvale;
using namespace itarnvale::test;
namespace fs = std::filesystem;

namespace {

std::string ReadAll(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class UDiskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server = std::make_unique<RemoteServer>(ITARNVALE_SERVER, "", "Timeout=300\nRetries=1\n");
    client = server->Connect();
    udisk = client->Call("CreateObject", {{"class", "ITarnvaleDrv.UDiskControl"}})["object"];
    stick = server->home().path() / "stick";
    fs::create_directories(stick);
  }
  int32_t Invoke(const std::string& member, Json args) {
    return client->Call("Invoke", InvokeParams(udisk, member, std::move(args)))["return"].get<int32_t>();
  }
  int32_t Create(const std::string& disk) {
    return Invoke("UDiskCreateNameListFile", {int64_t{4000123}, "TC-300", 7, 356, "CARD,NAME", 2, disk});
  }

  std::unique_ptr<RemoteServer> server;
  std::unique_ptr<RpcClient> client;
  Json udisk;
  fs::path stick;
  TempHome elsewhere;  // a folder outside the allowed ones
};

}  // namespace

// Create, three lines, close: the file appears under its name and holds
// exactly this.
TEST_F(UDiskTest, ANameListOfThreeLinesIsTheExpectedFile) {
  ASSERT_EQ(Create("stick"), 0);  // relative: under the home folder
  EXPECT_FALSE(fs::exists(stick / "NL4000123.TXT")) << "the file appears only when it is complete";
  EXPECT_EQ(Invoke("UDiskWriteNameList", {"1,10000001,E001,Ann"}), 0);
  EXPECT_EQ(Invoke("UDiskWriteNameList", {"0,10000002,E002,Bob,7,127,FF0000000001,desk,,,,12,3"}), 0);
  // A text in the system code page travels as its ANSI bytes.
  EXPECT_EQ(Invoke("UDiskWriteNameList", {"2,10000003,,\u5f20\u4e09,,,,,,,,,"}), 0);
  EXPECT_EQ(Invoke("UDiskCloseFile", Json::array()), 0);

  const std::string expected =
      "[NameList]\r\n"
      "Serial=4000123\r\n"
      "DeviceType=TC-300\r\n"
      "Devid=7\r\n"
      "Length=356\r\n"
      "Format=CARD,NAME\r\n"
      "Control=2\r\n"
      "[Entries]\r\n"
      "1,10000001,E001,Ann,0,0,000000000000,,,,,,0\r\n"
      "0,10000002,E002,Bob,7,127,FF0000000001,desk,,,,12,3\r\n"
      "2,10000003,,\xD5\xC5\xC8\xFD,0,0,000000000000,,,,,,0\r\n"
      "[End]\r\n"
      "Count=3\r\n";
  EXPECT_EQ(ReadAll(stick / "NL4000123.TXT"), expected);
  for (const auto& e : fs::directory_iterator(stick))
    EXPECT_EQ(e.path().filename(), "NL4000123.TXT") << "nothing else is left on the stick";
}

// A line LineToNameList refuses answers its status and writes nothing; the
// file goes on with the next good line.
TEST_F(UDiskTest, ARefusedLineWritesNothing) {
  ASSERT_EQ(Create((stick).string()), 0);
  struct Case {
    const char* line;
    int32_t result;
  } cases[] = {
      {"1,", 24},                               // no card number
      {"1,123456789012345678901", 24},          // a card number longer than 20
      {"16,100", 12},                           // list kind outside 0..15
      {"1,100,E,N,x", 12},                      // Dev_ID is no number
      {"1,100,E,N,1,1,FF", 12},                 // the bitmap is not 12 digits
      {"1,100,E,N,1,1,,a,b,c,d,pass5,0", 12},   // password longer than 4
      {"1,100,E,N,1,1,,a,b,c,d,p,0,extra", 12}, // 14 fields
      {"", 12},
  };
  for (const Case& c : cases) EXPECT_EQ(Invoke("UDiskWriteNameList", {c.line}), c.result) << c.line;
  EXPECT_EQ(Invoke("UDiskWriteNameList", {"1,200"}), 0);
  EXPECT_EQ(Invoke("UDiskCloseFile", Json::array()), 0);
  const std::string text = ReadAll(stick / "NL4000123.TXT");
  EXPECT_NE(text.find("[Entries]\r\n1,200,,,0,0,000000000000,,,,,,0\r\n[End]\r\nCount=1\r\n"), std::string::npos) << text;
}

// Calls out of order answer the library's 14; a second create while one is
// open too, and the open one carries on.
TEST_F(UDiskTest, CallsOutOfOrder) {
  EXPECT_EQ(Invoke("UDiskCloseFile", Json::array()), 14);
  EXPECT_EQ(Invoke("UDiskWriteNameList", {"1,100"}), 14);
  ASSERT_EQ(Create("stick"), 0);
  EXPECT_EQ(Create("stick"), 14);
  EXPECT_EQ(Invoke("UDiskCloseFile", Json::array()), 0);
  EXPECT_EQ(Invoke("UDiskCloseFile", Json::array()), 14);
  EXPECT_TRUE(fs::exists(stick / "NL4000123.TXT"));
  // No such folder: the library's 23.
  EXPECT_EQ(Create("nostick"), 23);
}

// Paths outside the allowed folders give 12 and touch nothing.
TEST_F(UDiskTest, PathsOutsideTheAllowedFoldersAreRefused) {
  const fs::path out = elsewhere.path() / "out.txt";
  const fs::path in = server->home().path() / "stick" / "REC.DAT";
  std::ofstream(in, std::ios::binary) << "TNVRECS1" << std::string(8, '\0');
  fs::create_directories(elsewhere.path() / "disk");
  struct Case {
    std::string what;
    int32_t result;
  } cases[] = {
      {"out", Invoke("UDisktoFile", {in.string(), out.string()})},
      {"in", Invoke("UDisktoFile", {(elsewhere.path() / "x").string(), "stick/out.txt"})},
      {"dot-dot", Invoke("UDisktoFile", {"stick/REC.DAT", "../out.txt"})},
      {"empty", Invoke("UDisktoFile", {"stick/REC.DAT", ""})},
      {"disk", Create((elsewhere.path() / "disk").string())},
      {"disk by dot-dot", Create("stick/../..")},
  };
  for (const Case& c : cases) EXPECT_EQ(c.result, 12) << c.what;
  EXPECT_FALSE(fs::exists(out));
  EXPECT_TRUE(fs::is_empty(elsewhere.path() / "disk"));
  // The home folder itself is a place for the stick file.
  EXPECT_EQ(Create(server->home().path().string()), 0);
  EXPECT_EQ(Invoke("UDiskCloseFile", Json::array()), 0);
  EXPECT_TRUE(fs::exists(server->home().path() / "NL4000123.TXT"));
}

// A terminal's record file (header, two 658-byte records) becomes one text
// line per record.
TEST_F(UDiskTest, ARecordFileBecomesText) {
  namespace I = icrecord_layout;
  std::vector<uint8_t> file(16 + 2 * I::kSize, 0);
  std::memcpy(file.data(), "TNVRECS1", 8);
  EncodeInt32(file, 8, 7);
  EncodeFixed32(file, 12, 2);
  Bytes r0(file.data() + 16, I::kSize), r1(file.data() + 16 + I::kSize, I::kSize);
  EncodeText(r0, I::kCardNo, "10000001");
  EncodeText(r0, I::kEmpNo, "E001");
  EncodeText(r0, I::kEmpName, "Ann");
  EncodeInt32(r0, I::kDevId, 7);
  EncodeText(r0, I::kCardTime, "2026-03-01 12:30:05");
  EncodeInt32(r0, I::kConsume, 550);
  EncodeInt32(r0, I::kBlanace, 10000);
  EncodeInt32(r0, I::kPosSequ, 1);
  EncodeText(r1, I::kCardNo, "10000002");
  EncodeInt32(r1, I::kDevId, 7);
  EncodeInt32(r1, I::kMask, 3);
  EncodeInt32(r1, I::kTimes, 2);
  EncodeInt32(r1, I::kFlag, 1);
  EncodeInt32(r1, I::kPosSequ, 2);
  EncodeInt32(r1, I::kCardSequ, 9);
  std::ofstream(stick / "REC.DAT", std::ios::binary).write(reinterpret_cast<const char*>(file.data()), file.size());

  ASSERT_EQ(Invoke("UDisktoFile", {"stick/REC.DAT", "records.txt"}), 0);
  EXPECT_EQ(ReadAll(server->home().path() / "records.txt"),
            "10000001,E001,Ann,7,2026-03-01 12:30:05,0,550,10000,0,0,1,0\r\n"
            "10000002,,,7,,3,0,0,2,1,2,9\r\n");

  // A missing file, and files that are no record file (a short one, a count
  // the bytes do not back).
  EXPECT_EQ(Invoke("UDisktoFile", {"stick/NONE.DAT", "records.txt"}), 23);
  std::ofstream(stick / "SHORT.DAT", std::ios::binary) << "TNVREC";
  EXPECT_EQ(Invoke("UDisktoFile", {"stick/SHORT.DAT", "records.txt"}), 9);
  file.resize(file.size() - 1);
  std::ofstream(stick / "CUT.DAT", std::ios::binary).write(reinterpret_cast<const char*>(file.data()), file.size());
  EXPECT_EQ(Invoke("UDisktoFile", {"stick/CUT.DAT", "records.txt"}), 9);
  EXPECT_NE(ReadAll(server->home().path() / "records.txt").find("10000002"), std::string::npos)
      << "a refused conversion leaves the old output";
}
