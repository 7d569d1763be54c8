#include "DeviceLibrary.h"

#include <dlfcn.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "IniFile.h"
#include "Log.h"

namespace itarnvale {

ConnBlockAbi ToAbi(const TConnParamRec& block) {
  ConnBlockAbi abi{};
  block.EncodeTo(Bytes(abi.bytes, sizeof abi.bytes));
  return abi;
}

TConnParamRec FromAbi(const ConnBlockAbi& block) {
  return TConnParamRec::Decode(ConstBytes(block.bytes, sizeof block.bytes));
}

struct DeviceLibrary::Symbols {
  std::mutex mu;  // held only to read or fill the map
  std::map<std::string, void*, std::less<>> by_name;
};

DeviceLibrary::DeviceLibrary() : symbols_(std::make_unique<Symbols>()) {}

DeviceLibrary DeviceLibrary::Open(const std::filesystem::path& path) {
  ::dlerror();
  void* h = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!h) {
    const char* why = ::dlerror();
    throw std::runtime_error("cannot load the device library " + path.string() + ": " +
                             (why ? why : "unknown error"));
  }
  DeviceLibrary lib;
  lib.handle_ = h;
  lib.path_ = path;
  return lib;
}

DeviceLibrary::~DeviceLibrary() {
  if (handle_) ::dlclose(handle_);
}

DeviceLibrary::DeviceLibrary(DeviceLibrary&& o) noexcept
    : handle_(std::exchange(o.handle_, nullptr)),
      path_(std::move(o.path_)),
      symbols_(std::exchange(o.symbols_, std::make_unique<Symbols>())) {}

DeviceLibrary& DeviceLibrary::operator=(DeviceLibrary&& o) noexcept {
  if (this != &o) {
    if (handle_) ::dlclose(handle_);
    handle_ = std::exchange(o.handle_, nullptr);
    path_ = std::move(o.path_);
    symbols_ = std::exchange(o.symbols_, std::make_unique<Symbols>());
  }
  return *this;
}

void* DeviceLibrary::Find(const std::string& name) const {
  if (!handle_) return nullptr;
  std::lock_guard<std::mutex> g(symbols_->mu);
  auto it = symbols_->by_name.find(name);
  if (it != symbols_->by_name.end()) return it->second;
  void* f = ::dlsym(handle_, name.c_str());
  symbols_->by_name.emplace(name, f);
  return f;
}

// ---- Callers ----

namespace {
std::atomic<uint64_t> g_next_caller{1};
// Which caller used the library last. Guarded by the process lock.
uint64_t g_last_caller = 0;
}  // namespace

std::mutex& DeviceLibrary::Caller::ProcessLock() {
  static std::mutex mu;
  return mu;
}

DeviceLibrary::Caller::Caller(DeviceLibrary& lib) : lib_(lib), id_(g_next_caller++) {}

bool DeviceLibrary::Caller::OthersCalledSince() const { return g_last_caller != id_; }

void DeviceLibrary::Caller::MarkLastCaller() { g_last_caller = id_; }

void DeviceLibrary::Caller::Reclaim(LockedLibrary& l) {
  if (!block_ || !OthersCalledSince()) return;
  ConnBlockAbi cur{};
  auto got = l.Invoke<int32_t>("GetDeviceCP", &cur);
  if (got && *got == 0 && FromAbi(cur) == *block_) return;
  // Another caller has taken the connection: make ours current again. A
  // failed reconnect keeps the block, so the next call tries again; it must
  // never let this caller's calls go to the other caller's terminal (after
  // a failed connect the library holds no channel, so the call answers the
  // library's status).
  l.Invoke<int32_t>("ConnectDevice", ToAbi(*block_));
}

int32_t DeviceLibrary::Caller::Connect(const TConnParamRec& block) {
  std::unique_lock<std::mutex> lock(ProcessLock());
  LockedLibrary l(lib_);
  MarkLastCaller();
  ConnBlockAbi cur{};
  if (auto got = l.Invoke<int32_t>("GetDeviceCP", &cur)) {
    if (FromAbi(cur).Dev_ID != block.Dev_ID) l.Invoke<int32_t>("CloseDevice");
  }
  int32_t st = StatusOf(l.Invoke<int32_t>("ConnectDevice", ToAbi(block)));
  if (st == 0)
    block_ = FromAbi(ToAbi(block));  // as the library reports it back
  else
    block_.reset();
  return st;
}

void DeviceLibrary::Caller::Close() {
  std::unique_lock<std::mutex> lock(ProcessLock());
  LockedLibrary l(lib_);
  bool ours = true;
  if (block_ && OthersCalledSince()) {
    ConnBlockAbi cur{};
    auto got = l.Invoke<int32_t>("GetDeviceCP", &cur);
    ours = got && *got == 0 && FromAbi(cur) == *block_;
  }
  MarkLastCaller();
  if (ours) l.Invoke<int32_t>("CloseDevice");
  block_.reset();
}

void DeviceLibrary::Caller::CloseAny() {
  std::unique_lock<std::mutex> lock(ProcessLock());
  LockedLibrary l(lib_);
  MarkLastCaller();
  l.Invoke<int32_t>("CloseDevice");
  block_.reset();
}

int32_t DeviceLibrary::Caller::CurrentBlock(TConnParamRec& out) {
  std::unique_lock<std::mutex> lock(ProcessLock());
  LockedLibrary l(lib_);
  MarkLastCaller();
  ConnBlockAbi cur{};
  int32_t st = StatusOf(l.Invoke<int32_t>("GetDeviceCP", &cur));
  out = FromAbi(cur);
  return st;
}

// ---- The server's library ----

std::filesystem::path DeviceLibraryPath(const std::filesystem::path& home) {
  IniFile ini = IniFile::Load(home / "System.ini");
  if (auto name = ini.Get("Device", "Library"); name && !name->empty()) {
    std::filesystem::path p(*name);
    return p.is_absolute() ? p : home / p;
  }
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return (ec ? std::filesystem::current_path() : exe.parent_path()) / "libtarnvale.so";
}

DeviceLibrary OpenDeviceLibrary(const std::filesystem::path& home) {
  ::setenv("ITARNVALE_HOME", home.c_str(), 1);
  std::filesystem::path path = DeviceLibraryPath(home);
  try {
    DeviceLibrary lib = DeviceLibrary::Open(path);
    LogInfo("device library " + path.string());
    return lib;
  } catch (const std::exception& e) {
    LogError(std::string(e.what()) + "; every device function answers 11");
    return DeviceLibrary();
  }
}

}  // namespace itarnvale
