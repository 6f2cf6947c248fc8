// libFuzzer entry for the message codec: any input unpacks or fails with an
// error, and a message that unpacks packs again, with and without name
// compression, to bytes that unpack to the same message. The hijack answers
// from messages it unpacked, so a value that cannot be written back as it was
// read would be a wrong answer on the wire. Answers for a client's buffer are
// cut to it: the cut keeps the question, the first OPT and a prefix of each
// section, and fits whenever the question and the OPT do.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <vector>

#include "engine/protocol/dns/message.h"

namespace {

void Require(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "message codec: %s\n", what);
  std::abort();
}

template <typename T>
bool IsPrefix(const std::vector<T>& part, const std::vector<T>& whole) {
  return part.size() <= whole.size() && std::equal(part.begin(), part.end(), whole.begin());
}

void CheckTruncate(const corvane::dns::Message& message, size_t limit) {
  namespace dns = corvane::dns;
  std::vector<dns::RR> others;
  std::vector<dns::RR> opt;
  for (const auto& rr : message.extra) {
    if (rr.type == dns::kTypeOPT && opt.empty()) {
      opt.push_back(rr);
    } else {
      others.push_back(rr);
    }
  }
  dns::Message cut = message;
  dns::Truncate(cut, limit);
  Require(cut.question == message.question, "the cut lost the question");
  Require(IsPrefix(cut.answer, message.answer) && IsPrefix(cut.ns, message.ns),
          "the cut kept other answer or authority records than the first ones");
  Require(cut.answer.size() == message.answer.size() || cut.ns.empty(),
          "the cut kept authority records after dropping an answer");
  bool dropped = cut.answer.size() < message.answer.size() || cut.ns.size() < message.ns.size();
  Require(cut.truncated == (message.truncated || dropped), "the cut's TC flag is wrong");
  // A message that fits is left as it is; a cut one has its OPT moved last.
  if (cut.extra != message.extra) {
    std::vector<dns::RR> kept_others = cut.extra;
    if (!opt.empty()) {
      Require(!kept_others.empty() && kept_others.back() == opt[0], "the cut lost the OPT record");
      kept_others.pop_back();
    }
    Require(IsPrefix(kept_others, others), "the cut kept other additional records than the first ones");
  }

  dns::Message least = message;
  least.answer.clear();
  least.ns.clear();
  least.extra = opt;
  least.compress = true;
  size_t least_length = least.PackedLength();
  if (least_length == 0 || least_length > limit) return;
  size_t length = cut.PackedLength();
  Require(length != 0 && length <= limit, "the cut does not fit although its question and OPT do");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace dns = corvane::dns;
  auto message = dns::Unpack(std::span<const uint8_t>(data, size));
  if (!message.ok()) return 0;
  for (bool compress : {false, true}) {
    dns::Message copy = *message;
    copy.compress = compress;
    auto packed = copy.Pack();
    Require(packed.ok(), "a message that unpacked does not pack");
    Require(copy.PackedLength() == packed->size(), "the packed length differs from the packed bytes");
    // Names expanded from pointers may not fit the largest message again;
    // such a message cannot be read back whole and is not one a peer sends.
    if (packed->size() > dns::kMaxMessageSize) continue;
    auto again = dns::Unpack(*packed);
    Require(again.ok(), "the packed message does not unpack");
    Require(*again == *message, "the packed message unpacks to another one");
  }
  for (size_t limit : {dns::kMinMessageSize, size_t{1232}}) CheckTruncate(*message, limit);
  return 0;
}
