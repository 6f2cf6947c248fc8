// The framing fuzzer's corpus, replayed through its entry: pipelined and cut
// streams, refused lengths, and whatever the fuzzer kept.
#include "engine/testing/fuzz_corpus.h"

namespace corvane::dns::transport {
namespace {

TEST(ReadMessageFuzzCorpus, EveryStreamReadsFrameByFrame) {
  corvane::testing::ReplayCorpus(DNS_STREAM_FUZZ_CORPUS);
}

}  // namespace
}  // namespace corvane::dns::transport
