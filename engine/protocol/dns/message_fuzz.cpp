// libFuzzer entry for the message codec: any input unpacks or fails with an
// error, and a message that unpacks packs again, with and without name
// compression, to bytes that unpack to the same message. The hijack answers
// from messages it unpacked, so a value that cannot be written back as it was
// read would be a wrong answer on the wire.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>

#include "engine/protocol/dns/message.h"

namespace {

void Require(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "message codec: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace dns = corvane::dns;
  auto message = dns::Unpack(std::span<const uint8_t>(data, size));
  if (!message.ok()) return 0;
  for (bool compress : {false, true}) {
    dns::Message copy = *message;
    copy.compress = compress;
    auto packed = copy.Pack();
    Require(packed.ok(), "a message that unpacked does not pack");
    Require(copy.PackedLength() == packed->size(), "the packed length differs from the packed bytes");
    // Names expanded from pointers may not fit the largest message again;
    // such a message cannot be read back whole and is not one a peer sends.
    if (packed->size() > dns::kMaxMessageSize) continue;
    auto again = dns::Unpack(*packed);
    Require(again.ok(), "the packed message does not unpack");
    Require(*again == *message, "the packed message unpacks to another one");
  }
  return 0;
}
