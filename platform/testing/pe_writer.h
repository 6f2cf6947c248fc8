#pragma once
// Small Windows executables for tests, written from the PE format: headers, a
// filler section of any size and a resource section holding icons and one icon
// group. Also the icon bitmaps those hold.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace tarvo::platform::testing {

struct PeIconEntry {
  int side = 32;               // 256 is written as 0 in the group
  int bits = 32;               // as the group entry states it
  std::vector<uint8_t> image;  // a bitmap (MakeIconBitmap) or a PNG stream
};

struct PeLayout {
  bool pe32_plus = true;
  uint64_t filler_bytes = 0;  // a code section ahead of the resources
  bool with_group = true;     // false: icons without any group
};

// The executable's bytes.
std::string BuildPe(const std::vector<PeIconEntry>& icons, const PeLayout& layout = {});

// An icon bitmap of width x height: 32 bits (alpha from argb) or 24, 8, 4 or 1
// bits through a palette of the colours used; the mask marks pixels whose
// alpha is 0 as transparent.
std::vector<uint8_t> MakeIconBitmap(int width, int height, int bits,
                                    const std::function<uint32_t(int x, int y)>& argb);

// Offsets inside a file BuildPe made without filler, for tests that break it.
struct PeOffsets {
  size_t resource_raw = 0;  // file offset of the resource section
  size_t pe_header = 0;
};
PeOffsets OffsetsOf(const std::string& pe);

}  // namespace tarvo::platform::testing
