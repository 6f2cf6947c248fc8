// libFuzzer entry for the two ClientHello walks: any input must end in a
// result or an error without reading past it, and a server name found for
// the splitter must be the bytes at its index, since the first write is cut
// inside that range.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>

#include "engine/common/tls/ja3.h"
#include "engine/common/tls/splitter.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> input(data, size);
  corvane::tls::ja3::ClientHello hello;
  (void)corvane::tls::ja3::Compute(input, hello);
  auto found = corvane::tls::IndexTLSServerName(input);
  if (found) {
    const std::string& name = found->server_name;
    if (found->index > size || size - found->index < name.size() ||
        std::memcmp(data + found->index, name.data(), name.size()) != 0) {
      std::fprintf(stderr, "server name index: the name is not at its index\n");
      std::abort();
    }
  }
  return 0;
}
