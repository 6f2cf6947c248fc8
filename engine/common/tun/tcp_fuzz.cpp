// Segments from TUN clients through the user-space TCP, with the accepted
// streams read, written and closed between them. Each record is a control
// byte, a length and that many bytes of TCP header, options and payload (a
// short header is padded with zeros). The control byte:
//   bit 0: which of two clients; bit 1: IPv6;
//   bit 2: the sequence number becomes the client's next one plus the
//          header's last sequence byte, as a signed delta;
//   bit 3: the acknowledgement becomes the stack's next sequence number to
//          that client plus the header's last acknowledgement byte, likewise
//          (the stack's initial numbers are random: only this way can the
//          input complete a handshake);
//   bits 4-6: what the application does next with that client's stream:
//          nothing (0-2), read (3), write 3000 bytes (4), write 300 KB (5),
//          close its writing side (6), close (7).
// The destination port is 80, 81 (refused) or 82 (dropped): the header's
// if it is one of them, else one picked by it.
// Every segment the stack writes must parse, carry a right checksum and go
// back to a client; the flows must stay within the clients' count.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "engine/common/tun/tcp.h"

namespace {

using namespace corvane;
using namespace corvane::tun;

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

class RecordingLink final : public LinkEndpoint {
 public:
  uint32_t MTU() const override { return 1500; }
  asio::awaitable<Error> ReadPackets(std::span<uint8_t>, size_t, const Deliver&) override {
    co_return adapter::ErrClosed();
  }
  Error WritePacket(std::span<const uint8_t> packet) override {
    out.emplace_back(packet.begin(), packet.end());
    return {};
  }
  void CloseEndpoint() override {}
  std::vector<std::vector<uint8_t>> out;
};

// A client's end of one flow: its address family, which client, the port.
using FlowKey = std::tuple<bool, int, uint16_t>;

struct Client {
  uint32_t next_seq = 1000;   // what the client sends next
  uint32_t stack_next = 0;    // what the stack sent up to
  adapter::StreamPtr stream;  // once accepted
  // A stream takes one read and one write at a time, as a socket does.
  std::shared_ptr<bool> reading = std::make_shared<bool>(false);
  std::shared_ptr<bool> writing = std::make_shared<bool>(false);
};

IPAddr ClientAddr(bool v6, int client) {
  return *IPAddr::Parse(v6 ? (client ? "fd00::3" : "fd00::2") : (client ? "198.18.0.3" : "198.18.0.2"));
}
IPAddr ServerAddr(bool v6) { return *IPAddr::Parse(v6 ? "2001:db8::1" : "192.0.2.1"); }

asio::awaitable<Error> Admit(Socksaddr, Socksaddr destination) {
  if (destination.port == 81) co_return Error::New("refused");
  if (destination.port == 82) co_return ErrDrop();
  co_return Error();
}

asio::awaitable<void> ReadOnce(adapter::StreamPtr stream, std::shared_ptr<bool> busy) {
  *busy = true;
  std::vector<uint8_t> buf(65536);
  (void)co_await stream->Read(buf);
  *busy = false;
}

asio::awaitable<void> WriteOnce(adapter::StreamPtr stream, size_t n, std::shared_ptr<bool> busy) {
  *busy = true;
  std::vector<uint8_t> buf(n, 0x5A);
  (void)co_await stream->Write(buf);
  *busy = false;
}

int Run(const uint8_t* data, size_t size) {
  // Declared so that the context, with the handlers it still holds, goes
  // before what those handlers refer to.
  StackCounters counters;
  std::map<FlowKey, Client> clients;
  auto link = std::make_shared<RecordingLink>();
  asio::io_context io;
  auto strand = tarvo::MakeIoStrand(io.get_executor());
  auto engine = std::make_shared<TCPEngine>(
      strand, link, Admit,
      [&clients](adapter::StreamPtr conn, Socksaddr source, Socksaddr destination) {
        FlowKey key{source.addr.Is6(), source.port - 40000, destination.port};
        clients[key].stream = std::move(conn);
      },
      &counters);
  auto run = [&io] {
    do {
      io.restart();
    } while (io.poll() > 0);
  };
  // What the stack wrote: each segment goes back to a client, whole and right.
  auto take_output = [&] {
    for (const auto& packet : link->out) {
      Malformed why;
      auto p = ParseIP(packet, &why);
      Check(p.has_value() && p->protocol == kProtoTCP && p->payload.size() >= 20);
      Check(TransportChecksumOK(*p));
      const uint16_t to_port = LoadU16(&p->payload[2]);
      Check(to_port == 40000 || to_port == 40001);
      const int client = to_port - 40000;
      Check(p->destination == ClientAddr(p->version == 6, client));
      Check(p->source == ServerAddr(p->version == 6));
      const uint8_t flags = p->payload[13];
      const size_t data_offset = static_cast<size_t>(p->payload[12] >> 4) * 4;
      Check(data_offset >= 20 && data_offset <= p->payload.size());
      const uint32_t len = static_cast<uint32_t>(p->payload.size() - data_offset) + ((flags & 0x02) ? 1 : 0) +
                           ((flags & 0x01) ? 1 : 0);
      Client& c = clients[{p->version == 6, client, LoadU16(&p->payload[0])}];
      const uint32_t end = LoadU32(&p->payload[4]) + len;
      if (c.stack_next == 0 || static_cast<int32_t>(end - c.stack_next) > 0) c.stack_next = end;
    }
    link->out.clear();
  };

  for (size_t at = 0; at + 2 <= size;) {
    const uint8_t control = data[at];
    size_t length = data[at + 1];
    at += 2;
    if (length > size - at) length = size - at;
    std::vector<uint8_t> tcp(data + at, data + at + length);
    at += length;
    if (tcp.size() < 20) tcp.resize(20);
    const bool v6 = control & 2;
    const int which = control & 1;
    const uint16_t port = static_cast<uint16_t>(80 + (LoadU16(&tcp[2]) + 1) % 3);
    StoreU16(&tcp[0], static_cast<uint16_t>(40000 + which));
    StoreU16(&tcp[2], port);
    Client& c = clients[{v6, which, port}];
    if (control & 4) StoreU32(&tcp[4], c.next_seq + static_cast<int8_t>(tcp[7]));
    if (control & 8) StoreU32(&tcp[8], c.stack_next + static_cast<int8_t>(tcp[11]));
    const IPAddr src = ClientAddr(v6, which), dst = ServerAddr(v6);
    tcp[16] = tcp[17] = 0;
    StoreU16(&tcp[16], ChecksumFold(ChecksumAdd(
                           tcp, PseudoHeaderSum(src, dst, kProtoTCP, static_cast<uint32_t>(tcp.size())))));
    const size_t data_offset = static_cast<size_t>(tcp[12] >> 4) * 4;
    if (data_offset >= 20 && data_offset <= tcp.size()) {
      const uint32_t sent = LoadU32(&tcp[4]) + static_cast<uint32_t>(tcp.size() - data_offset) +
                            ((tcp[13] & 0x02) ? 1 : 0) + ((tcp[13] & 0x01) ? 1 : 0);
      if (static_cast<int32_t>(sent - c.next_seq) > 0) c.next_seq = sent;
    }
    auto packet = std::make_shared<std::vector<uint8_t>>(BuildIP(src, dst, kProtoTCP, tcp, 0));
    asio::post(strand, [engine, packet] {
      Malformed why;
      auto p = ParseIP(*packet, &why);
      Check(p.has_value());
      engine->Input(*p);
      engine->EndBatch();
    });
    run();

    if (auto stream = c.stream) {
      switch ((control >> 4) & 7) {
        case 3:
          if (!*c.reading) asio::co_spawn(strand, ReadOnce(stream, c.reading), asio::detached);
          break;
        case 4:
        case 5:
          if (!*c.writing) {
            const size_t n = ((control >> 4) & 7) == 4 ? 3000 : 300 * 1024;
            asio::co_spawn(strand, WriteOnce(stream, n, c.writing), asio::detached);
          }
          break;
        case 6:
          asio::post(strand, [stream] { stream->CloseWrite(); });
          break;
        case 7:
          asio::post(strand, [stream] { stream->Close(); });
          break;
        default:
          break;
      }
      run();
    }
    take_output();
    Check(engine->Size() <= clients.size());
  }
  asio::post(strand, [engine] { engine->Close(); });
  for (auto& [key, c] : clients) c.stream.reset();
  run();
  take_output();
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return Run(data, size); }
