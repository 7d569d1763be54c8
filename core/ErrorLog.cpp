#include "ErrorLog.h"

#include <cstdio>
#include <mutex>

#include "Log.h"

namespace itarnvale {

namespace {
// One lock for every ErrorLog: two objects naming the same file (a test, a
// tool) must not interleave either.
std::mutex g_file_mu;
}  // namespace

void ErrorLog::Append(const std::string& text) {
  std::string line = LocalTimestamp() + " Error_Info:  ";
  line.reserve(line.size() + text.size() + 1);
  for (char c : text) line.push_back(c == '\r' || c == '\n' ? ' ' : c);
  line.push_back('\n');
  std::lock_guard lock(g_file_mu);
  // One fwrite of the whole line in append mode.
#ifdef _WIN32
  FILE* f = _wfopen(file_.c_str(), L"ab");
#else
  FILE* f = std::fopen(file_.c_str(), "ab");
#endif
  if (f == nullptr) return;
  std::fwrite(line.data(), 1, line.size(), f);
  std::fclose(f);
}

}  // namespace itarnvale
