// SPDX-License-Identifier: MIT
// What the TLS object of a connection has already read from the socket and
// decrypted, and the connection's reader has not taken yet: data that no wait
// for the socket wakes for.
#ifndef KAVRO_TRANSPORT_TLS_BUFFER_H
#define KAVRO_TRANSPORT_TLS_BUFFER_H

namespace kavro {

// The bytes readable from `ssl` (libmosquitto's TLS object, an SSL*; null
// without TLS) without reading the socket.
int TlsBufferedBytes(void* ssl);

}  // namespace kavro

#endif
