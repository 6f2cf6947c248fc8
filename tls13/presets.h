#pragma once
// Hellos shaped on the browsers Debian ships (captured in
// testing/captures/), less what no Debian 12 library finishes: the ML-KEM
// hybrid group and its share, and ML-DSA signatures.

#include "tls13/hello_spec.h"

namespace tarvo::tls13 {

// Chromium 156: GREASE, extensions shuffled per connection, application
// settings under their new code point, brotli certificates, GREASE ECH.
HelloSpec ChromeHello();
// Firefox ESR 153: a fixed order, delegated credentials, three certificate
// compressions, a record size limit, finite-field groups, GREASE ECH.
HelloSpec FirefoxHello();

}  // namespace tarvo::tls13
