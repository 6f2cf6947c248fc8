#pragma once
// The UI's named logs. A line goes to the installed sink (tests install their
// own to read it back) or, without one, to Qt's message handler.

#include <functional>
#include <string>
#include <string_view>

namespace tarvo::app {

inline constexpr const char* kProxyLog = "TARVO-PROXY";
inline constexpr const char* kGamesLog = "TARVO-WINDOWS-GAMES";
inline constexpr int kLevelSevere = 1000;
inline constexpr int kLevelWarning = 900;

using LogSink = std::function<void(std::string_view name, int level, std::string_view line)>;

// Replaces the sink; an empty one restores the default. Returns the previous one.
LogSink SetLogSink(LogSink sink);
void Log(std::string_view name, int level, std::string_view line);

}  // namespace tarvo::app
