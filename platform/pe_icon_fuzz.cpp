// libFuzzer entry for the PE icon reader: any file must end in an icon or an
// error without reading outside the input, and a decoded icon's pixels must
// match its stated size.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "platform/pe_icon.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  for (int wanted : {16, 64, 256}) {
    auto icon = tarvo::platform::ReadPeIconFromMemory(data, size, wanted);
    if (icon.ok() && icon->png.empty() &&
        icon->pixels.size() != static_cast<size_t>(icon->width) * static_cast<size_t>(icon->height)) {
      std::fprintf(stderr, "PE icon reader: pixel count does not match the size\n");
      std::abort();
    }
  }
  (void)tarvo::platform::DecodeIconBitmap(data, size);
  return 0;
}
