#pragma once
// The test support of the layers below, named as the engine's own, and the
// time literals every engine test uses.

#include <chrono>

#include "base/testing/certs.h"
#include "base/testing/process.h"
#include "base/testing/sockets.h"
#include "base/testing/temp_dir.h"
#include "base/testing/text.h"

namespace corvane::testing {

using namespace tarvo::testing;
using namespace std::chrono_literals;

}  // namespace corvane::testing
