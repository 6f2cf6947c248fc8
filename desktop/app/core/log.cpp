/*
 * Passes each log line to one process-wide sink, or to qWarning while that sink is empty.
 */
#include "desktop/app/core/log.h"

#include <QtGlobal>
#include <utility>

namespace tarvo::app {
namespace {
LogSink& CurrentSink() {
  static LogSink sink;
  return sink;
}
}  // namespace

LogSink SetLogSink(LogSink sink) { return std::exchange(CurrentSink(), std::move(sink)); }

void Log(std::string_view name, int level, std::string_view line) {
  if (const auto& sink = CurrentSink()) {
    sink(name, level, line);
    return;
  }
  // The precision arguments bound the text, since a string_view need not be null-terminated.
  qWarning("[%.*s] %d %.*s", static_cast<int>(name.size()), name.data(), level, static_cast<int>(line.size()),
           line.data());
}

}  // namespace tarvo::app
