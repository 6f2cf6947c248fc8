#pragma once
// The engine names these unqualified; they live in base/.

#include "base/base64.h"

namespace corvane {

using tarvo::Base64Decode;
using tarvo::Base64Encode;

}  // namespace corvane
