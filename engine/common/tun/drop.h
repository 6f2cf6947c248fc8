#pragma once
// The refusal the TUN layer keeps silent: no reset, no unreachable message.
// The routing core's drop action ends in this same error, so one comparison
// tells the two kinds of refusal apart.

#include "engine/common/error.h"

namespace corvane::tun {

inline const Error& ErrDrop() {
  static const Error e = Error::New("connection dropped");
  return e;
}

}  // namespace corvane::tun
