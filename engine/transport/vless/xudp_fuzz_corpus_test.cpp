// The XUDP fuzzer's corpus, replayed through its entry.
#include "engine/testing/fuzz_corpus.h"

namespace corvane::vless {
namespace {

TEST(XUDPFuzzCorpus, EveryInputEnds) { corvane::testing::ReplayCorpus(VLESS_XUDP_FUZZ_CORPUS); }

}  // namespace
}  // namespace corvane::vless
