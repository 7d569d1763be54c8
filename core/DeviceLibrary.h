// The terminals' device library, loaded by name with dlopen.
//
// DeviceLibrary owns the loaded library (move-only; dlclose when it goes).
// Every function is called through its C type from tarnvale.h: a call names
// the function with TARNVALE_FUNCTION(Name), which carries the declared
// signature, so arguments that do not fit the C declaration do not compile.
// Statuses are turned into the system's result codes in one place
// (StatusOf): a function the library lacks answers 11, as a terminal that
// does not know a function does; every other status passes through
// unchanged. A library that could not be loaded at all is an empty
// DeviceLibrary on which every function answers 11, so the server starts
// and its directory still works.
//
// Connections. A library that exports ConnectionPerThread (answering 1)
// keeps one current connection per calling thread: the server then drives
// several terminals at once, one thread each. A library without it keeps one
// current connection for the whole process and must be called by one thread
// at a time; the server then drives one terminal at a time
// (DeviceWorkers.h). Either way a DeviceConnection is the calling thread's
// view of its current connection; it is owned and used by one thread.
//
// Thread-safety: DeviceLibrary is immutable after Open and safe for
// concurrent use (every symbol is resolved when the library is loaded).
// A DeviceConnection is used by one thread only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "DeviceRecord.h"

#include <stdint.h>

// The library's C declarations, in a namespace of their own so that their
// names (TConnParamRec above all) do not meet the server's.
namespace itarnvale::c_api {
#include "tarnvale.h"
}  // namespace itarnvale::c_api

namespace itarnvale {

// The connection block as the C functions take it by value.
static_assert(sizeof(c_api::TConnParamRec) == conn_layout::kSize);
c_api::TConnParamRec ToAbi(const TConnParamRec& block);
TConnParamRec FromAbi(const c_api::TConnParamRec& block);

// The status a missing function answers.
inline constexpr int32_t kFunctionMissing = 11;

// A device-library function named with its C type.
template <typename Fn>
struct LibraryFunction;
template <typename R, typename... Args>
struct LibraryFunction<R(Args...)> {
  using Result = R;
  using Pointer = R (*)(Args...);
  static constexpr size_t kArity = sizeof...(Args);
  std::string_view name;
};

// TARNVALE_FUNCTION(ReadDeviceTime): the function ReadDeviceTime of
// tarnvale.h, typed by its declaration (only its type is used; nothing is
// linked against the declaration).
#define TARNVALE_FUNCTION(fn) (::itarnvale::LibraryFunction<decltype(::itarnvale::c_api::fn)>{#fn})

class DeviceLibrary {
 public:
  // An empty library: every function answers 11.
  DeviceLibrary();
  // Loads `path` (dlopen, RTLD_NOW | RTLD_LOCAL). Throws std::runtime_error
  // with the loader's message when it cannot be loaded.
  static DeviceLibrary Open(const std::filesystem::path& path);
  ~DeviceLibrary();
  DeviceLibrary(DeviceLibrary&& o) noexcept;
  DeviceLibrary& operator=(DeviceLibrary&& o) noexcept;
  DeviceLibrary(const DeviceLibrary&) = delete;
  DeviceLibrary& operator=(const DeviceLibrary&) = delete;

  bool loaded() const { return handle_ != nullptr; }
  const std::filesystem::path& path() const { return path_; }
  // The library keeps one current connection per calling thread.
  bool PerThreadConnections() const { return per_thread_; }

  // The function's address, nullptr when the library lacks it.
  void* Find(std::string_view name) const;

  // The function's own return value, or nothing when the library lacks it.
  template <typename R, typename... Params, typename... Args>
  std::optional<R> Invoke(LibraryFunction<R(Params...)> fn, Args&&... args) const {
    auto* f = reinterpret_cast<R (*)(Params...)>(Find(fn.name));
    if (f == nullptr) return std::nullopt;
    return f(std::forward<Args>(args)...);
  }

  // The one conversion of a call's outcome: the function's own status, or
  // 11 when it is missing.
  static int32_t StatusOf(std::optional<int32_t> called) {
    return called ? *called : kFunctionMissing;
  }

 private:
  void* handle_ = nullptr;
  std::filesystem::path path_;
  bool per_thread_ = false;
  // name -> address of every function of the function table the library
  // exports; filled by Open, read-only afterwards.
  std::unique_ptr<std::unordered_map<std::string_view, void*>> symbols_;
};

// The calling thread's current connection of the library.
class DeviceConnection {
 public:
  explicit DeviceConnection(const DeviceLibrary& lib) : lib_(lib) {}
  DeviceConnection(const DeviceConnection&) = delete;
  DeviceConnection& operator=(const DeviceConnection&) = delete;

  const DeviceLibrary& library() const { return lib_; }

  // GetDeviceCP; CloseDevice when the current connection belongs to another
  // terminal; ConnectDevice(block).
  int32_t Connect(const TConnParamRec& block);
  // CloseDevice.
  void Close();
  // The current connection's block; status 0, or the library's status.
  int32_t CurrentBlock(TConnParamRec& out);
  // GetDevHandle(); 0 when the library lacks it.
  uint32_t Handle();

  // Function `fn` with the arguments its declaration takes: its status, or
  // 11 when the library lacks it.
  template <typename... Params, typename... Args>
  int32_t Call(LibraryFunction<int32_t(Params...)> fn, Args&&... args) {
    return DeviceLibrary::StatusOf(lib_.Invoke(fn, std::forward<Args>(args)...));
  }
  // The same for a function whose first argument is the handle:
  // GetDevHandle() is read at the moment of the call.
  template <typename... Params, typename... Args>
  int32_t CallWithHandle(LibraryFunction<int32_t(uint32_t, Params...)> fn, Args&&... args) {
    return Call(fn, Handle(), std::forward<Args>(args)...);
  }

 private:
  const DeviceLibrary& lib_;
};

// The server's device library: the file named by key Library in section
// Device of System.ini in `home` (a relative name is taken from `home`),
// by default libtarnvale.so in the folder of the executable. The library
// reads its own settings from the folder in ITARNVALE_HOME, which is set to
// `home` first. A library that cannot be loaded is logged and gives an empty
// DeviceLibrary (every function answers 11).
std::filesystem::path DeviceLibraryPath(const std::filesystem::path& home);
DeviceLibrary OpenDeviceLibrary(const std::filesystem::path& home);

}  // namespace itarnvale
