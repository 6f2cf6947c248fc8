#pragma once
// The corpus replay of every layer, under the engine's testing namespace.

#include "base/testing/fuzz_corpus.h"

namespace corvane::testing {

using tarvo::testing::ReplayCorpus;

}  // namespace corvane::testing
