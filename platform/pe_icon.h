#pragma once
// The icon of a Windows executable, read from its resources: the first icon
// group, the entry of that group nearest a wanted size, as a PNG stream or as
// decoded pixels. Only the headers and the resource section are read, and
// every offset and size in the file is checked against the file before use:
// the file is outside input.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"

namespace tarvo::platform {

struct PeIcon {
  // Either png holds a PNG stream, or width, height and pixels hold the image
  // (0xAARRGGBB, rows top to bottom).
  std::vector<uint8_t> png;
  int width = 0;
  int height = 0;
  std::vector<uint32_t> pixels;
};

// Reads from an open file descriptor (positioned reads only; the offset is
// not moved). Fails when the file is not a PE image, has no icon group, or
// any structure on the way is out of bounds.
Result<PeIcon> ReadPeIcon(int fd, int wanted_size = 64);

// Reads the icon of the regular file at path, not following a symbolic link
// in its last component. accept is asked with the file's final path (every
// link on the way resolved) and must hold; the file read is the one opened,
// whatever is renamed meanwhile.
Result<PeIcon> ReadPeIconFile(const std::string& path,
                              const std::function<bool(const std::string& final_path)>& accept,
                              int wanted_size = 64);

// The same for a buffer in memory (for tests and fuzzing).
Result<PeIcon> ReadPeIconFromMemory(const uint8_t* data, size_t size, int wanted_size = 64);

// Decodes an icon resource's device-independent bitmap (header, colour table,
// colour rows and the transparency mask below them). Exposed for tests.
Result<PeIcon> DecodeIconBitmap(const uint8_t* data, size_t size);

}  // namespace tarvo::platform
