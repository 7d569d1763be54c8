// The photos a terminal took at card swipes, and the photo functions of the
// device protocol (ReadPhotoStorageInfo, ReadPhotoInfo, ReadPhotoData);
// docs/device-protocol.md, "Photos". The photo type lives in the terminal's
// generic store (SetPhotoType / ReadPhotoType) and is read from there.
//
// Photos are numbered from 1, oldest first. Their bytes are opaque: the
// generated ones only look like JPEG files (start and end markers).
//
// Thread-safety: none; the simulator's lock guards each store.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "DeviceProtocol.h"

namespace itarnvale::sim {

class PhotoStore {
 public:
  static constexpr int32_t kCapacity = 1000;
  // A photo must fit the transfer buffer of the photo client.
  static constexpr size_t kMaxPhotoSize = 102401;

  // The k-th generated photo (k from 1): a few kilobytes, different per k.
  static std::vector<uint8_t> Generated(int32_t k);

  // Keeps one photo; its number, or 0 when it is empty, too large or the
  // store is full.
  int32_t Add(std::vector<uint8_t> photo);
  size_t size() const { return photos_.size(); }
  const std::vector<uint8_t>& Photo(int32_t number) const { return photos_.at(number - 1); }

  static bool Serves(uint16_t code);
  // Runs one photo function on its decoded request values; `store` is the
  // terminal's generic store (the photo type). Returns the status.
  int32_t Execute(uint16_t code, const sdk::Values& in,
                  const std::map<std::string, std::vector<uint8_t>, std::less<>>& store,
                  sdk::Values* out) const;

  // State file lines, for the terminal configured as `configured`:
  //   photos <configured> count=<n>
  //   photo <configured> <hex bytes>        (n lines, oldest first)
  void Save(std::ostream& out, int64_t configured) const;
  bool Load(std::string_view kind, std::istream& words);
  static bool IsStateLine(std::string_view kind) { return kind == "photos" || kind == "photo"; }
  // True once a "photos" line was loaded: the state file holds this store.
  bool loaded() const { return loaded_; }

 private:
  std::vector<std::vector<uint8_t>> photos_;
  bool loaded_ = false;
};

}  // namespace itarnvale::sim
