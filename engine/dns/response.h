#pragma once
// Answers the engine makes up itself, the addresses an answer carries, the log
// text of a question, and a response code carried as an error.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/packet_buffer.h"
#include "engine/common/error.h"
#include "engine/common/netaddr.h"
#include "engine/protocol/dns/message.h"

namespace corvane::dns {

using tarvo::PacketBuffer;

// The TTL of answers made from hosts entries and fake addresses.
inline constexpr uint32_t kDefaultTTL = 600;

// A response code as an error; its text is the code's mnemonic.
class RcodeError : public ErrorNode {
 public:
  explicit RcodeError(int rcode) : rcode_(rcode) {}
  std::string Text() const override;
  int rcode() const { return rcode_; }

 private:
  int rcode_;
};
Error NewRcodeError(int rcode);
// The code of an RcodeError anywhere in err's chain.
std::optional<int> RcodeOf(const Error& err);

// A NOERROR answer to the question with one A record per IPv4 address for an
// A question, one AAAA record per IPv6 address for an AAAA question.
Message FixedResponse(uint16_t id, const Question& question, const std::vector<IPAddr>& addresses,
                      uint32_t ttl);

// The addresses of a NOERROR answer's A, AAAA and HTTPS hint data, in order.
std::vector<IPAddr> MessageToAddresses(const Message& message);

// The packed answer cut to what the asker accepts (512 bytes, or its larger
// EDNS0 size), in a buffer with `headroom` free bytes in front and behind.
Result<PacketBuffer> TruncateDNSMessage(const Message& request, const Message& response, size_t headroom);

// "name class type" of a question, for log lines.
std::string QuestionText(const Question& q);
// The text form of a question or record with the comment marks and tabs of
// the presentation form turned into single blanks.
std::string FormatQuestion(std::string_view text);

// Whether an answer belongs to a query: it repeats the query's question (in
// any letter case), or it is an error answer that leaves the question out. A
// datagram with the right ID may still answer another question: a forgery,
// or a late answer to an earlier query that drew the same ID.
bool AnswersQuestion(const Question& asked, const Message& answer);

}  // namespace corvane::dns
