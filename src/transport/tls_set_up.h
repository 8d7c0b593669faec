// SPDX-License-Identifier: MIT
// libmosquitto's one-time TLS set-up, made by one connect call alone.
//
// Why: libmosquitto 2.0 sets up its process-wide TLS state (OpenSSL's
// initialisation, a UI method for key passwords, an ex-data index) lazily,
// in the first connect call that reaches its TLS step, behind a flag that
// nothing guards. First connections made at once on several threads each
// make their own, and all but one leak (and race on the flag). Nothing
// outside libmosquitto can make that set-up itself, so connect calls are
// taken one at a time until one of them has made a TLS object (which it
// cannot without the set-up); from then on they run freely.
#ifndef KAVRO_TRANSPORT_TLS_SET_UP_H
#define KAVRO_TRANSPORT_TLS_SET_UP_H

#include <mosquitto.h>

#include <atomic>
#include <mutex>

namespace kavro {

class FirstTlsSetUp {
public:
    // Runs `connect` (giving an int); until `madeTls` has once answered true
    // after one, never beside another. Allocates nothing.
    template <typename Connect, typename MadeTls>
    int Run(const Connect& connect, const MadeTls& madeTls) {
        // Acquire: a call that sees the set-up made also sees what it wrote.
        if (done_.load(std::memory_order_acquire)) {
            return connect();
        }
        std::lock_guard<std::mutex> lock(mutex_);
        int result = connect();
        if (madeTls()) {
            done_.store(true, std::memory_order_release);
        }
        return result;
    }

private:
    std::mutex mutex_;
    std::atomic<bool> done_{false};
};

// The process's FirstTlsSetUp, for libmosquitto's connect calls.
FirstTlsSetUp& TheTlsSetUp();

// A connect or reconnect call of libmosquitto on `mosq` (`connect` gives its
// result), through the process's FirstTlsSetUp.
template <typename Connect>
int ConnectCall(struct mosquitto* mosq, const Connect& connect) {
    return TheTlsSetUp().Run(connect, [mosq] { return mosquitto_ssl_get(mosq) != nullptr; });
}

}  // namespace kavro

#endif
