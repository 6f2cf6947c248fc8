// The TCP fuzzer's corpus, replayed through its entry: handshakes, data
// both ways, closes and resets, and whatever the fuzzer kept.
#include "engine/testing/fuzz_corpus.h"

namespace corvane::tun {
namespace {

TEST(TCPFuzzCorpus, EverySegmentTheStackWritesChecks) { corvane::testing::ReplayCorpus(TUN_TCP_FUZZ_CORPUS); }

}  // namespace
}  // namespace corvane::tun
