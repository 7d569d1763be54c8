/*
 * Loads the terminals' device library with dlopen and resolves each function of the protocol's
 * table once into a name-to-address map. Every call goes through that map, so a function the
 * library lacks answers 11 and nothing fails. Connection blocks reach the C functions by being
 * encoded into the 136-byte layout and copied into the packed C struct, and are read back the same
 * way. OpenDeviceLibrary sets ITARNVALE_HOME, finds the path and gives an empty library when
 * loading throws.
 */
#include "DeviceLibrary.h"

#include <dlfcn.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "DeviceProtocol.h"
#include "IniFile.h"
#include "Log.h"

namespace itarnvale {

c_api::TConnParamRec ToAbi(const TConnParamRec& block) {
  // Zeroed first, so any byte EncodeTo leaves unwritten reaches the C struct as zero.
  uint8_t bytes[conn_layout::kSize] = {};
  block.EncodeTo(Bytes(bytes, sizeof bytes));
  c_api::TConnParamRec abi;
  std::memcpy(&abi, bytes, sizeof abi);  // the C struct is packed: its bytes are the layout
  return abi;
}

TConnParamRec FromAbi(const c_api::TConnParamRec& block) {
  uint8_t bytes[conn_layout::kSize];
  // The static_assert in the header makes the C struct exactly these 136 bytes.
  std::memcpy(bytes, &block, sizeof bytes);
  return TConnParamRec::Decode(ConstBytes(bytes, sizeof bytes));
}

DeviceLibrary::DeviceLibrary()
    : symbols_(std::make_unique<std::unordered_map<std::string_view, void*>>()) {}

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
  // Every function the protocol knows, resolved once: calls then look
  // their address up without a lock.
  for (const sdk::FunctionSpec& f : sdk::kFunctions) {
    // A string_view need not end in a terminator, and dlsym needs one.
    std::string name(f.name);
    // A name the library does not export stays out of the map; Find then gives nullptr and
    // StatusOf turns the call into 11.
    if (void* address = ::dlsym(h, name.c_str())) lib.symbols_->emplace(f.name, address);
  }
  using Capability = int32_t (*)();
  if (auto* per_thread = reinterpret_cast<Capability>(::dlsym(h, "ConnectionPerThread")))
    lib.per_thread_ = per_thread() == 1;
  return lib;
}

DeviceLibrary::~DeviceLibrary() {
  if (handle_) ::dlclose(handle_);
}

DeviceLibrary::DeviceLibrary(DeviceLibrary&& o) noexcept
    : handle_(std::exchange(o.handle_, nullptr)),
      path_(std::move(o.path_)),
      per_thread_(std::exchange(o.per_thread_, false)),
      symbols_(std::exchange(o.symbols_, std::make_unique<std::unordered_map<std::string_view, void*>>())) {}

DeviceLibrary& DeviceLibrary::operator=(DeviceLibrary&& o) noexcept {
  if (this != &o) {
    if (handle_) ::dlclose(handle_);
    handle_ = std::exchange(o.handle_, nullptr);
    path_ = std::move(o.path_);
    per_thread_ = std::exchange(o.per_thread_, false);
    symbols_ = std::exchange(o.symbols_, std::make_unique<std::unordered_map<std::string_view, void*>>());
  }
  return *this;
}

void* DeviceLibrary::Find(std::string_view name) const {
  auto it = symbols_->find(name);
  return it == symbols_->end() ? nullptr : it->second;
}

// ---- The calling thread's connection ----

int32_t DeviceConnection::Connect(const TConnParamRec& block) {
  c_api::TConnParamRec cur{};
  // The test is whether GetDeviceCP exists, not its status. When it exists, the current block is
  // compared by Dev_ID: a current 5 and a block for 5 reconnect without CloseDevice.
  if (lib_.Invoke(TARNVALE_FUNCTION(GetDeviceCP), &cur)) {
    if (FromAbi(cur).Dev_ID != block.Dev_ID) lib_.Invoke(TARNVALE_FUNCTION(CloseDevice));
  }
  return DeviceLibrary::StatusOf(lib_.Invoke(TARNVALE_FUNCTION(ConnectDevice), ToAbi(block)));
}

void DeviceConnection::Close() { lib_.Invoke(TARNVALE_FUNCTION(CloseDevice)); }

int32_t DeviceConnection::CurrentBlock(TConnParamRec& out) {
  c_api::TConnParamRec cur{};
  int32_t st = DeviceLibrary::StatusOf(lib_.Invoke(TARNVALE_FUNCTION(GetDeviceCP), &cur));
  // out is overwritten even when the call fails or is missing, from the zero-initialized struct.
  out = FromAbi(cur);
  return st;
}

uint32_t DeviceConnection::Handle() { return lib_.Invoke(TARNVALE_FUNCTION(GetDevHandle)).value_or(0); }

// ---- The server's library ----

std::filesystem::path DeviceLibraryPath(const std::filesystem::path& home) {
  IniFile ini = IniFile::Load(home / "System.ini");
  // An empty value counts as no setting; a relative name such as lib/x.so is joined onto home.
  if (auto name = ini.Get("Device", "Library"); name && !name->empty()) {
    std::filesystem::path p(*name);
    return p.is_absolute() ? p : home / p;
  }
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  // If /proc/self/exe cannot be read, the current directory stands in for the executable's folder.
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
    // An empty library: loaded() is false and each Invoke gives nothing.
    return DeviceLibrary();
  }
}

}  // namespace itarnvale
