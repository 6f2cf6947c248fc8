// The reassembly fuzzer's corpus, replayed through its entry: pieces in
// and out of order, overlapping, expiring, and whatever the fuzzer kept.
#include "engine/testing/fuzz_corpus.h"

namespace corvane::tun {
namespace {

TEST(ReassemblyFuzzCorpus, EveryWholePacketHoldsItsPiecesBytesInPlace) {
  corvane::testing::ReplayCorpus(TUN_REASSEMBLY_FUZZ_CORPUS);
}

}  // namespace
}  // namespace corvane::tun
