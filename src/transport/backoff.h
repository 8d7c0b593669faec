// SPDX-License-Identifier: MIT
// The wait between reconnection attempts of a connection.
#ifndef KAVRO_TRANSPORT_BACKOFF_H
#define KAVRO_TRANSPORT_BACKOFF_H

#include <chrono>

namespace kavro {

// The wait before the reconnection attempt that follows `failures` failed
// attempts in a row (0 right after a loss). With a ceiling of one second or
// less, always one second. Above it the window doubles from one second with
// each failure up to `ceilingSeconds`, and the wait is drawn from the whole
// window ("full jitter"): a fleet that lost its broker at one moment does not
// come back at one moment. `draw` is uniform in [0, 1).
std::chrono::milliseconds ReconnectWait(unsigned failures, unsigned ceilingSeconds, double draw);

// A steady wait of `wait` (every second by default), drawn from half of it to
// one and a half: on average the same, but a fleet that lost its broker at
// one moment does not come back at one moment. A thousand connections at
// once overflow a broker's listen backlog (mosquitto's is 100), and TCP then
// tries the dropped ones again only after 1, 3, 7, 15 and 31 s: measured,
// the last of 1000 clients was back after 16 to 37 s instead of a few. `draw`
// is uniform in [0, 1).
std::chrono::milliseconds SpreadWait(std::chrono::seconds wait, double draw);

}  // namespace kavro

#endif
