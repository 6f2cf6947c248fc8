// The UDP message fuzzer's corpus, replayed through its entry: fragments in
// and out of order, duplicates, clashing destinations, oversized packets,
// cut headers, and whatever the fuzzer kept.
#include "engine/testing/fuzz_corpus.h"

namespace corvane::vellquic::hysteria2 {
namespace {

TEST(UDPMessageFuzzCorpus, EveryDatagramSequenceDecodesAndReassembles) {
  corvane::testing::ReplayCorpus(HYSTERIA2_UDP_FUZZ_CORPUS);
}

}  // namespace
}  // namespace corvane::vellquic::hysteria2
