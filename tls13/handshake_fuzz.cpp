// libFuzzer entry for what a peer's bytes reach: the first byte picks a
// server reading a client's first flight, a client (plain or with a browser's
// hello) reading a server's answer to its hello, the ClientHello parser
// alone, or a connected channel reading protected records whose plaintexts
// the input gives. Any input must end in
// progress or an error; an error of ours must leave its alert queued for the
// peer.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <vector>

#include "tls13/alert.h"
#include "tls13/channel.h"
#include "tls13/client.h"
#include "tls13/hello.h"
#include "tls13/presets.h"
#include "tls13/server.h"

namespace {

using namespace tarvo::tls13;

void CheckAlertQueued(const tarvo::Error& e, const std::vector<uint8_t>& out) {
  auto* a = e.As<AlertError>();
  if (a == nullptr) {
    std::fprintf(stderr, "error without an alert: %s\n", e.Text().c_str());
    std::abort();
  }
  if (!a->remote() && out.empty()) {
    std::fprintf(stderr, "no alert sent for: %s\n", e.Text().c_str());
    std::abort();
  }
}

void AsServer(std::span<const uint8_t> in) {
  ServerConfig config;
  // A hello that passes every check ends at the certificate.
  config.get_certificate = [](const ClientHello&) -> tarvo::Result<ServerCertificate> {
    return tarvo::Errorf("no certificate");
  };
  Server server(config);
  if (auto e = server.Feed(in)) CheckAlertQueued(e, server.TakeOutput());
}

void AsClient(std::span<const uint8_t> in, bool preset) {
  ClientConfig config;
  config.server_name = "example.com";
  config.key_share_groups = {group::kX25519, group::kSecp256r1};
  // A browser's hello opens more answers: compressed certificates, stapled
  // responses, tickets, finite-field groups.
  if (preset) config.hello = FirefoxHello();
  Client client(config);
  if (client.Start()) std::abort();
  client.TakeOutput();
  if (auto e = client.Feed(in)) CheckAlertQueued(e, client.TakeOutput());
}

// Each plaintext is a 2-byte length and that many bytes, the last of which
// is the content type as TLS 1.3 puts it inside the record.
void AsChannel(std::span<const uint8_t> in) {
  const std::vector<uint8_t> secret(32, 7);
  RecordCipher peer(CipherSuite::kAes128Gcm, secret);
  Channel ch;
  ch.SetReadKeys(RecordCipher(CipherSuite::kAes128Gcm, secret));
  ch.SetWriteKeys(RecordCipher(CipherSuite::kAes128Gcm, secret));
  ch.SetConnected();
  std::vector<uint8_t> records;
  while (in.size() >= 2) {
    size_t n = std::min<size_t>(size_t(in[0]) << 8 | in[1], in.size() - 2);
    auto plain = in.subspan(2, n);
    in = in.subspan(2 + n);
    if (plain.empty() || plain.size() > kMaxPlaintext + 1) continue;
    peer.Seal(ContentType(plain.back()), plain.first(plain.size() - 1), records);
  }
  auto handler = [&](HandshakeType type, std::span<const uint8_t> msg) -> tarvo::Error {
    if (type == HandshakeType::kKeyUpdate) return ch.OnKeyUpdate(msg.subspan(4));
    return {};
  };
  if (auto e = ch.Feed(records, handler)) CheckAlertQueued(e, ch.TakeOutput());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::span<const uint8_t> in(data + 1, size - 1);
  switch (data[0] % 5) {
    case 0:
      AsServer(in);
      break;
    case 1:
      AsClient(in, false);
      break;
    case 4:
      AsClient(in, true);
      break;
    case 2:
      (void)ParseClientHello(in);
      break;
    case 3:
      AsChannel(in);
      break;
  }
  return 0;
}
