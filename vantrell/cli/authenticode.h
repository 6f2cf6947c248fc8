#pragma once
// The signature check of a downloaded Windows installer: its Authenticode
// PKCS#7 signature over the PE image's digest, a signer certificate that chains
// to a trusted root (the system's, or SSL_CERT_FILE's) and may sign code, and a
// signer whose common name is the expected publisher.

#include <string>
#include <string_view>

#include "base/error.h"

namespace vantrell::cli {

// The empty error when `image` (a whole PE file) is signed by `publisher`.
tarvo::Error VerifyAuthenticode(std::string_view image, const std::string& publisher);

}  // namespace vantrell::cli
