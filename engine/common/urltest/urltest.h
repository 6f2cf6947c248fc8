#pragma once
// How long one small HTTP request takes through an outbound, and the latest
// such delay per outbound tag.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>

#include "engine/adapter/adapter.h"
#include "engine/common/context.h"
#include "engine/common/error.h"

namespace corvane::urltest {

namespace asio = boost::asio;

// Measured when a caller gives no link. The deployment sets the host; the
// placeholder answers nowhere.
inline constexpr const char* kDefaultURLTestLink = "https://urltest.tarvo.invalid/generate_204";

// The time from just before the dial (just after it, for a connection that
// shakes hands with its first write) until the response head to a HEAD
// request for `link` came back through `detour`, in whole milliseconds.
// Redirects are not followed; the exchange after the dial has 15 seconds. A
// detour that multiplexes, or wraps an outbound that does, is measured twice
// and the second result counts.
asio::awaitable<Result<uint16_t>> URLTest(ContextPtr ctx, std::string link,
                                          std::shared_ptr<adapter::Outbound> detour);

class HistoryStorage final : public adapter::URLTestHistoryStorage {
 public:
  std::optional<adapter::URLTestHistory> LoadURLTestHistory(const std::string& tag) override;
  void StoreURLTestHistory(const std::string& tag, adapter::URLTestHistory history) override;
  void DeleteURLTestHistory(const std::string& tag) override;
  // Told after every change, on the changing thread, outside the lock; it
  // must not block.
  void SetHook(std::function<void()> hook);
  // Drops the hook; the records stay.
  Error Close();

 private:
  void Notify();

  std::shared_mutex access_;
  std::map<std::string, adapter::URLTestHistory> delay_history_;
  std::shared_ptr<std::function<void()>> update_hook_;
};

}  // namespace corvane::urltest
