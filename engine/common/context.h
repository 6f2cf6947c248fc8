#pragma once
// The engine names these unqualified; they live in base/.

#include "base/context.h"
#include "engine/common/error.h"

namespace corvane {

using tarvo::CancelFunc;
using tarvo::Context;
using tarvo::ContextKey;
using tarvo::ContextPtr;
using tarvo::ErrCanceled;
using tarvo::ErrDeadlineExceeded;
using tarvo::WithCancel;
using tarvo::WithDeadline;
using tarvo::WithoutCancel;
using tarvo::WithTimeout;
using tarvo::WithValue;

}  // namespace corvane
