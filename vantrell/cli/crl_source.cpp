/*
 * Downloads revocation lists and keeps the outcome per URL. Fetch consults answers_ and calls Load
 * on a miss; Load runs HttpGetFollowing and turns its result, with the flags set by the two
 * callbacks, into a body or an error text.
 */
#include "vantrell/cli/crl_source.h"

#include "vantrell/cli/https.h"

namespace vantrell::cli {

namespace {

using tarvo::Error;

constexpr int kMaxCrlRedirects = 5;

}  // namespace

Error HttpCrlSource::Fetch(const std::string& url, std::string* crl) {
  auto known = answers_.find(url);
  if (known == answers_.end()) known = answers_.emplace(url, Load(url)).first;
  if (known->second.error) return known->second.error;
  *crl = known->second.crl;
  return {};
}

HttpCrlSource::Answer HttpCrlSource::Load(const std::string& url) {
  HttpUrl target;
  if (!ParseHttpUrl(url, &target)) return {Error::New("not an http or https URL"), {}};
  // A URL that does not parse returns earlier and so does not start the shared time budget.
  if (!deadline_) deadline_ = std::chrono::steady_clock::now() + budget_;
  const Error late = Error::New("no answer within " + std::to_string(budget_.count()) + " s");
  if (std::chrono::steady_clock::now() >= *deadline_) return {late, {}};
  std::string body;
  bool too_large = false, refused = false, unusable = false;
  HttpsResult r = HttpGetFollowing(
      target, kMaxCrlRedirects,
      [&](const std::string& location, HttpUrl* next) {
        // A list carries its issuer's signature, so a redirect may go to plain HTTP.
        if (location[0] == '/') {
          // Only the path changes, so scheme, host and port stay those of the redirecting server.
          next->path = location;
        } else if (!ParseHttpUrl(location, next)) {
          unusable = true;
          return false;
        }
        return std::chrono::steady_clock::now() < *deadline_;
      },
      [&](const char* data, size_t size) {
        // The body never exceeds max_size_, so the subtraction cannot wrap: with a limit of 100
        // and 90 bytes held, 10 more fit and 11 are refused.
        too_large = size > max_size_ - body.size();
        if (!too_large) body.append(data, size);
        return !too_large;
      },
      budget_, *deadline_, &refused);
  if (!refused && r.stage == HttpsStage::kOk && r.status == 200) return {{}, std::move(body)};
  if (too_large) return {Error::New("larger than " + std::to_string(max_size_) + " bytes"), {}};
  // This must precede the check of refused, which an unusable redirect also sets.
  if (unusable) return {Error::New("redirected to an unusable URL"), {}};
  if (refused) {
    if (std::chrono::steady_clock::now() >= *deadline_) return {late, {}};
    return {Error::New("too many redirects"), {}};
  }
  if (r.stage != HttpsStage::kOk && r.stage != HttpsStage::kStopped) {
    if (std::chrono::steady_clock::now() >= *deadline_) return {late, {}};
    return {Error::New(r.error), {}};
  }
  return {Error::New("HTTP status " + std::to_string(r.status)), {}};
}

}  // namespace vantrell::cli
