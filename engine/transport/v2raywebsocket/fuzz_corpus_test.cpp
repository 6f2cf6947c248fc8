// The frame and response-head readers' corpus, replayed through the fuzz
// entry: control frames at and past 128 bytes, lengths of 2^63 and more,
// cut headers, text between binary frames, closes with and without a code,
// and response heads cut short, oversized or malformed.
#include "engine/testing/fuzz_corpus.h"

namespace corvane::v2raywebsocket {
namespace {

TEST(WebsocketReaderFuzzCorpus, EveryInputEnds) { corvane::testing::ReplayCorpus(WEBSOCKET_FUZZ_CORPUS); }

}  // namespace
}  // namespace corvane::v2raywebsocket
