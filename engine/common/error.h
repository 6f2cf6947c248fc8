#pragma once
// The engine names these unqualified; they live in base/.

#include "base/error.h"
#include "base/sys_error.h"

namespace corvane {

using tarvo::Error;
using tarvo::Errorf;
using tarvo::ErrorNode;
using tarvo::Join;
using tarvo::JoinLines;
using tarvo::Result;
using tarvo::SysError;
using tarvo::SysErrorCode;
using tarvo::SysErrorNode;
using tarvo::Wrap;
using tarvo::Wrapf;

}  // namespace corvane
