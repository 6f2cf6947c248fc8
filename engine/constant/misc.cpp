/*
 * Holds two errors as function-local statics, each built on first use and then shared.
 */
#include "engine/constant/misc.h"

namespace corvane::constant {

const Error& ErrLoopback() {
  static const Error err = Error::New("loopback connection to TUN range");
  return err;
}

const Error& ErrTLSRequired() {
  static const Error err = Error::New("TLS required");
  return err;
}

}  // namespace corvane::constant
