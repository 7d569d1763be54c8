/*
 * Registers the PhotoControl class: four rows that are each one library call, a cycle member that
 * reads a photo from the terminal in chunks into a file under the data home, and a member that
 * creates or empties a client file. ReplaceFile writes the bytes to a fresh sibling name and
 * renames it over the target only after the write and close succeed. ReadPhotoData's operation
 * carries the library status in Result per chunk and stops early on repeated failure. SavePhoto
 * asks ClientPaths about the path before touching anything.
 */
#include "TarnvalePhotoControl.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>
#include <stdexcept>
#include <string>
#include <system_error>

#include "ClientPaths.h"
#include "CycleMembers.h"
#include "DeviceProtocol.h"

namespace itarnvale {

void ReplaceFile(const std::filesystem::path& target, std::span<const uint8_t> bytes) {
  // The per-process random salt plus a rising serial make sibling names unlikely to clash, even
  // between processes writing beside the same target.
  static std::atomic<uint64_t> serial{0};
  static const uint64_t salt = std::random_device{}();
  std::filesystem::path temp;
  std::FILE* f = nullptr;
  // Up to 16 names are tried; only EEXIST moves on to the next name, and any other open error
  // throws at once.
  for (int attempt = 0; attempt < 16 && f == nullptr; ++attempt) {
    temp = target;
    temp += "." + std::to_string(salt) + "-" + std::to_string(serial.fetch_add(1)) + ".part";
    // "x": created exclusively; fails on any name that exists.
    f = std::fopen(temp.string().c_str(), "wbx");
    if (f == nullptr && errno != EEXIST)
      throw std::runtime_error("cannot create " + temp.string() + ": " + std::strerror(errno));
  }
  if (f == nullptr) throw std::runtime_error("no free name beside " + target.string());
  // An empty span skips fwrite, so an empty photo still yields an empty file.
  const bool written = bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  const bool closed = std::fclose(f) == 0;
  std::error_code ec;
  if (written && closed) std::filesystem::rename(temp, target, ec);
  // The temporary file is removed on a failed write, close or rename, so the target is never left
  // half written.
  if (!written || !closed || ec) {
    std::filesystem::remove(temp, ec);
    throw std::runtime_error("cannot write " + target.string());
  }
}

const std::vector<DeviceRow>& PhotoControlRows() {
  using namespace rows;
  static const std::vector<DeviceRow> kRows = {
      MakeRow({.coclass = "PhotoControl", .member = "ReadPhotoStorageInfo"}, TARNVALE_FUNCTION(ReadPhotoStorageInfo),
              Handle{}, P{"RecordMax"}, P{"RecordStorage"}, P{"StorageLastIndex"}, P{"PhotoType"}),
      MakeRow({.coclass = "PhotoControl", .member = "ReadPhotoInfo"}, TARNVALE_FUNCTION(ReadPhotoInfo), Handle{},
              P{"PhotoIndex"}, P{"PhotoSize"}),
      MakeRow({.coclass = "PhotoControl", .member = "ReadPhotoType"}, TARNVALE_FUNCTION(ReadPhotoType), Handle{},
              P{"PhotoType"}),
      MakeRow({.coclass = "PhotoControl", .member = "SetPhotoType"}, TARNVALE_FUNCTION(SetPhotoType), Handle{},
              P{"PhotoType"}),
  };
  return kRows;
}

void RegisterPhotoControl(ClassRegistry& registry) {
  using Library = DeviceCycle::Library;
  const BindingContext& ctx = registry.context();
  ClassTable<TPhotoControl> t;
  const std::filesystem::path photo_file = ctx.data.home() / kPhotoFileName;

  AddCycleMember(t, ctx, "ReadPhotoData", [photo_file](CallFrame& f, std::shared_ptr<void>&) {
    auto arg = [&f](const char* name) {
      const Variant& v = f.Arg(name);
      // An empty or null argument counts as 0.
      return v.is_empty() || v.is_null() ? 0 : v.ToInt32(name);
    };
    const int32_t index = arg("PhotoIndex"), length = arg("PhotoDataLen");
    return DeviceCycle::Steps{
        .member = "PhotoControl.ReadPhotoData",
        .check = [length]() -> int32_t {
          // Only lengths above the buffer are refused; a negative length passes and, through
          // std::max, gives an empty photo, so the file is replaced by an empty one.
          return length > static_cast<int32_t>(kPhotoBufferSize) ? rcBadArgument : rcOK;
        },
        .operation = [photo_file, index, length](Library& lib, int32_t& Result) {
          std::vector<uint8_t> photo(static_cast<size_t>(std::max(length, 0)), 0);
          std::vector<uint8_t> chunk(sdk::kPhotoChunkSize);
          for (int32_t offset = 0; offset < static_cast<int32_t>(photo.size());) {
            // Every chunk is kPhotoChunkBytes long except the last, which takes what remains of
            // the length.
            const int32_t count = std::min(kPhotoChunkBytes, static_cast<int32_t>(photo.size()) - offset);
            for (int attempt = 1;; ++attempt) {
              // Clearing before each attempt makes any bytes the library leaves unwritten copy as
              // zero.
              std::fill(chunk.begin(), chunk.end(), 0);
              Result = lib.CallWithHandle(TARNVALE_FUNCTION(ReadPhotoData), index, offset, count, chunk.data());
              if (Result == rcOK) break;
              // After kChunkAttempts failures, Result keeps the library's last status.
              if (attempt == kChunkAttempts) return;  // the old photo file stays
            }
            std::copy_n(chunk.begin(), count, photo.begin() + offset);
            offset += count;
          }
          try {
            ReplaceFile(photo_file, photo);
          } catch (const std::runtime_error&) {
            // A file error reports rcException in Result and still propagates the exception.
            Result = rcException;
            throw;
          }
          Result = rcOK;
        }};
  });
  // Creates the file empty, or empties one this server made for a client
  // (ClientPaths.h); nothing is read from the terminal and PhotoIndex is not
  // used. A path that is no client's place, or a name held by any other
  // file, gives 12 and touches nothing; otherwise Result is not written. A
  // file that cannot be made fails the call with the file system's message.
  std::shared_ptr<ClientPaths> paths = ClientPaths::For(ctx.data.home());
  t.Add("SavePhoto", automation::MemberKind::Method, [paths](TPhotoControl&, Call& c) {
    CallFrame& f = c.frame();
    const Variant& v = f.Arg("PhotoPath");
    const std::string path = v.is_empty() || v.is_null() ? std::string() : v.ToUtf8("PhotoPath");
    const ClientPaths::Place where = paths->File(path);
    if (where.outcome == ClientPaths::Outcome::kMissing)
      throw std::runtime_error("cannot create " + where.shown + ": " + std::strerror(ENOENT));
    try {
      if (where.outcome == ClientPaths::Outcome::kRefused || !paths->MakeEmpty(where))
        f.Return(Variant::I4(rcBadArgument));
    } catch (const std::system_error& e) {
      throw std::runtime_error(e.what());
    }
  });
  registry.Register<TPhotoControl>("PhotoControl", std::move(t), &PhotoControlRows(),
                                   [](const auto&) { return std::make_unique<TPhotoControl>(); });
}

}  // namespace itarnvale
