#include "tls13/hello.h"

#include <algorithm>

#include "tls13/alert.h"
#include "tls13/handshake.h"
#include "tls13/wire.h"

namespace tarvo::tls13 {

const HelloExtension* ClientHello::Find(uint16_t type) const {
  for (const auto& e : extensions) {
    if (e.type == type) return &e;
  }
  return nullptr;
}

namespace {

bool ReadU16List(WireReader& r, size_t prefix, std::vector<uint16_t>& out) {
  auto list = r.Sub(prefix);
  if (!list.ok() || list.left() % 2 != 0) return false;
  while (!list.empty()) out.push_back(list.U16());
  return true;
}

Error ParseExtension(ClientHello& h, uint16_t type, std::span<const uint8_t> data) {
  WireReader r(data);
  switch (type) {
    case ext::kServerName: {
      auto list = r.Sub(2);
      while (list.ok() && !list.empty()) {
        uint8_t kind = list.U8();
        auto name = list.Vec(2);
        if (kind == 0 && h.server_name.empty()) {
          if (name.empty()) return Decode("server name");
          h.server_name.assign(name.begin(), name.end());
        }
      }
      if (!list.ok()) return Decode("server name");
      break;
    }
    case ext::kSupportedVersions: {
      auto list = r.Sub(1);
      if (!list.ok() || list.left() % 2 != 0 || list.empty()) return Decode("supported versions");
      while (!list.empty()) h.supported_versions.push_back(list.U16());
      break;
    }
    case ext::kSupportedGroups:
      if (!ReadU16List(r, 2, h.groups)) return Decode("supported groups");
      break;
    case ext::kSignatureAlgorithms:
      if (!ReadU16List(r, 2, h.signature_schemes)) return Decode("signature algorithms");
      break;
    case ext::kKeyShare: {
      auto list = r.Sub(2);
      while (list.ok() && !list.empty()) {
        uint16_t g = list.U16();
        auto key = list.Vec(2);
        if (!list.ok() || key.empty()) return Decode("key share");
        for (const auto& s : h.key_shares) {
          if (s.group == g) return LocalAlert(AlertDescription::kIllegalParameter, "duplicate key share");
        }
        h.key_shares.push_back({g, std::vector<uint8_t>(key.begin(), key.end())});
      }
      if (!list.ok()) return Decode("key share");
      break;
    }
    case ext::kAlpn: {
      auto list = r.Sub(2);
      while (list.ok() && !list.empty()) {
        auto p = list.Vec(1);
        if (!list.ok() || p.empty()) return Decode("ALPN extension");
        h.alpn.emplace_back(p.begin(), p.end());
      }
      if (!list.ok() || h.alpn.empty()) return Decode("ALPN extension");
      break;
    }
    case ext::kCookie: {
      auto c = r.Vec(2);
      if (c.empty()) return Decode("cookie");
      h.cookie.assign(c.begin(), c.end());
      break;
    }
    case ext::kEarlyData:
      h.early_data = true;
      break;
    case ext::kPreSharedKey:
      h.pre_shared_key = true;
      r.Rest();
      break;
    default:
      r.Rest();
      break;
  }
  if (!r.Done()) return Decode("extension " + std::to_string(type));
  return {};
}

}  // namespace

Result<ClientHello> ParseClientHello(std::span<const uint8_t> body) {
  ClientHello h;
  WireReader r(body);
  h.legacy_version = r.U16();
  auto random = r.Bytes(32);
  auto session_id = r.Vec(1);
  bool suites_ok = ReadU16List(r, 2, h.cipher_suites);
  auto compression = r.Vec(1);
  if (!r.ok() || !suites_ok || session_id.size() > 32 || compression.empty()) return Decode("client hello");
  h.random.assign(random.begin(), random.end());
  h.session_id.assign(session_id.begin(), session_id.end());
  h.compression_methods.assign(compression.begin(), compression.end());
  if (r.empty()) return h;  // a hello from before extensions
  auto exts = r.Sub(2);
  if (!r.Done()) return Decode("client hello");
  while (!exts.empty()) {
    uint16_t type = exts.U16();
    auto data = exts.Vec(2);
    if (!exts.ok()) return Decode("client hello extensions");
    if (h.Find(type) != nullptr) return LocalAlert(AlertDescription::kIllegalParameter, "duplicate extension in client hello");
    // The pre-shared key offer must come last.
    if (h.pre_shared_key) return LocalAlert(AlertDescription::kIllegalParameter, "pre-shared key is not the last extension");
    h.extensions.push_back({type, std::vector<uint8_t>(data.begin(), data.end())});
    if (auto e = ParseExtension(h, type, data)) return e;
  }
  return h;
}

}  // namespace tarvo::tls13
