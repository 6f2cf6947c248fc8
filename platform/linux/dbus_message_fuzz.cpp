// libFuzzer entry for the D-Bus message reader: any bytes must give a message
// or an error without reading outside the input, and a message read must
// write and read back as itself.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "platform/linux/dbus.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarvo::platform::dbus;
  std::span<const uint8_t> in(data, size);
  if (size >= 16) (void)FrameLength(in.first(16));
  auto m = DecodeMessage(in);
  if (!m.ok()) return 0;
  auto bytes = EncodeMessage(*m);
  if (!bytes.ok()) return 0;  // a message too long for us to send
  auto back = DecodeMessage(*bytes);
  if (!back.ok() || back->body != m->body || back->path != m->path || back->member != m->member ||
      back->serial != m->serial) {
    std::fprintf(stderr, "D-Bus codec: a message read does not write back as itself\n");
    std::abort();
  }
  return 0;
}
