// PhotoControl called remotely: the server program in a temporary home
// fetching photos from simulated terminals over loopback into TEMP.JPG.
// The photos are made by the test, so every expected file is known byte for
// byte.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "DeviceProtocol.h"
#include "JsonValue.h"
#include "RpcClient.h"
#include "Simulator.h"
#include "support/RemoteServer.h"
#include "support/SimTerminal.h"
#include "support/TempHome.h"

using namespace itarnvale;
using namespace itarnvale::test;
using itarnvale::sim::ChannelKind;
using itarnvale::sim::Simulator;
namespace fn = itarnvale::sdk::fn;
namespace fs = std::filesystem;

namespace {

// A photo of n bytes, different for each seed.
std::vector<uint8_t> Photo(size_t n, uint8_t seed) {
  std::vector<uint8_t> p(n);
  for (size_t i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(seed + i * 7 + i / 256);
  return p;
}

std::vector<uint8_t> ReadAll(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Terminals 5 and 6 over TCP, two device workers: the two are served at
// once. Terminal 5 holds photos A1 (1300 bytes) and A2 (1400), terminal 6
// photo B1 (1500).
class PhotoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sim = std::make_unique<Simulator>(
        std::vector<sim::TerminalConfig>{SimTerminal(5, ChannelKind::kTcp), SimTerminal(6, ChannelKind::kTcp)});
    ASSERT_EQ(sim->AddPhoto(0, a1), 1);
    ASSERT_EQ(sim->AddPhoto(0, a2), 2);
    ASSERT_EQ(sim->AddPhoto(1, b1), 1);
    server = std::make_unique<RemoteServer>(ITARNVALE_SERVER, "DeviceThreads=2\n", "Timeout=300\nRetries=1\n");
    client = server->Connect();
    Json dev = Create(*client, "DevControl");
    RegisterSite(*client, dev, *sim);
    photo = Create(*client, "PhotoControl");
    file = server->home().path() / "TEMP.JPG";
  }

  static Json Create(RpcClient& c, const std::string& cls) {
    return c.Call("CreateObject", {{"class", "ITarnvaleDrv." + cls}})["object"];
  }
  Json Invoke(const std::string& member, Json args) {
    return client->Call("Invoke", InvokeParams(photo, member, std::move(args)));
  }
  // ReadPhotoData(dev, index, PhotoPos 0, length): its result.
  int32_t Fetch(int32_t dev, int32_t index, int32_t length) {
    return Invoke("ReadPhotoData", {dev, index, 0, length})["return"].get<int32_t>();
  }

  const std::vector<uint8_t> a1 = Photo(1300, 1), a2 = Photo(1400, 2), b1 = Photo(1500, 3);
  std::unique_ptr<Simulator> sim;
  std::unique_ptr<RemoteServer> server;
  std::unique_ptr<RpcClient> client;
  Json photo;
  fs::path file;
};

}  // namespace

TEST_F(PhotoTest, StorageInfoTypeAndSize) {
  EXPECT_EQ(Invoke("SetPhotoType", {5, 3})["return"], 0);
  EXPECT_EQ(Invoke("ReadPhotoType", {5, 0})["out"]["PhotoType"], 3);
  Json r = Invoke("ReadPhotoStorageInfo", {5, 0, 0, 0, 0});
  EXPECT_EQ(r["return"], 0);
  EXPECT_EQ(r["out"], (Json{{"RecordMax", 1000}, {"RecordStorage", 2}, {"StorageLastIndex", 2}, {"PhotoType", 3}}));
  r = Invoke("ReadPhotoInfo", {5, 2, 0});
  EXPECT_EQ(r["return"], 0);
  EXPECT_EQ(r["out"]["PhotoSize"], 1400);
}

// 1300 bytes are asked for as 512, 512 and 276 at offsets 0, 512 and 1024,
// whatever PhotoPos says.
TEST_F(PhotoTest, APhotoInChunksOf512) {
  EXPECT_EQ(Invoke("ReadPhotoData", {5, 1, 5000, 1300})["return"], 0);
  EXPECT_EQ(sim->Executed(0, fn::kReadPhotoData), 3u);
  std::optional<sdk::Values> last = sim->LastRequest(0, fn::kReadPhotoData);
  ASSERT_TRUE(last);
  EXPECT_EQ((*last)[0].i, 1);
  EXPECT_EQ((*last)[1].i, 1024);
  EXPECT_EQ((*last)[2].i, 276);
  EXPECT_EQ(ReadAll(file), a1);

  // Nothing asked for: an empty file. Above the transfer buffer: 12, no
  // request, the file as it was.
  EXPECT_EQ(Fetch(5, 1, 0), 0);
  EXPECT_TRUE(fs::exists(file));
  EXPECT_EQ(fs::file_size(file), 0u);
  EXPECT_EQ(Fetch(5, 1, 1300), 0);
  const uint64_t before = sim->Received(0, fn::kReadPhotoData);
  EXPECT_EQ(Fetch(5, 1, 102402), 12);
  EXPECT_EQ(sim->Received(0, fn::kReadPhotoData), before);
  EXPECT_EQ(ReadAll(file), a1);
}

// A chunk refused in the middle of a transfer: asked for again; when the
// attempts run out the chunk's status is the result and TEMP.JPG is still
// the whole old photo.
TEST_F(PhotoTest, AFailureInTheMiddleNeverLeavesAMix) {
  ASSERT_EQ(Fetch(5, 1, 1300), 0);
  ASSERT_EQ(ReadAll(file), a1);

  // The second chunk of photo 2 is refused three times: every attempt.
  sim->FailFunction(0, fn::kReadPhotoData, 1, 3, 41);
  EXPECT_EQ(Fetch(5, 2, 1400), 41);
  EXPECT_EQ(ReadAll(file), a1);

  // Refused twice: the third attempt gets it, and the new photo is whole.
  sim->FailFunction(0, fn::kReadPhotoData, 1, 2, 41);
  EXPECT_EQ(Fetch(5, 2, 1400), 0);
  EXPECT_EQ(ReadAll(file), a2);
  for (const auto& e : fs::directory_iterator(server->home().path()))
    EXPECT_NE(e.path().extension(), ".part") << "a temporary file left: " << e.path();
}

// Two clients fetch photos from two terminals at once while a third party
// reads TEMP.JPG: every read sees one whole photo.
TEST_F(PhotoTest, TwoClientsAtOnceNeverMixPhotos) {
  std::unique_ptr<RpcClient> other = server->Connect();
  Json other_photo = Create(*other, "PhotoControl");
  std::atomic<bool> done{false};
  std::atomic<int> reads{0}, mixed{0};
  std::thread reader([&] {
    while (!done) {
      std::vector<uint8_t> seen = ReadAll(file);
      if (seen.empty()) continue;  // not there yet
      ++reads;
      if (seen != a1 && seen != b1) ++mixed;
    }
  });
  std::atomic<int> failed{0};
  std::thread first([&] {
    for (int k = 0; k < 8; ++k)
      if (client->Call("Invoke", InvokeParams(photo, "ReadPhotoData", {5, 1, 0, 1300}))["return"] != 0) ++failed;
  });
  std::thread second([&] {
    for (int k = 0; k < 8; ++k)
      if (other->Call("Invoke", InvokeParams(other_photo, "ReadPhotoData", {6, 1, 0, 1500}))["return"] != 0) ++failed;
  });
  first.join();
  second.join();
  done = true;
  reader.join();
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(mixed, 0) << "of " << reads << " reads";
  const std::vector<uint8_t> last = ReadAll(file);
  EXPECT_TRUE(last == a1 || last == b1);
}

// A link planted at TEMP.JPG is replaced, not followed; a TEMP.JPG that
// cannot be replaced (a folder with a file in it) gives 8.
TEST_F(PhotoTest, TheFileIsReplacedNeverFollowed) {
  const fs::path elsewhere = server->home().path() / "elsewhere.txt";
  { std::ofstream(elsewhere) << "keep me"; }
  fs::create_symlink(elsewhere, file);
  EXPECT_EQ(Fetch(5, 1, 1300), 0);
  EXPECT_FALSE(fs::is_symlink(file));
  EXPECT_EQ(ReadAll(file), a1);
  EXPECT_EQ(ReadAll(elsewhere), (std::vector<uint8_t>{'k', 'e', 'e', 'p', ' ', 'm', 'e'}));

  fs::remove(file);
  fs::create_directory(file);
  { std::ofstream(file / "inside") << "x"; }
  EXPECT_EQ(Fetch(5, 1, 1300), 8);
  EXPECT_TRUE(fs::is_directory(file));
}

// SavePhoto creates a file under the allowed folders (by default the client
// folder files/ in the home, /media and /run/media; relative paths under
// the client folder) and empties one it made itself; any other path gives
// 12 and touches nothing.
TEST_F(PhotoTest, SavePhotoStaysInsideTheAllowedFolders) {
  const fs::path home = server->home().path();
  const fs::path files = home / "files";
  Json r = Invoke("SavePhoto", {5, 1, "copy.jpg"});
  EXPECT_EQ(r["return"], nullptr);
  EXPECT_TRUE(fs::exists(files / "copy.jpg"));
  EXPECT_FALSE(fs::exists(home / "copy.jpg"));
  EXPECT_EQ(Invoke("SavePhoto", {5, 1, (files / "full.jpg").string()})["return"], nullptr);
  // A photo fetched into a file SavePhoto made: the next SavePhoto empties it.
  ASSERT_EQ(Fetch(5, 1, 1300), 0);
  fs::rename(file, files / "full.jpg");
  ASSERT_EQ(fs::file_size(files / "full.jpg"), 1300u);
  EXPECT_EQ(Invoke("SavePhoto", {5, 1, "full.jpg"})["return"], 12) << "renamed in by the test: not the server's";
  EXPECT_EQ(fs::file_size(files / "full.jpg"), 1300u);
  EXPECT_EQ(Invoke("SavePhoto", {5, 1, "made.jpg"})["return"], nullptr);
  EXPECT_EQ(Invoke("SavePhoto", {5, 1, "made.jpg"})["return"], nullptr) << "made by the server: emptied";
  EXPECT_EQ(fs::file_size(files / "made.jpg"), 0u);

  // Outside: ".." out of the client folder and the home, an absolute path
  // elsewhere, a link in the client folder that leads out of it, the
  // client folder itself.
  const fs::path outside = home.parent_path() / (home.filename().string() + "-outside.jpg");
  fs::create_directory(files / "sub");
  fs::create_directory_symlink(home.parent_path(), files / "sub" / "out");
  const std::string refused[] = {"../../" + outside.filename().string(), outside.string(),
                                 "sub/out/" + outside.filename().string(), "", files.string(), "."};
  for (const std::string& p : refused) {
    EXPECT_EQ(Invoke("SavePhoto", {5, 1, p})["return"], 12) << p;
    EXPECT_FALSE(fs::exists(outside)) << p;
  }
  // A folder on the way that is not there: the file system's answer.
  try {
    Invoke("SavePhoto", {5, 1, "nodir/x.jpg"});
    ADD_FAILURE() << "a missing folder answered";
  } catch (const RpcError& e) {
    EXPECT_NE(std::string(e.what()).find("No such file or directory"), std::string::npos) << e.what();
  }
}

// The server's own files are no client's, whatever AllowedFolders says:
// with the folder above the home folder and the home folder itself allowed,
// SavePhoto on api.token, ITarnvale.ini and BaseData.db (relative, absolute,
// through "..", through a link to the home) gives 12 and the three keep
// every byte; the server still uses its database afterwards. Links below an
// allowed folder are not followed, dangling or not: nothing is made at
// their end.
TEST(PhotoFolders, TheServersOwnFilesAreNoClients) {
  TempHome above;
  RemoteServer server(ITARNVALE_SERVER, "AllowedFolders=..;.;" + above.path().string() + "\n", "");
  const fs::path home = server.home().path();
  std::unique_ptr<RpcClient> client = server.Connect();
  Json dev = client->Call("CreateObject", {{"class", "ITarnvaleDrv.DevControl"}})["object"];
  ASSERT_EQ(client->Call("Invoke", InvokeParams(dev, "AddDevice", {SiteRecord(9, ctTCP, 4370)}))["return"], 0);
  Json photo = client->Call("CreateObject", {{"class", "ITarnvaleDrv.PhotoControl"}})["object"];
  auto save = [&](const std::string& p) {
    return client->Call("Invoke", InvokeParams(photo, "SavePhoto", {5, 1, p}))["return"];
  };
  const char* own[] = {"api.token", "ITarnvale.ini", "BaseData.db"};
  std::map<std::string, std::vector<uint8_t>> before;
  for (const char* name : own) {
    before[name] = ReadAll(home / name);
    ASSERT_FALSE(before[name].empty()) << name;
  }
  fs::create_directory(home / "pictures");
  const std::string other_spelling = (above.path() / "home-link").string();
  fs::create_directory_symlink(home, other_spelling);
  for (const char* name : own) {
    for (const std::string& p : {(home / name).string(), "../" + std::string(name),
                                 "../files/../" + std::string(name), "pictures/../../" + std::string(name),
                                 other_spelling + "/" + name}) {
      EXPECT_EQ(save(p), 12) << p;
    }
    EXPECT_EQ(ReadAll(home / name), before[name]) << name;
    // The name alone is a client's file in the client folder.
    EXPECT_EQ(save(name), nullptr) << name;
    EXPECT_EQ(fs::file_size(home / "files" / name), 0u) << name;
    EXPECT_EQ(ReadAll(home / name), before[name]) << name;
  }
  // A new file directly in the home folder is refused too (a settings file
  // a client could plant).
  for (const std::string& p : {std::string("../System2.ini"), (home / "Horvent.ini").string()}) {
    EXPECT_EQ(save(p), 12) << p;
  }
  EXPECT_FALSE(fs::exists(home / "System2.ini"));
  EXPECT_FALSE(fs::exists(home / "Horvent.ini"));
  // A folder of the home that AllowedFolders reaches is a client's.
  EXPECT_EQ(save((home / "pictures" / "a.jpg").string()), nullptr);
  EXPECT_TRUE(fs::exists(home / "pictures" / "a.jpg"));

  // Links: dangling (to a file outside), to a file outside, as a folder on
  // the way; relative in the client folder and absolute in an allowed
  // folder.
  const fs::path target = above.path() / "made-through-link";
  fs::create_symlink(target, home / "files" / "dangling.jpg");
  fs::create_symlink(target, above.path() / "dangling.jpg");
  fs::create_symlink(home / "api.token", home / "files" / "token.jpg");
  fs::create_directory_symlink(home, home / "files" / "home");
  for (const std::string& p : {std::string("dangling.jpg"), (above.path() / "dangling.jpg").string(),
                               std::string("token.jpg"), std::string("home/api.token"), std::string("home/x.jpg")}) {
    EXPECT_EQ(save(p), 12) << p;
  }
  EXPECT_FALSE(fs::exists(target));
  EXPECT_FALSE(fs::exists(home / "x.jpg"));

  // Afterwards the token, the settings and the database are whole and used.
  for (const char* name : own) EXPECT_EQ(ReadAll(home / name), before[name]) << name;
  Json count = client->Call("Invoke", InvokeParams(dev, "DeviceCount", Json::array(), "get"));
  EXPECT_EQ(count["return"], 1) << count.dump();
}

// AllowedFolders names the folders instead; relative paths still resolve
// under the client folder.
TEST(PhotoFolders, AllowedFoldersSetting) {
  RemoteServer server(ITARNVALE_SERVER, "AllowedFolders=pictures; /nonexistent-itv\n", "");
  fs::create_directory(server.home().path() / "pictures");
  std::unique_ptr<RpcClient> client = server.Connect();
  Json photo = client->Call("CreateObject", {{"class", "ITarnvaleDrv.PhotoControl"}})["object"];
  auto save = [&](const std::string& p) {
    return client->Call("Invoke", InvokeParams(photo, "SavePhoto", {5, 1, p}))["return"];
  };
  EXPECT_EQ(save((server.home().path() / "pictures" / "a.jpg").string()), nullptr);
  EXPECT_TRUE(fs::exists(server.home().path() / "pictures" / "a.jpg"));
  EXPECT_EQ(save("b.jpg"), 12);
  EXPECT_FALSE(fs::exists(server.home().path() / "files" / "b.jpg"));
  EXPECT_FALSE(fs::exists(server.home().path() / "b.jpg"));
}
