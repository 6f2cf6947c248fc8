// libFuzzer entry for the binary rule-set reader: any input must end in a
// result or an error, within bounded memory.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "engine/common/srs/read.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  (void)corvane::srs::Read(input, true);
  (void)corvane::srs::Read(input, false);
  return 0;
}
