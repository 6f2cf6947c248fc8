// libFuzzer entry for the two ClientHello walks: any input must end in a
// result or an error without reading past it.
#include <cstddef>
#include <cstdint>
#include <span>

#include "engine/common/tls/ja3.h"
#include "engine/common/tls/splitter.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> input(data, size);
  corvane::tls::ja3::ClientHello hello;
  (void)corvane::tls::ja3::Compute(input, hello);
  (void)corvane::tls::IndexTLSServerName(input);
  return 0;
}
