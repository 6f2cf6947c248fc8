#pragma once
// A hello shaped like a browser's for tests: GREASE everywhere, extensions
// shuffled, padding, application settings, every certificate compression,
// GREASE ECH, OCSP and SCT asked for.

#include "tls13/hello_spec.h"

namespace tarvo::tls13::testing {

HelloSpec BrowserLike();

}  // namespace tarvo::tls13::testing
