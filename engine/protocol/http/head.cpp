/*
 * Reads and writes HTTP/1.x heads, and works out from the header fields how the body is framed.
 * ReadRequest and ReadResponse parse the first line, then leave the rest to ReadFields, which
 * stores the framing that BodyOf later turns into a body kind. One running total spans all lines
 * of a head, so the limit bounds the head as a whole. The Encode functions apply the same name and
 * value checks to what is sent, so a field cannot break out of its line.
 */
#include "engine/protocol/http/head.h"

#include <algorithm>
#include <charconv>
#include <optional>

namespace corvane::http {

namespace asio = boost::asio;

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool IsTchar(char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Optional white space around a field value or list element: blanks and tabs only.
std::string_view TrimOws(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Peer bytes quoted in an error, kept short for the log.
std::string Quote(std::string_view s) { return std::string(s.substr(0, 128)); }

// The size test comes first and makes the indexing valid. "HTTP/1.0" gives 1 and 0, while
// "HTTP/2.0" and "HTTP/1.10" are refused with major and minor left as they were.
bool ParseVersion(std::string_view v, int& major, int& minor) {
  if (v.size() != 8 || v.substr(0, 5) != "HTTP/" || v[5] != '1' || v[6] != '.' || !IsDigit(v[7]))
    return false;
  major = 1;
  minor = v[7] - '0';
  return true;
}

// Splits a field's comma-separated list, every element trimmed.
void SplitList(std::string_view value, std::vector<std::string_view>& out) {
  for (;;) {
    size_t comma = value.find(',');
    // Empty elements are kept so that ReadFields can refuse them: "5,,5" gives "5", "" and "5",
    // and an empty value gives one empty element.
    out.push_back(TrimOws(value.substr(0, comma)));
    if (comma == std::string_view::npos) return;
    value.remove_prefix(comma + 1);
  }
}

// One line of the head without its line end. A bare LF ends a line as CRLF
// does (RFC 9112 section 2.2 lets a recipient take it, and clients that send
// it work with every common proxy); a CR anywhere else is refused, since
// peers disagree on whether it ends the line.
asio::awaitable<Result<std::string>> ReadLine(bufio::BufferedStream& in, size_t limit, size_t& total,
                                              const char* too_large) {
  // This also keeps limit - total below from wrapping around, as both are unsigned.
  if (total >= limit) co_return Error::New(too_large);
  auto line = co_await in.ReadUntil('\n', limit - total);
  if (!line) {
    // The cap is recognised by the error's text, so this string must match the one ReadUntil uses.
    // Other errors pass through unchanged.
    if (line.error().Text() == "line too long") co_return Error::New(too_large);
    co_return line.error();
  }
  // Counted before the line end is cut off, so a blank CRLF line still uses two bytes of the
  // limit.
  total += line->size();
  line->pop_back();
  // Just one CR belongs to the line end: "a\r\r\n" leaves "a\r", which the next check refuses.
  if (!line->empty() && line->back() == '\r') line->pop_back();
  if (line->find('\r') != std::string::npos) co_return Error::New("bare CR in HTTP head");
  co_return std::move(*line);
}

// Header lines up to the blank line, then the framing they declare.
asio::awaitable<Error> ReadFields(bufio::BufferedStream& in, size_t limit, size_t& total,
                                  const char* too_large, bool response, Head& head) {
  for (;;) {
    auto line = co_await ReadLine(in, limit, total, too_large);
    if (!line) co_return line.error();
    if (line->empty()) break;
    if (line->front() == ' ' || line->front() == '\t')
      co_return Error::New("obsolete line folding in header: " + Quote(*line));
    auto colon = line->find(':');
    // A line without a colon gets an empty name, which IsToken refuses below. "Host : x" fails
    // there too, since a blank is no token character. Only the first colon splits, so "Host: a:1"
    // keeps "a:1" as its value.
    std::string_view name = std::string_view(*line).substr(0, colon == std::string::npos ? 0 : colon);
    std::string_view value =
        colon == std::string::npos ? "" : TrimOws(std::string_view(*line).substr(colon + 1));
    if (!IsToken(name) || !IsFieldValue(value))
      co_return Error::New("malformed MIME header line: " + Quote(*line));
    head.headers.emplace_back(std::string(name), std::string(value));
  }

  // The views point into head.headers, which must not change while they are in use. Repeated
  // fields add to the same list, so two Content-Length lines count like one line with a comma.
  std::vector<std::string_view> lengths, codings;
  for (const auto& [name, value] : head.headers) {
    if (EqualFold(name, "Content-Length")) SplitList(value, lengths);
    if (EqualFold(name, "Transfer-Encoding")) SplitList(value, codings);
  }
  std::optional<uint64_t> length;
  for (auto v : lengths) {
    uint64_t n = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    // Testing for empty first makes front() valid. The end test refuses "5x", and a number beyond
    // 64 bits fails through ec.
    if (v.empty() || !IsDigit(v.front()) || ec != std::errc() || end != v.data() + v.size())
      co_return Error::New("invalid Content-Length: " + Quote(v));
    // "5, 5" is taken as 5, while "5, 6" is refused.
    if (length && *length != n) co_return Error::New("conflicting Content-Length");
    length = n;
  }
  if (!codings.empty()) {
    // Chunked is applied once and last; a body without it ends at the close,
    // which a request cannot do.
    for (size_t i = 0; i < codings.size(); i++) {
      bool is_chunked = EqualFold(codings[i], "chunked");
      // "gzip, chunked" passes, but "chunked, gzip" and "chunked, chunked" do not, because chunked
      // may stand only at the last index.
      if (codings[i].empty() || !IsToken(codings[i]) || (is_chunked && i + 1 < codings.size()))
        co_return Error::New("invalid Transfer-Encoding: " + Quote(head.Get("Transfer-Encoding")));
    }
    head.chunked = EqualFold(codings.back(), "chunked");
    if (!head.chunked && !response)
      co_return Error::New("unsupported Transfer-Encoding: " + Quote(head.Get("Transfer-Encoding")));
    // Two framings of one body: whichever a server picks, the other reading
    // could carry a smuggled message.
    if (length) co_return Error::New("Transfer-Encoding with Content-Length");
  }
  // has_length tells a declared length of 0 from no length at all.
  head.has_length = length.has_value();
  head.length = length.value_or(0);
  co_return Error();
}

// On an error, out may already hold some of the fields, so the caller must drop it. On success the
// blank line that ends the head is included.
Error AppendFields(std::string& out, const Head& head) {
  for (const auto& [name, value] : head.headers) {
    if (!IsToken(name)) return Error::New("invalid header name: " + name);
    if (!IsFieldValue(value)) return Error::New("invalid value of header " + name);
    out += name;
    out += ": ";
    out += value;
    out += "\r\n";
  }
  out += "\r\n";
  return Error();
}

}  // namespace

// all_of holds for an empty range, so emptiness needs its own test.
bool IsToken(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), IsTchar); }

// Empty text, tabs and bytes from 0x80 up pass, while CR, LF and NUL do not. Without the cast, a
// signed char would make the high bytes negative and refuse them.
bool IsFieldValue(std::string_view s) {
  return std::none_of(s.begin(), s.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && c != '\t') || u == 0x7f;
  });
}

bool IsRequestTarget(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c > 0x20 && c < 0x7f; });
}

std::string VersionText(int major, int minor) {
  return "HTTP/" + std::to_string(major) + "." + std::to_string(minor);
}

// The first match wins. An absent field and an empty one both give "", and Has tells them apart.
std::string Head::Get(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (EqualFold(k, name)) return v;
  return {};
}

bool Head::Has(std::string_view name) const {
  return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return EqualFold(h.first, name); });
}

void Head::Remove(std::string_view name) {
  std::erase_if(headers, [&](const auto& h) { return EqualFold(h.first, name); });
}

// Remove must run before name is moved from. Repeated fields collapse into one at the end of the
// list, and the stored framing (chunked, has_length, length) is not updated.
void Head::Set(std::string name, std::string value) {
  Remove(name);
  headers.emplace_back(std::move(name), std::move(value));
}

// Only the stored framing counts here, not a response's status. A declared length of 0 means no
// body, and with nothing declared a response runs until the close while a request has none.
Body Head::BodyOf(bool response) const {
  if (chunked) return {BodyKind::kChunked, 0};
  if (has_length) return length ? Body{BodyKind::kLength, length} : Body{BodyKind::kNone, 0};
  return {response ? BodyKind::kUntilClose : BodyKind::kNone, 0};
}

std::string Response::StatusText() const {
  return reason.empty() ? std::to_string(status) : std::to_string(status) + " " + reason;
}

asio::awaitable<Result<Request>> ReadRequest(bufio::BufferedStream& in, size_t limit) {
  constexpr const char* kTooLarge = "header too large";
  size_t total = 0;
  std::string l;
  // Blank lines before a request are tolerated (RFC 9112 section 2.2).
  for (int i = 0; i < 4 && l.empty(); i++) {
    // At most four lines are read, so three blank ones may come first. A fourth leaves l empty,
    // and it is refused as malformed. Blank lines count towards the limit.
    auto line = co_await ReadLine(in, limit, total, kTooLarge);
    if (!line) co_return line.error();
    l = std::move(*line);
  }
  Request req;
  auto sp1 = l.find(' ');
  // Without the npos test, sp1 + 1 would wrap to 0 and search from the start again.
  auto sp2 = sp1 == std::string::npos ? sp1 : l.find(' ', sp1 + 1);
  if (sp2 == std::string::npos || l.find(' ', sp2 + 1) != std::string::npos)
    co_return Error::New("malformed HTTP request " + l.substr(0, 64));
  req.method = l.substr(0, sp1);
  // In "GET /x HTTP/1.1" the blanks are at 3 and 6, so the target is the 2 characters from 4. Two
  // adjacent blanks give an empty target, refused next.
  req.target = l.substr(sp1 + 1, sp2 - sp1 - 1);
  if (!IsToken(req.method) || !IsRequestTarget(req.target))
    co_return Error::New("malformed HTTP request " + l.substr(0, 64));
  std::string_view version = std::string_view(l).substr(sp2 + 1);
  if (!ParseVersion(version, req.major, req.minor))
    co_return Error::New("malformed HTTP version " + Quote(version));
  if (Error err = co_await ReadFields(in, limit, total, kTooLarge, false, req)) co_return err;
  co_return req;
}

asio::awaitable<Result<Response>> ReadResponse(bufio::BufferedStream& in, size_t limit) {
  constexpr const char* kTooLarge = "response header too large";
  size_t total = 0;
  auto line = co_await ReadLine(in, limit, total, kTooLarge);
  if (!line) co_return line.error();
  std::string_view l = *line;
  auto sp = l.find(' ');
  if (!l.starts_with("HTTP/") || sp == std::string_view::npos)
    co_return Error::New("malformed HTTP response " + Quote(l));
  Response resp;
  if (!ParseVersion(l.substr(0, sp), resp.major, resp.minor))
    co_return Error::New("malformed HTTP version " + Quote(l.substr(0, sp)));
  std::string_view rest = l.substr(sp + 1);
  // Without a second blank, find gives npos and the code is all of rest, so a status line with no
  // reason phrase is accepted.
  std::string_view code = rest.substr(0, rest.find(' '));
  if (code.size() != 3 || !std::all_of(code.begin(), code.end(), IsDigit))
    co_return Error::New("malformed HTTP status code " + Quote(code));
  resp.status = (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
  // Index 4 skips the three digits and the blank: "404 Not Found" gives "Not Found", while "404"
  // and "404 " give an empty reason.
  resp.reason = rest.size() > 4 ? std::string(rest.substr(4)) : "";
  if (!IsFieldValue(resp.reason)) co_return Error::New("malformed HTTP response " + Quote(l));
  if (Error err = co_await ReadFields(in, limit, total, kTooLarge, true, resp)) co_return err;
  co_return resp;
}

// Framing comes out only as header fields: chunked, has_length and length are not consulted, so
// the caller must set matching headers.
Result<std::string> Encode(const Request& req) {
  if (!IsToken(req.method)) return Error::New("invalid method: " + Quote(req.method));
  if (!IsRequestTarget(req.target)) return Error::New("invalid request target: " + Quote(req.target));
  std::string out = req.method + " " + req.target + " " + VersionText(req.major, req.minor) + "\r\n";
  if (Error err = AppendFields(out, req)) return err;
  return out;
}

Result<std::string> Encode(const Response& resp) {
  // The range keeps the code at three digits, as ReadResponse demands. ReadResponse itself also
  // takes codes below 100, which cannot be encoded again.
  if (resp.status < 100 || resp.status > 999) return Error::New("invalid status code");
  if (!IsFieldValue(resp.reason)) return Error::New("invalid reason phrase");
  std::string out = VersionText(resp.major, resp.minor) + " " + resp.StatusText() + "\r\n";
  if (Error err = AppendFields(out, resp)) return err;
  return out;
}

}  // namespace corvane::http
