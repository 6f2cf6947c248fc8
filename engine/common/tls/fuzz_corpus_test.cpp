// The ClientHello fuzzer's corpus, replayed through its entry: hellos of
// three TLS libraries and whatever the fuzzer kept.
#include "engine/testing/fuzz_corpus.h"

namespace corvane::tls {
namespace {

TEST(ClientHelloFuzzCorpus, EveryInputEndsInAResultOrAnError) {
  corvane::testing::ReplayCorpus(TLS_HELLO_FUZZ_CORPUS);
}

}  // namespace
}  // namespace corvane::tls
