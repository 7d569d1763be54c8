// UDiskControl called remotely: the server program in a temporary home
// writing a name-list file onto a "stick" folder and turning a terminal's
// record file into text, through the device library. The expected files
// are written out by hand.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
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
    files = server->home().path() / "files";
    stick = files / "stick";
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
  fs::path files;  // the client folder
  fs::path stick;
  TempHome elsewhere;  // a folder outside the allowed ones
};

}  // namespace

// Create, three lines, close: the file appears under its name and holds
// exactly this.
TEST_F(UDiskTest, ANameListOfThreeLinesIsTheExpectedFile) {
  ASSERT_EQ(Create("stick"), 0);  // relative: under the client folder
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
  const fs::path in = stick / "REC.DAT";
  std::ofstream(in, std::ios::binary) << "TNVRECS1" << std::string(8, '\0');
  fs::create_directories(elsewhere.path() / "disk");
  struct Case {
    std::string what;
    int32_t result;
  } cases[] = {
      {"out", Invoke("UDisktoFile", {in.string(), out.string()})},
      {"in", Invoke("UDisktoFile", {(elsewhere.path() / "x").string(), "stick/out.txt"})},
      {"dot-dot", Invoke("UDisktoFile", {"stick/REC.DAT", "../../out.txt"})},
      {"empty", Invoke("UDisktoFile", {"stick/REC.DAT", ""})},
      {"disk", Create((elsewhere.path() / "disk").string())},
      {"disk by dot-dot", Create("stick/../..")},
  };
  for (const Case& c : cases) EXPECT_EQ(c.result, 12) << c.what;
  EXPECT_FALSE(fs::exists(out));
  EXPECT_TRUE(fs::is_empty(elsewhere.path() / "disk"));
  // The client folder itself is a place for the stick file.
  EXPECT_EQ(Create(files.string()), 0);
  EXPECT_EQ(Invoke("UDiskCloseFile", Json::array()), 0);
  EXPECT_TRUE(fs::exists(files / "NL4000123.TXT"));
}

// What a client names never reaches the server's own files, never follows
// a link and never writes over a file the server did not make for a
// client, even with the home folder and the folder above it allowed. "."
// is the client folder. The token, the settings and the database keep every
// byte, and the server goes on using its database.
TEST(UDiskFolders, TheServersFilesLinksAndOthersFilesAreNeverWritten) {
  RemoteServer server(ITARNVALE_SERVER, "AllowedFolders=..;.;files\n", "Timeout=300\nRetries=1\n");
  const fs::path home = server.home().path();
  const fs::path files = home / "files";
  std::unique_ptr<RpcClient> client = server.Connect();
  Json udisk = client->Call("CreateObject", {{"class", "ITarnvaleDrv.UDiskControl"}})["object"];
  auto invoke = [&](const std::string& member, Json args) {
    return client->Call("Invoke", InvokeParams(udisk, member, std::move(args)))["return"].get<int32_t>();
  };
  auto create = [&](const std::string& disk) {
    return invoke("UDiskCreateNameListFile", {int64_t{77}, "TC-300", 7, 356, "CARD", 2, disk});
  };
  auto to_file = [&](const std::string& in, const std::string& out) { return invoke("UDisktoFile", {in, out}); };
  const char* own[] = {"api.token", "ITarnvale.ini", "BaseData.db"};
  std::map<std::string, std::string> before;
  for (const char* name : own) before[name] = ReadAll(home / name);
  fs::create_directories(files);
  std::ofstream(files / "REC.DAT", std::ios::binary) << "TNVRECS1" << std::string(8, '\0');

  struct Case {
    std::string what;
    int32_t result;
  } cases[] = {
      // The server's files as outputs, relative (through "..") and absolute.
      {"out ../api.token", to_file("REC.DAT", "../api.token")},
      {"out ../BaseData.db", to_file("REC.DAT", "../BaseData.db")},
      {"out ITarnvale.ini by its path", to_file("REC.DAT", (home / "ITarnvale.ini").string())},
      {"out a new file in the home", to_file("REC.DAT", "../System2.ini")},
      // ... and as inputs.
      {"in ../api.token", to_file("../api.token", "token.txt")},
      // The home folder as a name list's folder, by any spelling.
      {"disk ..", create("..")},
      {"disk home", create(home.string())},
      {"disk home/", create(home.string() + "/")},
      {"disk home/files/..", create((files / "..").string())},
  };
  for (const Case& c : cases) EXPECT_EQ(c.result, 12) << c.what;
  EXPECT_FALSE(fs::exists(home / "System2.ini"));
  EXPECT_FALSE(fs::exists(files / "token.txt"));
  EXPECT_FALSE(fs::exists(home / "NL77.TXT"));

  // "." is the client folder.
  ASSERT_EQ(create("."), 0);
  EXPECT_EQ(invoke("UDiskWriteNameList", {"1,100"}), 0);
  EXPECT_EQ(invoke("UDiskCloseFile", Json::array()), 0);
  EXPECT_TRUE(fs::exists(files / "NL77.TXT"));
  EXPECT_FALSE(fs::exists(home / "NL77.TXT"));

  // Links, dangling or not, as the output, the input and a folder on the
  // way: refused, nothing made at their end.
  TempHome away;
  fs::create_symlink(away / "made.txt", files / "dangling.txt");
  fs::create_symlink(files / "REC.DAT", files / "rec-link.dat");
  fs::create_directory_symlink(away.path(), files / "away");
  fs::create_directory_symlink(home, files / "home");
  struct Case links[] = {
      {"out dangling", to_file("REC.DAT", "dangling.txt")},
      {"in link", to_file("rec-link.dat", "out.txt")},
      {"out through a folder link", to_file("REC.DAT", "away/out.txt")},
      {"out into the home through a link", to_file("REC.DAT", "home/out.txt")},
      {"disk a folder link", create("away")},
      {"disk the home through a link", create("home")},
  };
  for (const Case& c : links) EXPECT_EQ(c.result, 12) << c.what;
  EXPECT_TRUE(fs::is_empty(away.path()));
  EXPECT_FALSE(fs::exists(files / "out.txt"));

  // Files the server did not make are never written over; its own outputs
  // are. A name list finished onto someone else's file is dropped.
  std::ofstream(files / "theirs.txt") << "not yours";
  EXPECT_EQ(to_file("REC.DAT", "theirs.txt"), 12);
  EXPECT_EQ(ReadAll(files / "theirs.txt"), "not yours");
  EXPECT_EQ(to_file("REC.DAT", "mine.txt"), 0);
  EXPECT_EQ(to_file("REC.DAT", "mine.txt"), 0);
  fs::create_directory(files / "stick");
  ASSERT_EQ(create("stick"), 0);
  std::ofstream(files / "stick" / "NL77.TXT") << "their list";
  EXPECT_EQ(invoke("UDiskCloseFile", Json::array()), 12);
  EXPECT_EQ(ReadAll(files / "stick" / "NL77.TXT"), "their list");
  for (const auto& e : fs::directory_iterator(files / "stick"))
    EXPECT_EQ(e.path().filename(), "NL77.TXT") << "nothing else is left on the stick";
  ASSERT_EQ(create("."), 0);
  EXPECT_EQ(invoke("UDiskCloseFile", Json::array()), 0) << "its own name list of before is replaced";

  for (const char* name : own) EXPECT_EQ(ReadAll(home / name), before[name]) << name;
  Json dev = client->Call("CreateObject", {{"class", "ITarnvaleDrv.DevControl"}})["object"];
  ASSERT_EQ(client->Call("Invoke", InvokeParams(dev, "AddDevice", {SiteRecord(9, ctTCP, 4370)}))["return"], 0);
  EXPECT_EQ(client->Call("Invoke", InvokeParams(dev, "DeviceCount", Json::array(), "get"))["return"], 1);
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
  EXPECT_EQ(ReadAll(files / "records.txt"),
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
  EXPECT_NE(ReadAll(files / "records.txt").find("10000002"), std::string::npos)
      << "a refused conversion leaves the old output";
}
