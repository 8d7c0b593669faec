// SPDX-License-Identifier: MIT
#include "transport/tls_buffer.h"

#include <openssl/ssl.h>

namespace kavro {

// Asks OpenSSL how many decrypted bytes wait unread; null gives 0.
int TlsBufferedBytes(void* ssl) { return ssl != nullptr ? SSL_pending(static_cast<SSL*>(ssl)) : 0; }

}  // namespace kavro
