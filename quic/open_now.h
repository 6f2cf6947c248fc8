#pragma once
// Opening a stream from the connection's own strand, for a caller that must
// not wait but still has to learn at once that the peer allows no more
// streams. Apart from session.h, which most of the tree includes.

#include "quic/session.h"

namespace tarvo::quic {

// On conn.executor() only. Fails with StreamLimitError as OpenStream does.
Result<QuicStream> OpenStreamNow(QuicConnection& conn, bool bidi);

}  // namespace tarvo::quic
