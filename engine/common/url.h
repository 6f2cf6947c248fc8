#pragma once
// The engine names these unqualified; they live in base/.

#include "base/url.h"
#include "engine/common/error.h"

namespace corvane {

using tarvo::ParseURL;
using tarvo::URL;

}  // namespace corvane
