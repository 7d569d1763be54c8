/*
 * Appends numbered, timestamped lines to a deque capped at capacity_ under one mutex, dropping the
 * oldest, and calls the append hook afterwards.
 */
#include "ConsoleLog.h"

namespace itarnvale {

void ConsoleLog::Append(LogLevel level, const std::string& text) {
  std::function<void()> notify;
  {
    std::lock_guard lock(mu_);
    lines_.push_back(Line{++last_, LocalTimestamp(), level, text});
    while (lines_.size() > capacity_) lines_.pop_front();
    // The hook is copied under the lock and called after the lock is released, so a hook that
    // calls Since or last does not block on the same mutex.
    notify = on_append_;
  }
  if (notify) notify();
}

std::vector<ConsoleLog::Line> ConsoleLog::Since(uint64_t after) const {
  std::lock_guard lock(mu_);
  std::vector<Line> out;
  for (const Line& l : lines_)
    if (l.seq > after) out.push_back(l);
  return out;
}

uint64_t ConsoleLog::last() const {
  std::lock_guard lock(mu_);
  return last_;
}

void ConsoleLog::set_on_append(std::function<void()> f) {
  std::lock_guard lock(mu_);
  on_append_ = std::move(f);
}

}  // namespace itarnvale
