// SPDX-License-Identifier: MIT
#include "transport/tls_buffer.h"

#include <openssl/ssl.h>

namespace kavro {

int TlsBufferedBytes(void* ssl) { return ssl != nullptr ? SSL_pending(static_cast<SSL*>(ssl)) : 0; }

int TlsHandshakeWantsWrite(void* ssl) {
    // Null is tested first, so SSL_is_init_finished never gets a null pointer; no TLS and a
    // finished handshake share the answer -1.
    if (ssl == nullptr || SSL_is_init_finished(static_cast<SSL*>(ssl))) {
        return -1;
    }
    return SSL_want_write(static_cast<SSL*>(ssl)) ? 1 : 0;
}

}  // namespace kavro
