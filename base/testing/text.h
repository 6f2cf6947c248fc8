#pragma once
// Byte views of test strings, and text split into lines.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace tarvo::testing {

std::span<const uint8_t> Bytes(const std::string& s);
// The lines of `text`, without their line ends.
std::vector<std::string> Lines(const std::string& text);

}  // namespace tarvo::testing
