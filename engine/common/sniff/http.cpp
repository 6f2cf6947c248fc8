// The HTTP/1.x request-head sniffer. The head is read line by line; the end
// of the bytes at hand also ends the line being read, so a line cut short is
// parsed as it stands and only a cut between whole lines asks for more.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/netaddr.h"
#include "base/strings.h"
#include "engine/common/sniff/sniff.h"

namespace corvane::sniff {
namespace {

Error ParseError(std::string_view what, std::string_view value) {
  return Errorf("{}: {:?}", what, std::string(value));
}

// Lines over the bytes the reader holds.
class LineReader {
 public:
  explicit LineReader(StreamReader& reader) {
    bytes_.resize(reader.Remaining());
    size_t n = 0;
    (void)reader.ReadAtMost({reinterpret_cast<uint8_t*>(bytes_.data()), bytes_.size()}, &n);
    bytes_.resize(n);
  }

  // The next line without its LF and a CR before it; nullopt at the end.
  std::optional<std::string_view> Next() {
    if (pos_ >= bytes_.size()) return std::nullopt;
    std::string_view rest(bytes_);
    rest.remove_prefix(pos_);
    size_t lf = rest.find('\n');
    std::string_view line = rest.substr(0, lf);
    pos_ += lf == std::string_view::npos ? rest.size() : lf + 1;
    if (lf != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
  }

  // The first byte of the next line, if any.
  std::optional<char> PeekByte() const {
    if (pos_ >= bytes_.size()) return std::nullopt;
    return bytes_[pos_];
  }

 private:
  std::string bytes_;
  size_t pos_ = 0;
};

bool IsTokenByte(unsigned char c) {
  if (c <= 0x20 || c >= 0x7f) return false;
  return std::string_view("()<>@,;:\\\"/[]?={}").find(char(c)) == std::string_view::npos;
}

bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (!IsTokenByte(c)) return false;
  }
  return true;
}

bool ValidVersion(std::string_view v) {
  if (v.size() != 8 || v.substr(0, 5) != "HTTP/" || v[6] != '.') return false;
  return v[5] >= '0' && v[5] <= '9' && v[7] >= '0' && v[7] <= '9';
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The authority of an absolute-form target ("" for origin form), or an error.
Result<std::string> TargetAuthority(std::string_view target, bool connect) {
  for (unsigned char c : target) {
    if (c < 0x20 || c == 0x7f) return ParseError("invalid control character in URL", target);
  }
  if (connect && (target.empty() || target.front() != '/')) return std::string(target);
  if (target.empty()) return ParseError("empty url", target);
  if (target.front() == '/' || target == "*") return std::string();
  size_t colon = target.find(':');
  if (colon == 0 || colon == std::string_view::npos) return ParseError("invalid URI for request", target);
  for (size_t i = 0; i < colon; ++i) {
    unsigned char c = target[i];
    bool alpha = (c | 0x20) >= 'a' && (c | 0x20) <= 'z';
    bool ok = alpha || (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
    if (!ok) return ParseError("invalid URI for request", target);
  }
  std::string_view rest = target.substr(colon + 1);
  if (rest.substr(0, 2) != "//") return std::string();
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?"));
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  return std::string(authority);
}

// The host of a Host value or authority: port dropped, brackets removed, an
// address in canonical form, a name unchanged.
std::string HostOf(std::string_view host) {
  std::string_view name = host;
  if (!host.empty() && host.front() == '[') {
    size_t close = host.find(']');
    if (close != std::string_view::npos && close + 1 < host.size() && host[close + 1] == ':') {
      name = host.substr(1, close - 1);
    }
  } else if (size_t colon = host.find(':'); colon != std::string_view::npos && host.rfind(':') == colon) {
    name = host.substr(0, colon);
  }
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
  if (auto ip = tarvo::IPAddr::Parse(name)) return ip->String();
  return std::string(name);
}

}  // namespace

Error HTTPHost(const ContextPtr&, adapter::InboundContext& metadata, StreamReader& reader) {
  LineReader lines(reader);
  auto request_line = lines.Next();
  if (!request_line) return NeedMoreData(ErrUnexpectedEOF());

  std::string_view line = *request_line;
  size_t sp1 = line.find(' ');
  size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos) return ParseError("malformed HTTP request", line);
  std::string_view method = line.substr(0, sp1);
  std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string_view version = line.substr(sp2 + 1);
  if (!IsToken(method)) return ParseError("invalid method", method);
  if (!ValidVersion(version)) return ParseError("malformed HTTP version", version);
  auto authority = TargetAuthority(target, method == "CONNECT");
  if (!authority) return authority.error();

  if (auto first = lines.PeekByte(); first && (*first == ' ' || *first == '\t')) {
    return ParseError("malformed MIME header initial line", *lines.Next());
  }
  std::optional<std::string> host_header;
  std::vector<std::string> lengths;
  for (;;) {
    auto next = lines.Next();
    // Out of bytes between whole lines: the rest of the head is on its way.
    if (!next) return NeedMoreData(ErrUnexpectedEOF());
    if (next->empty()) break;
    std::string field(TrimSpace(*next));
    // Folded continuation lines join the field they follow.
    while (auto c = lines.PeekByte()) {
      if (*c != ' ' && *c != '\t') break;
      field += ' ';
      field += TrimSpace(*lines.Next());
    }
    size_t colon = field.find(':');
    if (colon == std::string::npos) return ParseError("malformed MIME header line", field);
    std::string_view key = std::string_view(field).substr(0, colon);
    std::string_view value = TrimSpace(std::string_view(field).substr(colon + 1));
    if (!key.empty() && !IsToken(key)) return ParseError("malformed MIME header line", field);
    for (unsigned char c : value) {
      if ((c < 0x20 && c != '\t') || c == 0x7f) return ParseError("malformed MIME header line", field);
    }
    if (key.empty()) continue;
    if (tarvo::EqualFold(key, "Host") && !host_header) host_header = std::string(value);
    if (tarvo::EqualFold(key, "Content-Length")) lengths.emplace_back(value);
  }
  for (const auto& length : lengths) {
    if (length != lengths.front())
      return ParseError("http: message cannot contain multiple Content-Length headers", length);
    if (length.empty() || length.find_first_not_of("0123456789") != std::string::npos) {
      return ParseError("bad Content-Length", length);
    }
  }

  std::string host = *authority;
  if (host.empty() && host_header) host = *host_header;
  metadata.protocol = "http";
  metadata.domain = HostOf(host);
  return {};
}

}  // namespace corvane::sniff
