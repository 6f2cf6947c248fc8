/*
 * Encodes and decodes the little-endian counts, target lists and status frames that cross the
 * controller pipe. The writer checks the whole list before it sends the first byte, while the
 * readers check each announced size before they allocate a buffer that large. Failures return at
 * once, so after a read error the pipe may stand in the middle of a frame.
 */
#include "agent/protocol/wire.h"

#include "base/strings.h"

namespace tarvo::agent {

Result<uint32_t> ReadU32(platform::Pipe& pipe, PieceTimeout per_piece) {
  unsigned char b[4];
  if (auto err = pipe.ReadFull(b, 4, per_piece)) return err;
  // The bytes 01 02 00 00 give 513. Each byte is widened before its shift, because b[3] << 24 on a
  // promoted int could reach the sign bit.
  return static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 | static_cast<uint32_t>(b[2]) << 16 |
         static_cast<uint32_t>(b[3]) << 24;
}

Error CheckTargetListLimits(const std::vector<std::string>& names) {
  if (names.size() > kMaxTargetCount) return Error::New("game target count exceeds supported limit");
  uint64_t total = 0;
  for (const auto& name : names) {
    if (name.empty() || name.size() > kMaxTargetNameBytes) {
      return Error::New("game target size exceeds supported limit");
    }
    total += name.size();
    // Sixteen names of 131,072 bytes fill the 2,097,152-byte total exactly; one more byte fails.
    if (total > kMaxTargetListBytes) return Error::New("game target size exceeds supported limit");
  }
  return {};
}

Error WriteTargetList(platform::Pipe& pipe, const std::vector<std::string>& names, PieceTimeout per_piece) {
  if (auto err = CheckTargetListLimits(names)) return err;
  std::string count(4, '\0');
  // Low byte first, as ReadU32 expects: 128 names go out as 80 00 00 00.
  for (int i = 0; i < 4; ++i) count[i] = static_cast<char>((names.size() >> (8 * i)) & 0xFF);
  if (auto err = pipe.WriteAll(count.data(), count.size(), per_piece))
    return Wrap(err, "write game target count");
  for (const auto& name : names) {
    if (auto err = pipe.WriteFrame(name, per_piece)) return Wrap(err, "write game target");
  }
  return {};
}

Result<std::vector<std::string>> ReadTargetList(platform::Pipe& pipe) {
  auto count = ReadU32(pipe);
  if (!count) return Wrap(count.error(), "read game target count");
  if (*count > kMaxTargetCount) return Error::New("game target count exceeds supported limit");
  std::vector<std::string> names;
  uint64_t total = 0;
  for (uint32_t i = 0; i < *count; ++i) {
    auto len = ReadU32(pipe);
    if (!len) return Wrap(len.error(), "read game target size");
    // total is 64 bits wide, so adding a large *len cannot wrap round and pass the limit.
    if (*len == 0 || *len > kMaxTargetNameBytes || total + *len > kMaxTargetListBytes) {
      return Error::New("game target size exceeds supported limit");
    }
    total += *len;
    std::string name(*len, '\0');
    if (auto err = pipe.ReadFull(name.data(), name.size())) return Wrap(err, "read game target");
    if (!IsValidUtf8(name) || name.find('\0') != std::string::npos) {
      return Error::New("game target is not valid UTF-8");
    }
    names.push_back(std::move(name));
  }
  return names;
}

Result<std::string> ReadStatusFrame(platform::Pipe& pipe, PieceTimeout per_piece) {
  auto len = ReadU32(pipe, per_piece);
  if (!len) return Wrap(len.error(), "read status size");
  if (*len == 0 || *len > kMaxStatusBytes) return Errorf("invalid status size {}", *len);
  std::string text(*len, '\0');
  if (auto err = pipe.ReadFull(text.data(), text.size(), per_piece)) return Wrap(err, "read status");
  return text;
}

}  // namespace tarvo::agent
