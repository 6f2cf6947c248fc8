// Stream sniffers that recognise their protocol by fixed leading bytes:
// BitTorrent, SSH and RDP.

#include <array>
#include <cstring>
#include <string>
#include <string_view>

#include "engine/common/sniff/sniff.h"

namespace corvane::sniff {

Error BitTorrent(const ContextPtr&, adapter::InboundContext& metadata, StreamReader& reader) {
  static constexpr std::string_view kName = "BitTorrent protocol";
  uint8_t length = 0;
  if (Error err = reader.ReadFull({&length, 1})) return NeedMoreData(err);
  if (length != kName.size()) return ErrRefused();
  // One read only: a name split across two of the flow's buffers is not
  // stitched together.
  std::array<uint8_t, kName.size()> name{};
  auto read = reader.Read(name);
  size_t n = read ? *read : 0;
  if (std::memcmp(name.data(), kName.data(), n) != 0) return ErrRefused();
  if (!read) return NeedMoreData(read.error());
  if (n < kName.size()) return ErrNeedMoreData();
  metadata.protocol = "bittorrent";
  return {};
}

Error SSH(const ContextPtr&, adapter::InboundContext& metadata, StreamReader& reader) {
  static constexpr std::string_view kPrefix = "SSH-2.0-";
  static constexpr size_t kMaxLine = 4096;
  StreamReader peek = reader;
  std::array<uint8_t, kPrefix.size()> head{};
  size_t n = 0;
  Error err = peek.ReadAtMost(head, &n);
  if (std::memcmp(head.data(), kPrefix.data(), n) != 0) return ErrRefused();
  if (n < kPrefix.size()) return NeedMoreData(err);

  std::string line;
  uint8_t c = 0;
  while (line.size() < kMaxLine) {
    auto r = reader.Read({&c, 1});
    if (!r) {
      if (line.empty()) return r.error();
      break;
    }
    if (c == '\n') break;
    line.push_back(char(c));
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  metadata.protocol = "ssh";
  metadata.client = line.substr(kPrefix.size());
  return {};
}

Error RDP(const ContextPtr&, adapter::InboundContext& metadata, StreamReader& reader) {
  // A TPKT header, an X.224 Connection Request and an RDP Negotiation
  // Request with no cookie: the fields in order, -1 for any value.
  struct Field {
    size_t width;
    int value;
  };
  static constexpr Field kFields[] = {
      {1, 3},     // TPKT version
      {1, 0},     // TPKT reserved
      {2, 19},    // TPKT length
      {1, 14},    // X.224 length indicator
      {1, 0xE0},  // Connection Request
      {5, -1},    // references and class
      {1, 1},     // negotiation request type
      {1, -1},    // flags
      {1, 8},     // first byte of the little-endian negotiation length
  };
  for (const Field& f : kFields) {
    std::array<uint8_t, 5> bytes{};
    if (Error err = reader.ReadFull({bytes.data(), f.width})) return NeedMoreData(err);
    if (f.value < 0) continue;
    int value = f.width == 2 ? (bytes[0] << 8 | bytes[1]) : bytes[0];
    if (value != f.value) return ErrRefused();
  }
  metadata.protocol = "rdp";
  return {};
}

}  // namespace corvane::sniff
