// The error log "Error.txt" in the home folder: one line per entry, the
// local date and time, " Error_Info:  ", then the text. Line breaks inside
// a text are written as spaces so an entry stays one line. Appends from
// several threads never interleave. A failure to write is ignored.
//
// Thread-safety: safe for concurrent use.
#pragma once

#include <filesystem>
#include <string>

namespace itarnvale {

class ErrorLog {
 public:
  explicit ErrorLog(std::filesystem::path file) : file_(std::move(file)) {}
  void Append(const std::string& text);
  const std::filesystem::path& path() const { return file_; }

 private:
  std::filesystem::path file_;
};

}  // namespace itarnvale
