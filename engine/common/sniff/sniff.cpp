/*
 * Runs lists of protocol sniffers over the first bytes of a flow. The stream driver alternates a
 * timed read into the sniff buffer with a pass of the sniffers, and goes round again while their
 * joined errors contain need more data; the datagram driver makes a single pass. The name tables
 * near the end feed both the lookup by name and the default lists, so a sniffer's row also fixes
 * its place in the default order.
 */
#include "engine/common/sniff/sniff.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "engine/adapter/socket_conn.h"

namespace corvane::sniff {
namespace {

// Counts as ErrNeedMoreData and as the read failure behind it, without being
// flattened by a join the way a joined error would be.
class NeedMoreNode final : public ErrorNode {
 public:
  explicit NeedMoreNode(Error cause) : members_{ErrNeedMoreData(), std::move(cause)} {}
  std::string Text() const override { return members_[0].Text() + ": " + members_[1].Text(); }
  const std::vector<Error>* Members() const override { return &members_; }

 private:
  std::vector<Error> members_;
};

const Error& ErrShortBuffer() {
  static const Error e = Error::New("short buffer");
  return e;
}

}  // namespace

const Error& ErrNeedMoreData() {
  static const Error e = Error::New("need more data");
  return e;
}

Error NeedMoreData(const Error& cause) {
  // An empty cause has nothing to add, and the bare error must not wrap itself, which would print
  // its text twice.
  if (!cause || cause == ErrNeedMoreData()) return ErrNeedMoreData();
  return Error(std::make_shared<NeedMoreNode>(cause));
}

const Error& ErrRefused() {
  static const Error e = SysError(EINVAL);
  return e;
}

const Error& ErrUnexpectedEOF() {
  static const Error e = Error::New("unexpected EOF");
  return e;
}

StreamReader::StreamReader(std::vector<std::span<const uint8_t>> parts) : parts_(std::move(parts)) {
  // Without empty parts, part_ below the size means bytes are left, and a read into a non-empty
  // span then returns at least one byte, so the loop in ReadAtMost always advances or ends.
  std::erase_if(parts_, [](std::span<const uint8_t> p) { return p.empty(); });
}

Result<size_t> StreamReader::Read(std::span<uint8_t> out) {
  if (part_ >= parts_.size()) return adapter::ErrEOF();
  if (out.empty()) return size_t{0};
  auto part = parts_[part_];
  size_t n = std::min(out.size(), part.size() - offset_);
  std::memcpy(out.data(), part.data() + offset_, n);
  offset_ += n;
  // Stepping on at once keeps offset_ below the current part's size, and at zero past the last
  // part, where Remaining() subtracts it.
  if (offset_ == part.size()) {
    ++part_;
    offset_ = 0;
  }
  return n;
}

Error StreamReader::ReadAtMost(std::span<uint8_t> out, size_t* count) {
  size_t got = 0;
  Error err;
  while (got < out.size()) {
    auto r = Read(out.subspan(got));
    if (!r) {
      err = r.error();
      break;
    }
    got += *r;
  }
  *count = got;
  return err;
}

Error StreamReader::ReadFull(std::span<uint8_t> out) {
  size_t got = 0;
  Error err = ReadAtMost(out, &got);
  // An empty out succeeds even at the end, as no read is made for it. With 3 bytes left and 5
  // wanted, got is 3 and the result is ErrUnexpectedEOF.
  if (got == out.size()) return {};
  return got == 0 ? err : ErrUnexpectedEOF();
}

size_t StreamReader::Remaining() const {
  size_t n = 0;
  for (size_t i = part_; i < parts_.size(); ++i) n += parts_[i].size();
  return n - offset_;
}

// The vectors are taken by value so that they live in the coroutine's frame across suspensions;
// metadata, conn and buffer are references and must outlive it, as must the bytes that buffers
// points at.
asio::awaitable<Error> PeekStream(ContextPtr ctx, adapter::InboundContext& metadata, adapter::Stream& conn,
                                  std::vector<std::span<const uint8_t>> buffers, tarvo::PacketBuffer& buffer,
                                  std::chrono::nanoseconds timeout, std::vector<StreamSniffer> sniffers) {
  if (timeout <= std::chrono::nanoseconds::zero()) timeout = kDefaultTimeout;
  // One deadline for every pass: a flow that keeps trickling bytes must not
  // hold its start back longer than the time-out.
  const auto deadline = adapter::Clock::now() + timeout;
  Error last;
  for (int pass = 0;; ++pass) {
    conn.SetReadDeadline(deadline);
    // Stands when the buffer has no free space, so a full buffer takes the same exit as a failed
    // read.
    Result<size_t> read = ErrShortBuffer();
    auto tail = buffer.FreeTail();
    if (!tail.empty()) {
      if (ctx) {
        read = co_await adapter::RunWithContext(ctx, conn.Read(tail));
      } else {
        read = co_await conn.Read(tail);
      }
    }
    // The deadline belongs to the sniffing alone; left set, it would still bound reads made on
    // conn afterwards.
    conn.SetReadDeadline(std::nullopt);
    if (!read) {
      // Only the first pass reports the read error. Later passes return the joined sniffer errors
      // of the pass before, which still count as need more data.
      if (pass == 0) co_return Wrap(read.error(), "read payload");
      co_return last;
    }
    buffer.Extend(*read);

    std::vector<Error> errors;
    for (StreamSniffer sniffer : sniffers) {
      // Rebuilt for each sniffer, because reading uses a reader up and the next sniffer must start
      // at the first byte again.
      std::vector<std::span<const uint8_t>> parts = buffers;
      parts.push_back(buffer.Bytes());
      StreamReader reader(std::move(parts));
      Error err = sniffer(ctx, metadata, reader);
      if (!err) co_return Error();
      errors.push_back(std::move(err));
    }
    last = Join(errors);
    // One sniffer that wants more is enough for another read, even when the others have refused.
    if (!last.Is(ErrNeedMoreData())) co_return last;
  }
}

Error PeekPacket(const ContextPtr& ctx, adapter::InboundContext& metadata, std::span<const uint8_t> packet,
                 const std::vector<PacketSniffer>& sniffers) {
  std::vector<Error> errors;
  for (PacketSniffer sniffer : sniffers) {
    Error err = sniffer(ctx, metadata, packet);
    if (!err) return {};
    errors.push_back(std::move(err));
  }
  return Join(errors);
}

namespace {

template <typename F>
struct Named {
  std::string_view name;
  F fn;
};

const std::vector<Named<StreamSniffer>>& StreamTable() {
  static const std::vector<Named<StreamSniffer>> table = {
      {"TLSClientHello", &TLSClientHello},
      {"HTTPHost", &HTTPHost},
      {"StreamDomainNameQuery", &StreamDomainNameQuery},
      {"BitTorrent", &BitTorrent},
      {"SSH", &SSH},
      {"RDP", &RDP},
  };
  return table;
}

const std::vector<Named<PacketSniffer>>& PacketTable() {
  static const std::vector<Named<PacketSniffer>> table = {
      {"DomainNameQuery", &DomainNameQuery},
      {"QUICClientHello", &QUICClientHello},
      {"STUNMessage", &STUNMessage},
      {"UTP", &UTP},
      {"UDPTracker", &UDPTracker},
      {"DTLSRecord", &DTLSRecord},
      {"NTP", &NTP},
  };
  return table;
}

template <typename F>
std::optional<F> Find(const std::vector<Named<F>>& table, std::string_view name) {
  for (const auto& row : table) {
    if (row.name == name) return row.fn;
  }
  return std::nullopt;
}

template <typename F>
std::vector<F> All(const std::vector<Named<F>>& table) {
  std::vector<F> out;
  for (const auto& row : table) out.push_back(row.fn);
  return out;
}

}  // namespace

std::optional<StreamSniffer> StreamSnifferByName(std::string_view name) { return Find(StreamTable(), name); }
std::optional<PacketSniffer> PacketSnifferByName(std::string_view name) { return Find(PacketTable(), name); }

const std::vector<StreamSniffer>& DefaultStreamSniffers() {
  static const std::vector<StreamSniffer> list = All(StreamTable());
  return list;
}

const std::vector<PacketSniffer>& DefaultPacketSniffers() {
  static const std::vector<PacketSniffer> list = All(PacketTable());
  return list;
}

}  // namespace corvane::sniff
