#pragma once
// What the WebSocket client and server share.
#include <optional>
#include <string>
#include <string_view>

#include "engine/common/error.h"
#include "engine/common/httpserver/server.h"

namespace corvane::v2raywebsocket {

using httpserver::CanonicalHeaderKey;
using httpserver::HasToken;
using httpserver::PercentDecode;

std::optional<std::string> DecodeEarlyData(std::string_view text);
std::string AcceptKey(std::string_view key);

}  // namespace corvane::v2raywebsocket
