// SPDX-License-Identifier: MIT
// The anchor of the transport figures: a device written straight over
// libmosquitto, as lean as such a device can be. It connects with TLS (and a
// client certificate where the listener wants one), sets TCP_NODELAY, keeps
// libmosquitto's own network thread (mosquitto_loop_start), and subscribes to
// its topics before it counts as connected, as the library does.
#ifndef KAVRO_BENCH_BARE_CLIENT_H
#define KAVRO_BENCH_BARE_CLIENT_H

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

struct mosquitto;
struct mosquitto_message;

namespace bench {

// QoS 2 messages in flight per connection, for the anchor and as libmosquitto
// gives the library by default (the library's table does not change it).
constexpr int kInflightWindow = 20;

class BareClient {
public:
    struct Options {
        std::string clientId;  // empty: one made up by libmosquitto
        std::string host = "127.0.0.1";
        int port = 0;
        std::string caFile;
        std::string certFile;  // empty: no client certificate
        std::string keyFile;
        std::vector<std::string> subscriptions;
        int subscriptionQos = 2;
        int keepAlive = 60;
    };
    // Runs on the network thread for every message.
    using Handler = std::function<void(const mosquitto_message& message)>;

    BareClient() = default;
    ~BareClient();
    BareClient(const BareClient&) = delete;
    BareClient& operator=(const BareClient&) = delete;

    // Before Connect.
    void OnMessage(Handler handler) { handler_ = std::move(handler); }
    // Connects, starts the network thread and waits until every
    // subscription is confirmed.
    bool Connect(const Options& options, std::chrono::milliseconds timeout, std::string* error);
    // A MOSQ_ERR_* code; the message is copied.
    int Publish(const std::string& topic, const void* payload, int length, int qos = 2);
    int Publish(const std::string& topic, const std::string& payload, int qos = 2) {
        return Publish(topic, payload.data(), static_cast<int>(payload.size()), qos);
    }
    void Disconnect();

private:
    static void Connected(mosquitto* mosq, void* self, int rc);
    static void Subscribed(mosquitto* mosq, void* self, int mid, int count, const int* granted);
    static void Received(mosquitto* mosq, void* self, const mosquitto_message* message);

    mosquitto* mosq_ = nullptr;
    bool looping_ = false;
    std::vector<std::string> subscriptions_;
    int subscriptionQos_ = 2;
    Handler handler_;
    std::mutex mutex_;
    std::condition_variable changed_;
    int connack_ = -1;
    bool subscribed_ = false;
    bool refused_ = false;
};

}  // namespace bench

#endif
