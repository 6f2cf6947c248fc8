#pragma once
// A small HTTPS GET client for the update check: Boost.Beast over OpenSSL,
// port 443, the system's roots (SSL_CERT_FILE where set), the host's name
// checked against its certificate.

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace vantrell::cli {

struct HttpsStage {
  enum Kind {
    kOk,
    kInit,      // no TLS context
    kConnect,   // name or TCP connection
    kRequest,   // TLS handshake or sending the request
    kResponse,  // reading the head or the body
    kStopped,   // the caller's sink or head check said stop
  };
};

struct HttpsResult {
  HttpsStage::Kind stage = HttpsStage::kOk;
  std::string error;
  long code = 0;  // the system's or the TLS library's error number
  int status = 0;
  std::string location;  // a redirect's target
};

// Decides on a response head (status, Location); false stops before the body.
using HeadCheck = std::function<bool(int status, const std::string& location)>;
// Takes a piece of the body; false stops the reading.
using BodySink = std::function<bool(const char* data, size_t size)>;

HttpsResult HttpsGet(const std::string& host, const std::string& target,
                     const std::vector<std::pair<std::string, std::string>>& headers, const HeadCheck& head,
                     const BodySink& body, std::chrono::seconds timeout = std::chrono::seconds(30));

// Splits "scheme://host/path" into host and path ("/" when none); false when
// the URL has no "://" or the host is empty or longer than 512 bytes.
bool SplitUrl(const std::string& url, std::string* host, std::string* path);

}  // namespace vantrell::cli
