/*
 * Keeps one process-wide sink and tap behind one mutex, so messages are handled one at a time.
 * LogMessage gives each message to the tap, then to the sink, or writes a timestamped line to
 * standard error when no sink is set. Sinks run under the lock too, so they must not log.
 */
#include "Log.h"
#include "LogTap.h"

#include "uConvert.h"

#include <cstdio>
#include <mutex>

namespace itarnvale {

namespace {
std::mutex g_mu;
LogSink g_sink;  // GUARDED_BY(g_mu)
LogSink g_tap;   // GUARDED_BY(g_mu)
}  // namespace

void SetLogSink(LogSink sink) {
  std::lock_guard lock(g_mu);
  g_sink = std::move(sink);
}

void SetLogTap(LogSink tap) {
  std::lock_guard lock(g_mu);
  g_tap = std::move(tap);
}

void LogMessage(LogLevel level, const std::string& text) {
  std::lock_guard lock(g_mu);
  if (g_tap) g_tap(level, text);
  if (g_sink) {
    g_sink(level, text);
    return;
  }
  // Any level other than Info or Warning is tagged "error".
  const char* tag = level == LogLevel::Info ? "info" : level == LogLevel::Warning ? "warning" : "error";
  std::fprintf(stderr, "%s [%s] %s\n", LocalTimestamp().c_str(), tag, text.c_str());
  std::fflush(stderr);
}

std::string LocalTimestamp() {
  DateTimeParts p = LocalNowParts();
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", p.year, p.month, p.day, p.hour,
                p.minute, p.second);
  return buf;
}

}  // namespace itarnvale
