// The VMess request fuzzer's corpus, replayed through its entry: requests of
// each command, security and header kind, and whatever the fuzzer kept.
#include "engine/testing/fuzz_corpus.h"

namespace corvane::vmess {
namespace {

TEST(VMessRequestFuzzCorpus, EveryRequestEndsInARefusalOrFlowsThatEnd) {
  corvane::testing::ReplayCorpus(VMESS_REQUEST_FUZZ_CORPUS);
}

}  // namespace
}  // namespace corvane::vmess
