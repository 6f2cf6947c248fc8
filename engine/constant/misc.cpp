#include "engine/constant/misc.h"

namespace corvane::constant {

const Error& ErrTLSRequired() {
  static const Error err = Error::New("TLS required");
  return err;
}

}  // namespace corvane::constant
