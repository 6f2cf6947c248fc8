/*
 * Stores log lines with their level and context ID under one mutex, so that other threads can log
 * while a test searches. WaitFor builds on Has, Has on Count, and All on Lines. The lock is held
 * for a single scan, so two calls in a row may see different lines.
 */
#include "engine/testing/logger.h"

#include <thread>

#include "engine/log/id.h"

namespace corvane::testing {

void CaptureLogger::Log(const ContextPtr& ctx, uint8_t level, std::string_view message) {
  // A null context is accepted and leaves the line without an ID.
  auto id = ctx ? log::IDFromContext(ctx) : std::nullopt;
  std::lock_guard lock(mu_);
  lines_.push_back({level, std::string(message), id ? std::optional<uint32_t>(id->id) : std::nullopt});
}

std::vector<std::string> CaptureLogger::Lines() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& l : lines_) out.push_back(std::to_string(l.level) + " " + l.text);
  return out;
}

std::vector<std::string> CaptureLogger::Texts() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& l : lines_) out.push_back(l.text);
  return out;
}

bool CaptureLogger::Has(std::string_view text) const { return Count(text) > 0; }

size_t CaptureLogger::Count(std::string_view text) const {
  std::lock_guard lock(mu_);
  size_t n = 0;
  // A line counts once, however often it contains the text.
  for (const auto& l : lines_) n += l.text.find(text) != std::string::npos;
  return n;
}

bool CaptureLogger::WaitFor(std::string_view text, std::chrono::milliseconds timeout) const {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (Has(text)) return true;
    // The mutex is free during the sleep, so the awaited line can be added.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

std::optional<uint32_t> CaptureLogger::IDOf(std::string_view text) const {
  std::lock_guard lock(mu_);
  for (const auto& l : lines_) {
    if (l.text.find(text) != std::string::npos) return l.id;
  }
  return std::nullopt;
}

std::string CaptureLogger::All() const {
  std::string out;
  // Lines() locks the mutex itself; holding it here as well would deadlock.
  for (const auto& l : Lines()) out += l + "\n";
  return out;
}

}  // namespace corvane::testing
