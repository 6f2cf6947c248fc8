#pragma once
// Destinations of log lines.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "engine/common/error.h"

namespace corvane::log {

// Takes whole lines; each Write is one line that must not interleave with
// lines written concurrently.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual Error Write(std::string_view data) = 0;
};

// Process-wide writers for the standard streams, serialised per stream.
std::shared_ptr<Writer> StderrWriter();
std::shared_ptr<Writer> StdoutWriter();

// Receives a second rendering of every entry, whatever its level.
class PlatformWriter {
 public:
  virtual ~PlatformWriter() = default;
  virtual void WriteMessage(uint8_t level, std::string message) = 0;
};

}  // namespace corvane::log
