// The VLESS request fuzzer's corpus, replayed through its entry.
#include "engine/testing/fuzz_corpus.h"

namespace corvane::vless {
namespace {

TEST(VLESSRequestFuzzCorpus, EveryInputEnds) { corvane::testing::ReplayCorpus(VLESS_REQUEST_FUZZ_CORPUS); }

}  // namespace
}  // namespace corvane::vless
