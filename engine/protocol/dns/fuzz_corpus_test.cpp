// The codec fuzzer's corpus, replayed through its entry: real answers, cut
// and looping ones, and whatever the fuzzer kept.
#include "engine/testing/fuzz_corpus.h"

namespace corvane::dns {
namespace {

TEST(MessageFuzzCorpus, EveryInputRoundTrips) { corvane::testing::ReplayCorpus(DNS_MESSAGE_FUZZ_CORPUS); }

}  // namespace
}  // namespace corvane::dns
