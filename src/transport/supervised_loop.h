// SPDX-License-Identifier: MIT
// The default table's network loop, on a thread of the library's own, with
// its own stop protocol: the loop start and stop operations.
//
// Why the loop is supervised here: libmosquitto 2.0.11 (over OpenSSL 3) ends
// its own network thread for good after an unclean TLS close (a killed peer
// or a cut link reads as "unexpected eof", which it takes as fatal), and after
// a refused first attempt its TLS handshake keeps retrying the dead socket
// until the keep-alive runs out. A device must be back within a second or two
// of its broker, whatever the loss, so the loop operations run mosquitto_loop
// on a thread of the library's own and restart the connection themselves.
//
// Why the loop waits on the socket itself: mosquitto_loop shortens its wait
// to the next keep-alive message, and with a keep-alive of 0 (no keep-alive,
// the configuration's default) that moment is always past, so it never waits
// at all and an idle connection would take a whole core. The loop polls the
// socket, and a wake counter that the operations of other threads bump after
// they queued a packet, and then lets mosquitto_loop do one pass without
// waiting. Data that TLS holds already decrypted (SSL_pending) does not make
// the socket readable, so the loop does not wait while there is some. After
// a pass with traffic it goes on looking for a moment before it sleeps, as
// libmosquitto's own loop does, so that a stream of acknowledgements is not
// slowed by waking the thread for each.
#ifndef KAVRO_TRANSPORT_SUPERVISED_LOOP_H
#define KAVRO_TRANSPORT_SUPERVISED_LOOP_H

#include "transport/mosquitto_interface.h"

namespace kavro {

// The table's loop start and stop operations, as libmosquitto's answer them:
// one loop per connection; a stop on the loop's own thread (inside a
// handler) only asks the loop to end.
int SupervisedLoopStart(MosquittoInterface* table);
int SupervisedLoopStop(MosquittoInterface* table, int force);

}  // namespace kavro

#endif
