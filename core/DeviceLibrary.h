// The terminals' device library, loaded by name with dlopen.
//
// DeviceLibrary owns the loaded library (move-only; dlclose when it goes)
// and resolves each function by its name when it is first called. Statuses
// are turned into the system's result codes in one place (StatusOf): a
// function the library lacks answers 11, as a terminal that does not know a
// function does; every other status passes through unchanged. A library
// that could not be loaded at all is an empty DeviceLibrary on which every
// function answers 11, so the server starts and its directory still works.
//
// The library keeps one current connection for the whole process. Callers
// reach it through a DeviceLibrary::Caller, one per thread (the main thread
// has one, each polling or tool thread its own):
//   - Every library call runs under one process-wide lock, held for that
//     call only (plus the reconnect below), so the main thread waits for the
//     lock at most about one library call long. The lock is never held while
//     a thread waits for another thread (raising an event, handing work to
//     the main thread): it lives inside Caller's methods and no caller code
//     runs while it is held except the library itself.
//   - A Caller remembers the connection block it connected last. When
//     another Caller has used the library since this one's last call, the
//     current connection is checked with GetDeviceCP before the call and the
//     remembered block is connected again if another caller has taken the
//     connection in between.
//   - A function that takes the handle gets GetDevHandle() read inside the
//     same lock hold as the call, so a reconnect cannot leave it stale.
//
// Thread-safety: DeviceLibrary is safe for concurrent use; a Caller is used
// by one thread at a time.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "DeviceRecord.h"

namespace itarnvale {

// The connection block as the C functions take it by value: 136 packed
// bytes (an aggregate of one byte array has the packed struct's layout and
// calling convention).
struct ConnBlockAbi {
  uint8_t bytes[conn_layout::kSize];
};
static_assert(sizeof(ConnBlockAbi) == 136);

ConnBlockAbi ToAbi(const TConnParamRec& block);
TConnParamRec FromAbi(const ConnBlockAbi& block);

// The status a missing function answers.
inline constexpr int32_t kFunctionMissing = 11;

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

  // The function's address, nullptr when the library lacks it.
  void* Find(const std::string& name) const;

  // The one conversion of a call's outcome: the function's own status, or
  // 11 when it is missing.
  static int32_t StatusOf(std::optional<int32_t> called) {
    return called ? *called : kFunctionMissing;
  }

  class Caller;

 private:
  struct Symbols;
  void* handle_ = nullptr;
  std::filesystem::path path_;
  std::unique_ptr<Symbols> symbols_;  // name -> address, filled on first use
};

class DeviceLibrary::Caller {
 public:
  explicit Caller(DeviceLibrary& lib);
  Caller(const Caller&) = delete;
  Caller& operator=(const Caller&) = delete;

  DeviceLibrary& library() { return lib_; }

  // GetDeviceCP; closes the current connection when it belongs to another
  // terminal; ConnectDevice(block). One lock hold. On 0 the block is
  // remembered for reconnects; otherwise nothing is remembered.
  int32_t Connect(const TConnParamRec& block);
  // CloseDevice, unless another caller has taken the connection since this
  // caller connected (its connection is then left alone). Forgets the block.
  void Close();
  // CloseDevice whoever holds the connection; forgets the block.
  void CloseAny();
  // The current connection's block; status 0, or the library's status.
  int32_t CurrentBlock(TConnParamRec& out);

  // Function `name` with signature int32_t(Args...), called under the lock
  // after the reconnect check.
  template <typename... Args>
  int32_t Call(const std::string& name, Args... args) {
    return Locked([&](LockedLibrary& l) {
      return StatusOf(l.Invoke<int32_t>(name, args...));
    });
  }
  // The same for a function whose first argument is the handle:
  // GetDevHandle() is read in the same lock hold.
  template <typename... Args>
  int32_t CallWithHandle(const std::string& name, Args... args) {
    return Locked([&](LockedLibrary& l) {
      uint32_t h = l.Handle();
      return StatusOf(l.Invoke<int32_t>(name, h, args...));
    });
  }
  // A function that returns something other than a status (a count): its
  // value, or nothing when the library lacks it.
  template <typename R, typename... Args>
  std::optional<R> CallValue(const std::string& name, Args... args) {
    return Locked([&](LockedLibrary& l) { return l.Invoke<R>(name, args...); });
  }

 private:
  // The library while the process-wide lock is held.
  class LockedLibrary {
   public:
    explicit LockedLibrary(DeviceLibrary& lib) : lib_(lib) {}
    template <typename R, typename... Args>
    std::optional<R> Invoke(const std::string& name, Args... args) {
      void* f = lib_.Find(name);
      if (!f) return std::nullopt;
      return reinterpret_cast<R (*)(Args...)>(f)(args...);
    }
    uint32_t Handle() { return Invoke<uint32_t>("GetDevHandle").value_or(0); }

   private:
    DeviceLibrary& lib_;
  };

  // Runs fn(LockedLibrary&) under the process-wide lock, after checking
  // that this caller's connection is still current when another caller has
  // used the library in between.
  template <typename Fn>
  auto Locked(Fn&& fn) {
    std::unique_lock<std::mutex> lock(ProcessLock());
    LockedLibrary l(lib_);
    Reclaim(l);
    MarkLastCaller();
    return fn(l);
  }
  // REQUIRES: the process-wide lock held.
  void Reclaim(LockedLibrary& l);
  void MarkLastCaller();
  bool OthersCalledSince() const;
  static std::mutex& ProcessLock();

  DeviceLibrary& lib_;
  const uint64_t id_;
  std::optional<TConnParamRec> block_;  // what this caller connected last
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
