#pragma once
// Test helper: a fresh self-signed ECDSA certificate for "localhost" and
// 127.0.0.1, made in memory.

#include "base/testing/certs.h"

namespace tarvo::quic::testing {

using tarvo::testing::MakeTestCert;
using tarvo::testing::TestCert;

}  // namespace tarvo::quic::testing
