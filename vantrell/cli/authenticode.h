#pragma once
// The signature check of a downloaded Windows installer: its Authenticode
// PKCS#7 signature over the PE image's digest, a signer certificate that chains
// to a trusted root (the system's, or SSL_CERT_FILE's) and may sign code, and a
// signer whose common name is the expected publisher, and no certificate of
// the chain below its root revoked by the lists that the certificates name.

#include <string>
#include <string_view>

#include "base/error.h"
#include "vantrell/cli/crl_source.h"

namespace vantrell::cli {

// The empty error when `image` (a whole PE file) is signed by `publisher`.
// The revocation lists come from `crls`. A certificate that names no list
// cannot be checked and passes; one that names lists of which none can be had
// and trusted fails.
tarvo::Error VerifyAuthenticode(std::string_view image, const std::string& publisher, CrlSource& crls);

}  // namespace vantrell::cli
