// The UDP message fuzzer's corpus, replayed through its entry: fragments in
// and out of order, duplicates, clashing totals, oversized packets, cut
// headers, wrong data lengths.
#include "engine/testing/fuzz_corpus.h"

namespace corvane::vellquic::hysteria {
namespace {

TEST(UDPMessageFuzzCorpus, EveryDatagramSequenceDecodesAndReassembles) {
  corvane::testing::ReplayCorpus(HYSTERIA_UDP_FUZZ_CORPUS);
}

}  // namespace
}  // namespace corvane::vellquic::hysteria
