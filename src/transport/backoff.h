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

}  // namespace kavro

#endif
