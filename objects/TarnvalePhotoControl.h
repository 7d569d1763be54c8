// TPhotoControl: the photos a terminal takes at card swipes: how many it
// keeps and in which format, the size of one, the photo type, and one photo
// fetched into the photo file TEMP.JPG in the server's home folder.
//
// The members that are one library call are rows; ReadPhotoData is
// hand-written:
//   - PhotoDataLen above 102401 bytes gives 12 before any connect; 0 or
//     less fetches nothing and leaves an empty photo file.
//   - The photo is asked for in chunks of at most 512 bytes from offset 0
//     (PhotoPos is not used); a chunk the terminal refuses is asked for
//     again, at most kChunkAttempts times in all; when they run out the
//     result is that chunk's status and the photo file stays as it was.
//   - The file is replaced whole (ReplaceFile): a reader, or another client
//     fetching a photo from another terminal at the same moment, sees one
//     whole photo, never a mix; a link planted at the file's name is
//     replaced, never followed. A file that cannot be written gives 8.
// Every device member runs the standard cycle. SavePhoto touches no
// terminal: it makes the empty file a client names, under the rules for
// clients' files (ClientPaths.h).
//
// Thread-safety: the rows are immutable once built and run on the device
// worker that drives the terminal; ReplaceFile is safe for concurrent use.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

#include "Binding.h"
#include "MemberRows.h"

namespace itarnvale {

class TPhotoControl {};

inline constexpr size_t kPhotoBufferSize = 102401;
inline constexpr int32_t kPhotoChunkBytes = 512;
inline constexpr int kChunkAttempts = 3;
inline constexpr const char* kPhotoFileName = "TEMP.JPG";

// Replaces `target` with `bytes`: they are written to a new file beside it,
// created exclusively (a name that exists, a link among them, is never
// opened), and renamed over it. Throws std::runtime_error (the new file
// removed) when that fails.
void ReplaceFile(const std::filesystem::path& target, std::span<const uint8_t> bytes);

// The member rows of PhotoControl (the members that are one library call).
const std::vector<DeviceRow>& PhotoControlRows();

// Registers PhotoControl: rows and ReadPhotoData.
void RegisterPhotoControl(ClassRegistry& registry);

}  // namespace itarnvale
