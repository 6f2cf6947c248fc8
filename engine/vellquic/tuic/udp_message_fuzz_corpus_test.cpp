// The TUIC packet fuzzer's corpus, replayed through its entry: fragments in
// and out of order with and without their address, duplicates, clashing
// totals, bad versions and commands, cut addresses, wrong sizes.
#include "engine/testing/fuzz_corpus.h"

namespace corvane::vellquic::tuic {
namespace {

TEST(TUICPacketFuzzCorpus, EveryDatagramSequenceDecodesAndReassembles) {
  corvane::testing::ReplayCorpus(TUIC_UDP_FUZZ_CORPUS);
}

}  // namespace
}  // namespace corvane::vellquic::tuic
