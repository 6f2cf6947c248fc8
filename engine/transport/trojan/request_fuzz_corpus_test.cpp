// The Trojan request fuzzer's corpus, replayed through its entry: requests
// of each command, multiplexed ones, strangers for the fallback, and
// whatever the fuzzer kept.
#include "engine/testing/fuzz_corpus.h"

namespace corvane::trojan {
namespace {

TEST(TrojanRequestFuzzCorpus, EveryInputEnds) { corvane::testing::ReplayCorpus(TROJAN_REQUEST_FUZZ_CORPUS); }

}  // namespace
}  // namespace corvane::trojan
