// The handshake fuzzer's corpus, replayed through its entry: hellos and
// server flights of our client, libssl and GnuTLS, and what the fuzzer kept.
#include "base/testing/fuzz_corpus.h"

namespace tarvo::tls13 {
namespace {

TEST(HandshakeFuzzCorpus, EveryInputEndsInProgressOrAnAlert) {
  tarvo::testing::ReplayCorpus(TLS13_FUZZ_CORPUS);
}

}  // namespace
}  // namespace tarvo::tls13
