// libFuzzer entry for the binary rule-set reader: any input must end in a
// result or an error, within bounded memory, and restoring the plain lists
// must not change which of the two it is.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "engine/common/srs/read.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto recovered = corvane::srs::Read(input, true);
  auto plain = corvane::srs::Read(input, false);
  if (recovered.ok() != plain.ok()) {
    std::fprintf(stderr, "rule-set reader: restoring the plain lists changed the outcome\n");
    std::abort();
  }
  return 0;
}
