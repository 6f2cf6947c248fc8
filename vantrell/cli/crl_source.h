#pragma once
// Where the revocation lists that certificates name come from.

#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <string>

#include "base/error.h"

namespace vantrell::cli {

class CrlSource {
 public:
  virtual ~CrlSource() = default;
  // The list at `url` as it was served (DER or PEM) in *crl, or why it could
  // not be had.
  virtual tarvo::Error Fetch(const std::string& url, std::string* crl) = 0;
};

// Fetches over HTTP or HTTPS with the update check's client. Each URL is asked
// once for the object's life (one run), its answer or its failure kept; all
// fetches together end within `budget`, counted from the first; a list larger
// than `max_size` is refused.
class HttpCrlSource : public CrlSource {
 public:
  static constexpr size_t kMaxSize = 4 << 20;
  static constexpr std::chrono::seconds kBudget{15};

  explicit HttpCrlSource(std::chrono::seconds budget = kBudget, size_t max_size = kMaxSize)
      : budget_(budget), max_size_(max_size) {}

  tarvo::Error Fetch(const std::string& url, std::string* crl) override;

 private:
  struct Answer {
    tarvo::Error error;
    std::string crl;
  };
  Answer Load(const std::string& url);

  std::chrono::seconds budget_;
  size_t max_size_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  std::map<std::string, Answer> answers_;
};

}  // namespace vantrell::cli
