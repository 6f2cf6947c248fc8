#pragma once
// The engine's public entry: Context, New, Start and Close.
#include "engine/instance/corvane.h"  // IWYU pragma: export
