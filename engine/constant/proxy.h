#pragma once

#include <string_view>

namespace corvane::constant {

// The name a user interface shows for an outbound or endpoint type ("hysteria2"
// gives "Hysteria2"); "Unknown" for any other name. Matching is case-sensitive.
std::string_view ProxyDisplayName(std::string_view type);

}  // namespace corvane::constant
