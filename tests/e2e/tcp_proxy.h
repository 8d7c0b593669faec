// SPDX-License-Identifier: MIT
// A TCP port of the test's own on loopback, in front of a target port: the
// link between a device and its broker, which a test can cut while the broker
// stays up, or refuse for as long as it likes.
#ifndef KAVRO_E2E_TCP_PROXY_H
#define KAVRO_E2E_TCP_PROXY_H

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace kavro_e2e {

class TcpProxy {
public:
    // Picks a port that is free now; nothing listens on it until Listen(), so
    // connections to it are refused.
    explicit TcpProxy(int targetPort);
    ~TcpProxy();
    TcpProxy(const TcpProxy&) = delete;
    TcpProxy& operator=(const TcpProxy&) = delete;

    int port() const { return port_; }

    // Starts listening; false when the port cannot be taken. Until Forward,
    // each accepted connection is reset at once and counted.
    bool Listen();
    // On: each new connection is carried to the target port. Off: reset.
    void Forward(bool on = true) { forwarding_ = on; }
    // Resets every open link, on both sides, and returns once they are
    // closed; new connections are then handled as Forward says.
    void Cut();
    // Arms a cut that the proxy makes by itself once `bytes` more bytes have
    // gone from the target to the clients: a link that breaks in the middle
    // of the traffic, wherever the exchange has got to.
    void CutAfter(long bytes) { cutAfter_ = bytes; }
    // On: the open links carry nothing either way, and nothing is closed or
    // reset; what is sent waits in the sockets' buffers (a link gone silent,
    // as MQTT sees it). Off: they carry again, the waiting bytes first.
    void Stall(bool on);

    // Connections reset on arrival, and connections carried, so far.
    int resets() const { return resets_; }
    int carried() const { return carried_; }

private:
    void Serve();

    int target_;
    int port_ = 0;
    int listener_ = -1;
    int wake_[2] = {-1, -1};
    std::atomic<bool> forwarding_{false};
    std::atomic<int> resets_{0};
    std::atomic<int> carried_{0};
    std::atomic<long> cutAfter_{-1};
    std::atomic<bool> stalled_{false};
    std::mutex mutex_;  // guards the two cut counters
    std::condition_variable cutDone_;
    unsigned cutsAsked_ = 0;
    unsigned cutsDone_ = 0;
    std::thread thread_;
};

}  // namespace kavro_e2e

#endif
