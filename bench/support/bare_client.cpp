// SPDX-License-Identifier: MIT
#include "bare_client.h"

#include <mosquitto.h>

namespace bench {

// Goes through Disconnect so that a running network thread has ended before the members it uses
// are destroyed; the callbacks hold a plain pointer to this object.
BareClient::~BareClient() { Disconnect(); }

// May be called again on the same object. After a failed return mosq_ can still be allocated, and
// the Disconnect at the start of the next Connect, or the one in the destructor, releases it.
bool BareClient::Connect(const Options& options, std::chrono::milliseconds timeout, std::string* error) {
    Disconnect();
    subscriptions_ = options.subscriptions;
    subscriptionQos_ = options.subscriptionQos;
    {
        // Cleared before the new handle exists: a subscribed_ or refused_ left from an earlier
        // connection would end the wait below at once.
        std::lock_guard<std::mutex> lock(mutex_);
        connack_ = -1;
        subscribed_ = false;
        refused_ = false;
    }
    // No id: libmosquitto makes one up, as for a provisioning connection.
    mosq_ = mosquitto_new(options.clientId.empty() ? nullptr : options.clientId.c_str(), true, this);
    if (mosq_ == nullptr) {
        *error = "mosquitto_new failed";
        return false;
    }
    const char* cert = options.certFile.empty() ? nullptr : options.certFile.c_str();
    const char* key = options.keyFile.empty() ? nullptr : options.keyFile.c_str();
    // Each step runs only if the one before succeeded, so rc holds the first failure. TCP_NODELAY
    // has to be set before the connect that opens the socket.
    int rc = mosquitto_int_option(mosq_, MOSQ_OPT_TCP_NODELAY, 1);
    if (rc == MOSQ_ERR_SUCCESS) {
        rc = mosquitto_max_inflight_messages_set(mosq_, kInflightWindow);
    }
    if (rc == MOSQ_ERR_SUCCESS) {
        rc = mosquitto_tls_set(mosq_, options.caFile.c_str(), nullptr, cert, key, nullptr);
    }
    if (rc != MOSQ_ERR_SUCCESS) {
        *error = std::string("set-up: ") + mosquitto_strerror(rc);
        return false;
    }
    // Set before the network thread starts, since that thread reads the CONNACK and could
    // otherwise handle it with no callback in place.
    mosquitto_connect_callback_set(mosq_, Connected);
    mosquitto_subscribe_callback_set(mosq_, Subscribed);
    mosquitto_message_callback_set(mosq_, Received);
    rc = mosquitto_connect(mosq_, options.host.c_str(), options.port, options.keepAlive);
    if (rc != MOSQ_ERR_SUCCESS) {
        *error = std::string("connect: ") + mosquitto_strerror(rc);
        return false;
    }
    rc = mosquitto_loop_start(mosq_);
    if (rc != MOSQ_ERR_SUCCESS) {
        *error = std::string("loop start: ") + mosquitto_strerror(rc);
        return false;
    }
    looping_ = true;
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate is checked under the lock before sleeping, so an answer that came first is not
    // lost. A refusal also ends the wait, hence the second test of refused_.
    if (!changed_.wait_for(lock, timeout, [&] { return subscribed_ || refused_; }) || refused_) {
        *error = refused_ ? "refused (CONNACK " + std::to_string(connack_) + " or a subscription)"
                          : "no CONNACK or SUBACK in time";
        return false;
    }
    return true;
}

int BareClient::Publish(const std::string& topic, const void* payload, int length, int qos) {
    return mosquitto_publish(mosq_, nullptr, topic.c_str(), length, payload, qos, false);
}

void BareClient::Disconnect() {
    if (mosq_ == nullptr) {
        return;
    }
    // Must precede the loop stop: without force, mosquitto_loop_stop joins a thread that ends only
    // once a disconnect was asked for.
    mosquitto_disconnect(mosq_);
    if (looping_) {
        mosquitto_loop_stop(mosq_, false);
        looping_ = false;
    }
    mosquitto_destroy(mosq_);
    mosq_ = nullptr;
}

// Runs on the network thread, and again after each automatic reconnect. The session is clean, so
// the filters have to be sent anew each time.
void BareClient::Connected(mosquitto* mosq, void* self, int rc) {
    auto* client = static_cast<BareClient*>(self);
    bool ready = rc == 0 && client->subscriptions_.empty();
    if (rc == 0 && !ready) {
        std::vector<char*> filters;
        for (auto& filter : client->subscriptions_) {
            // The C call wants mutable char pointers; they point into subscriptions_, which
            // outlives the call.
            filters.push_back(&filter[0]);
        }
        int sent = mosquitto_subscribe_multiple(mosq, nullptr, static_cast<int>(filters.size()), filters.data(),
                                                client->subscriptionQos_, 0, nullptr);
        if (sent == MOSQ_ERR_SUCCESS) {
            // Nothing is signalled yet: Subscribed sets the outcome when the SUBACK arrives.
            return;
        }
    }
    // Reached with no filters to confirm, a refused CONNACK, or a subscribe that could not be
    // sent. In the last case refused_ is set while connack_ is 0.
    std::lock_guard<std::mutex> lock(client->mutex_);
    client->connack_ = rc;
    client->subscribed_ = ready;
    client->refused_ = !ready;
    client->changed_.notify_all();
}

void BareClient::Subscribed(mosquitto*, void* self, int, int count, const int* granted) {
    auto* client = static_cast<BareClient*>(self);
    bool accepted = true;
    for (int i = 0; i < count; ++i) {
        // A granted value above 2 is a refusal (128 in MQTT 3.1.1). One is enough: {2, 128} gives
        // false, and Connect fails.
        accepted = accepted && granted[i] <= 2;
    }
    std::lock_guard<std::mutex> lock(client->mutex_);
    client->connack_ = 0;
    client->subscribed_ = accepted;
    client->refused_ = !accepted;
    client->changed_.notify_all();
}

// Reads handler_ without the lock, which is why the handler must be set before Connect.
void BareClient::Received(mosquitto*, void* self, const mosquitto_message* message) {
    auto* client = static_cast<BareClient*>(self);
    if (client->handler_ && message != nullptr && message->topic != nullptr) {
        client->handler_(*message);
    }
}

}  // namespace bench
