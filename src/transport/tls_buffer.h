// SPDX-License-Identifier: MIT
// What the TLS object of a connection has already read from the socket and
// decrypted, and the connection's reader has not taken yet: data that no wait
// for the socket wakes for; and what its handshake waits for.
#ifndef KAVRO_TRANSPORT_TLS_BUFFER_H
#define KAVRO_TRANSPORT_TLS_BUFFER_H

namespace kavro {

// The bytes readable from `ssl` (libmosquitto's TLS object, an SSL*; null
// without TLS) without reading the socket.
int TlsBufferedBytes(void* ssl);

// While the TLS handshake of `ssl` is under way (not null, not finished):
// 1 when its last step waits to write, 0 when it waits to read; -1 when no
// handshake is under way. libmosquitto's own flag for a handshake that waits
// to write stays set until its next write of data, after the handshake: a
// loop that polled for writing on it would spin through every handshake.
int TlsHandshakeWantsWrite(void* ssl);

}  // namespace kavro

#endif
