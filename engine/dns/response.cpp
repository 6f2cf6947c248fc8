/*
 * Builds, reads and packs DNS responses, and carries response codes as errors. FixedResponse turns
 * addresses into answer records, and MessageToAddresses goes the other way. TruncateDNSMessage
 * packs a response within the size the requester accepts. The remaining functions render a
 * question as text, tidy question text, and check that a reply belongs to the question asked.
 */
#include "engine/dns/response.h"

#include <optional>

#include "base/strings.h"
#include "engine/dns/ldns_record.h"
#include "engine/protocol/dns/rdata.h"

namespace corvane::dns {

std::string RcodeError::Text() const { return RcodeName(rcode_); }

Error NewRcodeError(int rcode) { return Error(std::make_shared<RcodeError>(rcode)); }

// Returns no value for an error of another kind, which keeps it distinct from code 0.
std::optional<int> RcodeOf(const Error& err) {
  if (const auto* e = err.As<RcodeError>()) return e->rcode();
  return std::nullopt;
}

Message FixedResponse(uint16_t id, const Question& question, const std::vector<IPAddr>& addresses,
                      uint32_t ttl) {
  Message query;
  query.id = id;
  query.question.push_back(question);
  Message m = StatusResponse(query, kRcodeSuccess);
  for (const auto& addr : addresses) {
    bool v4 = addr.Is4();
    // Only addresses of the family asked for are added: an AAAA question with just IPv4 addresses
    // gets a success response with no address records.
    if ((v4 && question.type == kTypeA) || (!v4 && addr.Is6() && question.type == kTypeAAAA)) {
      IPAddr plain = v4 ? addr : IPAddr::From16(addr.As16());  // no zone on the wire
      m.answer.push_back(AddressRecord(question.name, plain, ttl));
    }
  }
  return m;
}

std::vector<IPAddr> MessageToAddresses(const Message& message) {
  std::vector<IPAddr> out;
  // A failed response yields no addresses, even if it carries answer records.
  if (message.rcode != kRcodeSuccess) return out;
  for (const auto& rr : message.answer) {
    if (auto addr = RecordAddress(rr)) {
      out.push_back(*addr);
    } else if (rr.type == kTypeHTTPS) {
      auto hints = SVCBHints(rr);
      out.insert(out.end(), hints.begin(), hints.end());
    }
  }
  return out;
}

Result<PacketBuffer> TruncateDNSMessage(const Message& request, const Message& response, size_t headroom) {
  size_t limit = kMinMessageSize;
  // The advertised size can only raise the limit; a smaller one leaves it at kMinMessageSize.
  if (const RR* opt = FindOpt(request); opt != nullptr && OptUDPSize(*opt) > limit) limit = OptUDPSize(*opt);
  // Most answers fit: packed once, copied only when names must be
  // compressed first or the answer cut.
  std::optional<Message> copy;
  if (!response.compress) {
    copy = response;
    copy->compress = true;
  }
  const Message* out = copy ? &*copy : &response;
  std::vector<uint8_t> packed;
  packed.reserve(512);
  if (Error err = out->PackTo(packed)) return err;
  if (packed.size() > limit) {
    // An already compressed response was packed without a copy. It is const and Truncate changes
    // its message, so the copy is made now.
    if (!copy) {
      copy = response;
      out = &*copy;
    }
    Truncate(*copy, limit);
    packed.clear();
    if (Error err = copy->PackTo(packed)) return err;
  }
  // Room for the headroom, the message and one more byte: 100 packed bytes with a headroom of 20
  // ask for 121.
  PacketBuffer buf = PacketBuffer::New(packed.size() + headroom + 1, headroom);
  buf.Append(packed);
  return buf;
}

std::string QuestionText(const Question& q) {
  std::string cls = q.qclass == kClassINET ? "IN" : "CLASS" + std::to_string(q.qclass);
  std::string type = RRTypeName(q.type);
  // Types without a mnemonic fall back to the numeric form, so type 65280 in class 3 reads "CLASS3
  // TYPE65280" after the name.
  if (type.empty()) type = "TYPE" + std::to_string(q.type);
  return q.name + " " + cls + " " + type;
}

std::string FormatQuestion(std::string_view text) {
  std::string s(text);
  size_t lead = s.find_first_not_of(';');
  // Text made only of semicolons is erased whole and ends as an empty result.
  s.erase(0, lead == std::string::npos ? s.size() : lead);
  for (char& c : s) {
    if (c == '\t' || c == '\n') c = ' ';
  }
  auto replace_all = [&s](std::string_view from, std::string_view to) {
    // The search resumes after the inserted text, so one pass turns four spaces into two; the
    // collapse below therefore repeats until no pair is left.
    for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
      s.replace(at, from.size(), to);
    }
  };
  // The longer pattern goes first: replacing "; " first would turn "a;; b" into "a; b" and step
  // past the semicolon left over.
  replace_all(";; ", " ");
  replace_all("; ", " ");
  while (s.find("  ") != std::string::npos) replace_all("  ", " ");
  size_t b = s.find_first_not_of(' ');
  if (b == std::string::npos) return {};
  size_t e = s.find_last_not_of(' ');
  return s.substr(b, e - b + 1);
}

bool AnswersQuestion(const Question& asked, const Message& answer) {
  // A reply without a question section is accepted only when it reports an error.
  if (answer.question.empty()) return answer.rcode != kRcodeSuccess;
  const Question& q = answer.question[0];
  // DNS names ignore case, hence EqualFold and not a plain comparison.
  return q.type == asked.type && q.qclass == asked.qclass && tarvo::EqualFold(q.name, asked.name);
}

}  // namespace corvane::dns
