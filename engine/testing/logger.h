#pragma once
// A logger that keeps every line it is given, for tests to look at.

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/log/logger.h"
#include "engine/testing/base.h"

namespace corvane::testing {

class CaptureLogger : public log::ContextLogger {
 public:
  bool Enabled(uint8_t) const override { return true; }
  void Log(const ContextPtr&, uint8_t level, std::string_view message) override;

  // Each line as "<level> <message>".
  std::vector<std::string> Lines() const;
  // Each line's message alone.
  std::vector<std::string> Texts() const;
  // Whether a line contains `text`; how many do.
  bool Has(std::string_view text) const;
  size_t Count(std::string_view text) const;
  // Waits until a line contains `text`.
  bool WaitFor(std::string_view text, std::chrono::milliseconds timeout = std::chrono::seconds(3)) const;
  // Every line of Lines(), each ended by a newline.
  std::string All() const;
  // The log ID in the context of the first line that contains `text`; none
  // when no line does or its context carried no ID.
  std::optional<uint32_t> IDOf(std::string_view text) const;

 private:
  struct Line {
    uint8_t level;
    std::string text;
    std::optional<uint32_t> id;
  };
  mutable std::mutex mu_;
  std::vector<Line> lines_;
};

}  // namespace corvane::testing
