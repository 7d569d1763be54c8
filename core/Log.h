// The server's message log. Messages shown to people (connection state,
// tool outcomes) go here; the host decides where the lines end up (standard
// error, the journal). Safe for concurrent use.
#pragma once

#include <functional>
#include <string>

namespace itarnvale {

enum class LogLevel { Info, Warning, Error };

using LogSink = std::function<void(LogLevel, const std::string&)>;

void SetLogSink(LogSink sink);
void LogMessage(LogLevel level, const std::string& text);
inline void LogInfo(const std::string& t) { LogMessage(LogLevel::Info, t); }
inline void LogWarning(const std::string& t) { LogMessage(LogLevel::Warning, t); }
inline void LogError(const std::string& t) { LogMessage(LogLevel::Error, t); }

// "yyyy-mm-dd hh:nn:ss" of the local time now.
std::string LocalTimestamp();

}  // namespace itarnvale
