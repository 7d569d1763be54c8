#include "Log.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace itarnvale {

namespace {
std::mutex g_mu;
LogSink g_sink;  // GUARDED_BY(g_mu)
}  // namespace

void SetLogSink(LogSink sink) {
  std::lock_guard lock(g_mu);
  g_sink = std::move(sink);
}

void LogMessage(LogLevel level, const std::string& text) {
  std::lock_guard lock(g_mu);
  if (g_sink) {
    g_sink(level, text);
    return;
  }
  const char* tag = level == LogLevel::Info ? "info" : level == LogLevel::Warning ? "warning" : "error";
  std::fprintf(stderr, "%s [%s] %s\n", LocalTimestamp().c_str(), tag, text.c_str());
  std::fflush(stderr);
}

std::string LocalTimestamp() {
  std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
#ifdef _WIN32
  localtime_s(&tm, &t);
#else
  localtime_r(&t, &tm);
#endif
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

}  // namespace itarnvale
