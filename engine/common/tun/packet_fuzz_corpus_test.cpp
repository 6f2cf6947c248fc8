// The packet fuzzer's corpus, replayed through its entry: packets of each
// family and transport, fragments, and whatever the fuzzer kept.
#include "engine/testing/fuzz_corpus.h"

namespace corvane::tun {
namespace {

TEST(PacketFuzzCorpus, EveryPacketParsesWithinItsBytesAndItsAnswersCheck) {
  corvane::testing::ReplayCorpus(TUN_PACKET_FUZZ_CORPUS);
}

}  // namespace
}  // namespace corvane::tun
