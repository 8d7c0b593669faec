// SPDX-License-Identifier: MIT
// The default table's network loop, on a thread of the library's own, with
// its own stop protocol: the loop start and stop operations.
//
// Why the loop is supervised here: libmosquitto 2.0.11 (over OpenSSL 3) ends
// its own network thread for good after an unclean TLS close (a killed peer
// or a cut link reads as "unexpected eof", which it takes as fatal), and after
// a refused first attempt its TLS handshake keeps retrying the dead socket
// until the keep-alive runs out. A device must be back within a second or two
// of its broker, whatever the loss, so the loop runs on a thread of the
// library's own and restarts the connection itself.
//
// Why the loop waits on the socket itself, with poll, in every phase
// (connecting, the TLS handshake, connected): libmosquitto's own pass
// (mosquitto_loop) waits with select, which refuses a descriptor past 1023,
// so a process with many connections could never connect the later ones; and
// it wakes at least once a second, and never sleeps at all with a keep-alive
// of 0 (the configuration's default). The loop polls the socket and a wake
// counter that the operations of other threads bump after they queued a
// packet, and then does libmosquitto's read, write and keep-alive steps
// without waiting. An idle connection sleeps until its keep-alive is due
// (for ever without one), a packet arrives or one is queued. Data that TLS
// holds already decrypted (SSL_pending) does not make the socket readable,
// so the loop does not wait while there is some. After a pass with traffic
// it goes on looking for a moment before it sleeps, as libmosquitto's own
// loop does, so that a stream of acknowledgements is not slowed by waking
// the thread for each.
#ifndef KAVRO_TRANSPORT_SUPERVISED_LOOP_H
#define KAVRO_TRANSPORT_SUPERVISED_LOOP_H

#include <chrono>
#include <vector>

#include "transport/mosquitto_interface.h"

namespace kavro {

// The table's loop start and stop operations, as libmosquitto's answer them:
// one loop per connection; a stop on the loop's own thread (inside a
// handler) only asks the loop to end.
int SupervisedLoopStart(MosquittoInterface* table);
int SupervisedLoopStop(MosquittoInterface* table, int force);

// How many times, so far, a loop of this process went to sleep (a wait with
// a bound above 0, or none); the looks between passes are not counted.
unsigned long NetworkLoopSleeps();

// How many waits of a loop of this process, so far, ended because its
// socket was ready (a look or a sleep): one per packet or so, while a loop
// that polled for what will not come would count them by the thousand.
unsigned long NetworkLoopSocketWakes();

// The waits before a reconnection attempt that loops of this process chose,
// oldest first: the last 64 of them.
std::vector<std::chrono::milliseconds> NetworkLoopRetryWaits();

}  // namespace kavro

#endif
