#pragma once
// What a Hysteria2 server shows to anything that is not a client with a good
// password: an ordinary web site, served from a directory, fetched from
// another server, or one fixed answer.
#include <chrono>
#include <cstddef>
#include <string>

#include "engine/common/context.h"
#include "engine/option/types.h"
#include "engine/vellquic/hysteria2/server.h"

namespace corvane::hysteria2 {

using vellquic::hysteria2::HTTPHandler;

// Files of one directory tree. Request paths are decoded and normalised and
// never lead outside `directory`, through ".." or through a symbolic link.
HTTPHandler NewFileMasquerade(std::string directory);

// A reverse proxy to `url` over HTTP/1.1; bodies pass through as they come.
// Only a URL that does not parse is refused; one that parses but names
// nothing a request can reach (another scheme, no host, port 0) is answered
// 502, request by request, as an upstream that is down.
struct ProxyMasqueradeOptions {
  std::string url;
  bool rewrite_host = false;
  // From the request to the upstream's response head; past it the answer is 502.
  std::chrono::nanoseconds response_timeout = std::chrono::seconds(30);
  // The longest wait for more of the upstream's body.
  std::chrono::nanoseconds body_idle_timeout = std::chrono::seconds(60);
  // The largest response header section taken from the upstream.
  size_t max_header_bytes = 64 * 1024;
};
Result<HTTPHandler> NewProxyMasquerade(ContextPtr ctx, ProxyMasqueradeOptions options);

// One fixed answer; status 0 is 200.
Result<HTTPHandler> NewStringMasquerade(const option::Hysteria2MasqueradeString& options);

// The handler a configured masquerade asks for; an empty one when none
// (the server then answers 404).
Result<HTTPHandler> NewMasquerade(ContextPtr ctx, const option::Hysteria2Masquerade& options);

}  // namespace corvane::hysteria2
