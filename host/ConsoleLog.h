// The lines of the server's log as the web console shows them: a bounded
// backlog, numbered from 1, so a page that opens late still sees the
// start-up lines and a page that polls asks only for what is new.
//
// Thread-safety: safe for concurrent use. `on_append` is called after each
// line, on the thread that logged it, with no lock of this class held.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "LogTap.h"

namespace itarnvale {

class ConsoleLog {
 public:
  struct Line {
    uint64_t seq = 0;
    std::string time;  // "yyyy-mm-dd hh:nn:ss"
    LogLevel level = LogLevel::Info;
    std::string text;
  };

  explicit ConsoleLog(size_t capacity = 5000) : capacity_(capacity) {}

  void Append(LogLevel level, const std::string& text);
  // The lines numbered after `after` still held, oldest first.
  std::vector<Line> Since(uint64_t after) const;
  uint64_t last() const;
  void set_on_append(std::function<void()> f);

 private:
  const size_t capacity_;
  mutable std::mutex mu_;
  std::deque<Line> lines_;  // GUARDED_BY(mu_)
  uint64_t last_ = 0;       // GUARDED_BY(mu_)
  std::function<void()> on_append_;  // GUARDED_BY(mu_)
};

}  // namespace itarnvale
