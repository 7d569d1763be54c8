// libtarnvale.so with its connects and closes written down, so a test can
// watch the device call cycle of a server it runs as another process.
//
// This library exports ConnectDevice, ConnectNewDevice, CloseDevice and
// NewBatchReadRecord (and functions that throw on request, at the end);
// it is linked against libtarnvale.so, so a lookup of any other
// function in it (the server's dlsym) finds libtarnvale.so's through this
// library's dependency. Each of the three forwards to libtarnvale.so and then
// appends one line to library-calls.log in the folder named by
// ITARNVALE_HOME (the server sets it to its home before loading the library):
//   ConnectDevice <Dev_ID> <status>
//   ConnectNewDevice <Dev_ID> <status>
//   CloseDevice
//   NewBatchReadRecord <isFirst> <rows>
// (the batch read, before it is forwarded: the isFirst it was sent and the
// rows of devicedata in BaseData.db committed at that moment, read through a
// connection of its own, so a batch stored before the read that acknowledges
// it shows in <rows>).
// A line is complete before the function returns, so everything a member
// did is in the file by the time the client has the member's reply.
#include <dlfcn.h>
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "tarnvale.h"

namespace {

std::mutex g_log_mu;

void Note(const std::string& line) {
  const char* home = std::getenv("ITARNVALE_HOME");
  if (home == nullptr) return;
  std::lock_guard lock(g_log_mu);
  if (FILE* f = std::fopen((std::string(home) + "/library-calls.log").c_str(), "a")) {
    std::fputs((line + "\n").c_str(), f);
    std::fclose(f);
  }
}

// The same function in libtarnvale.so: the next definition after this
// library in its own lookup scope.
template <typename Fn>
Fn Real(const char* name) {
  void* f = ::dlsym(RTLD_NEXT, name);
  if (f == nullptr) std::abort();  // not linked against libtarnvale.so
  return reinterpret_cast<Fn>(f);
}

}  // namespace

extern "C" {

TARNVALE_API int32_t ConnectDevice(TConnParamRec param) {
  static const auto real = Real<int32_t (*)(TConnParamRec)>("ConnectDevice");
  const int32_t st = real(param);
  Note("ConnectDevice " + std::to_string(param.Dev_ID) + " " + std::to_string(st));
  return st;
}

TARNVALE_API int32_t ConnectNewDevice(TConnParamRec param) {
  static const auto real = Real<int32_t (*)(TConnParamRec)>("ConnectNewDevice");
  const int32_t st = real(param);
  Note("ConnectNewDevice " + std::to_string(param.Dev_ID) + " " + std::to_string(st));
  return st;
}

TARNVALE_API int32_t CloseDevice(void) {
  static const auto real = Real<int32_t (*)()>("CloseDevice");
  const int32_t st = real();
  Note("CloseDevice");
  return st;
}

// Rows of devicedata committed in the home's BaseData.db; -1 when it cannot
// be read.
static long long CommittedDeviceData() {
  const char* home = std::getenv("ITARNVALE_HOME");
  if (home == nullptr) return -1;
  sqlite3* db = nullptr;
  long long rows = -1;
  if (sqlite3_open_v2((std::string(home) + "/BaseData.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) ==
      SQLITE_OK) {
    sqlite3_busy_timeout(db, 5000);
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "select count(*) from devicedata", -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW)
      rows = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return rows;
}

TARNVALE_API int32_t NewBatchReadRecord(const char* RecordFmt, int32_t* count, uint8_t* batch, int32_t isFirst) {
  static const auto real = Real<int32_t (*)(const char*, int32_t*, uint8_t*, int32_t)>("NewBatchReadRecord");
  Note("NewBatchReadRecord " + std::to_string(isFirst) + " " + std::to_string(CommittedDeviceData()));
  return real(RecordFmt, count, batch, isFirst);
}

}  // extern "C"

// ---- Faults on request ----
// A function named in library-throw.txt in the same folder (one name, the
// file removed by the test when done) throws std::runtime_error instead of
// reaching the terminal, for the tests that watch how a member's cycle
// closes after an exception in its operation. Otherwise it forwards.
#include <fstream>
#include <stdexcept>

namespace {

bool ThrowRequested(const char* name) {
  const char* home = std::getenv("ITARNVALE_HOME");
  if (home == nullptr) return false;
  std::ifstream in(std::string(home) + "/library-throw.txt");
  std::string wanted;
  return static_cast<bool>(in >> wanted) && wanted == name;
}

}  // namespace

extern "C" {

// Raw close.
TARNVALE_API int32_t ReadClockApplicationMode(uint32_t handle, int32_t* AppMode) {
  static const auto real = Real<int32_t (*)(uint32_t, int32_t*)>("ReadClockApplicationMode");
  if (ThrowRequested("ReadClockApplicationMode")) throw std::runtime_error("injected in ReadClockApplicationMode");
  return real(handle, AppMode);
}

// Standard, for comparison.
TARNVALE_API int32_t ReadDeviceLanguage(int32_t* LanguageID) {
  static const auto real = Real<int32_t (*)(int32_t*)>("ReadDeviceLanguage");
  if (ThrowRequested("ReadDeviceLanguage")) throw std::runtime_error("injected in ReadDeviceLanguage");
  return real(LanguageID);
}

}  // extern "C"

extern "C" {

// Canteen reads (the keep-open variant): the terminal is asked and answers,
// then the throw comes where the member converts what it read.
TARNVALE_API int32_t ReadManagerCardEx(uint32_t handle, int32_t CardListNumber, int32_t* Control,
                                       uint8_t* CanteenCard) {
  static const auto real = Real<int32_t (*)(uint32_t, int32_t, int32_t*, uint8_t*)>("ReadManagerCardEx");
  const int32_t st = real(handle, CardListNumber, Control, CanteenCard);
  if (ThrowRequested("ReadManagerCardEx")) throw std::runtime_error("injected after ReadManagerCardEx");
  return st;
}

TARNVALE_API int32_t ReadConsumeStrategy(uint32_t handle, int32_t BeginCustom, int32_t StartIndex, int32_t EndCustom,
                                         int32_t* StrategyCount, int32_t* LastCustom, char* StrategyData) {
  static const auto real =
      Real<int32_t (*)(uint32_t, int32_t, int32_t, int32_t, int32_t*, int32_t*, char*)>("ReadConsumeStrategy");
  const int32_t st = real(handle, BeginCustom, StartIndex, EndCustom, StrategyCount, LastCustom, StrategyData);
  if (ThrowRequested("ReadConsumeStrategy")) throw std::runtime_error("injected after ReadConsumeStrategy");
  return st;
}

// The standard variant, for comparison.
TARNVALE_API int32_t ReadConsumeFixPrice(uint32_t handle, int32_t* FixPrice) {
  static const auto real = Real<int32_t (*)(uint32_t, int32_t*)>("ReadConsumeFixPrice");
  const int32_t st = real(handle, FixPrice);
  if (ThrowRequested("ReadConsumeFixPrice")) throw std::runtime_error("injected after ReadConsumeFixPrice");
  return st;
}

}  // extern "C"
