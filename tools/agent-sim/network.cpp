// SPDX-License-Identifier: MIT
#include "network.h"

#include <mosquitto.h>
#include <openssl/err.h>
#include <time.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>

namespace agent_sim {
namespace {

// Runs two MQTT clients over TLS on libmosquitto, one that serves the agent until told to stop and
// one that sends a single control message and waits for its answer. Both work through callbacks
// that run inside mosquitto_loop on the calling thread, and a context object passed as the
// client's user pointer carries what the callbacks share. In the daemon, a connection leads to
// subscriptions, the broker's acknowledgement marks the agent as connected, and incoming messages
// go through the dashboard, whose resulting messages are published. Agent access goes through the
// dashboard's Locked.
struct MosquittoFree {
    void operator()(mosquitto* mosq) const { mosquitto_destroy(mosq); }
};
using MosquittoPtr = std::unique_ptr<mosquitto, MosquittoFree>;

// Readable log text of a payload: certificates and requests are public, but
// long bodies are cut so that the log stays readable.
std::string Excerpt(const std::string& payload) {
    // A body of up to 200 bytes stays whole; a 500-byte one becomes its first 200 bytes plus three
    // dots, 203 in all. Line breaks turn into spaces so that one message stays one log line.
    std::string out = payload.size() > 200 ? payload.substr(0, 200) + "..." : payload;
    for (char& c : out) {
        if (c == '\n' || c == '\r') {
            c = ' ';
        }
    }
    return out;
}

// Sleeps in ten steps of 100 ms and looks at the flag before each one, so a stop request is
// noticed within about a tenth of a second. A null flag means the full second.
void PauseOneSecond(const volatile sig_atomic_t* stop) {
    for (int i = 0; i < 10 && (stop == nullptr || !*stop); ++i) {
        struct timespec tenth = {0, 100 * 1000 * 1000};
        nanosleep(&tenth, nullptr);
    }
}

// TLS, and TCP_NODELAY: every message of the agent's protocol is a few small
// MQTT packets (QoS 2 takes four), and with Nagle's algorithm each of them can
// wait for the peer's delayed acknowledgement, some 40 ms on loopback.
bool ConfigureConnection(mosquitto* mosq, const Endpoint& endpoint, std::string* error) {
    int nodelay = mosquitto_int_option(mosq, MOSQ_OPT_TCP_NODELAY, 1);
    if (nodelay != MOSQ_ERR_SUCCESS) {
        *error = std::string("cannot set TCP_NODELAY: ") + mosquitto_strerror(nodelay);
        return false;
    }
    // The certificate and key paths make the client present its own certificate to the broker.
    // This has to happen before connecting, because the TLS settings are used when the connection
    // is opened.
    int rc = mosquitto_tls_set(mosq, endpoint.caFile.c_str(), nullptr, endpoint.certFile.c_str(),
                               endpoint.keyFile.c_str(), nullptr);
    if (rc != MOSQ_ERR_SUCCESS) {
        *error = std::string("TLS set-up failed: ") + mosquitto_strerror(rc);
        return false;
    }
    return true;
}

// The broker's notices ("New client connected ...", "Client ... closed
// its connection."), for the web page's connection column. A broker that
// does not publish its log, or refuses it, leaves only the devices' own
// messages to go by.
constexpr const char* kBrokerNotices = "$SYS/broker/log/N";

// Lives on RunDaemon's stack and outlasts reconnections, which is how a first connection is told
// from a later one.
struct DaemonContext {
    Dashboard* dashboard = nullptr;
    bool announcedReady = false;
    int subscription = -1;  // the message id of the main subscription
};

// For code already inside a Locked callback. The overload taking a Dashboard enters Locked itself,
// so it belongs outside such callbacks. A failed save is logged and the daemon carries on.
void SaveState(Agent& agent) {
    std::string error;
    if (!agent.state().Save(&error)) {
        agent.Log(error);
    }
}

void SaveState(Dashboard& dashboard) {
    dashboard.Locked([](Agent& agent) { SaveState(agent); });
}

// Sends at QoS 2 and not retained. One failure does not stop the rest, and allSent can only go
// from true to false, so the caller must set it to true first.
void Publish(mosquitto* mosq, Dashboard& dashboard, const std::vector<Outgoing>& messages, bool logMessages,
             bool* allSent) {
    for (const auto& out : messages) {
        int rc = mosquitto_publish(mosq, nullptr, out.topic.c_str(), static_cast<int>(out.payload.size()),
                                   out.payload.data(), 2, false);
        *allSent = *allSent && rc == MOSQ_ERR_SUCCESS;
        // Failures are logged even when message logging is off, with the library's error text in
        // brackets at the end.
        if (logMessages || rc != MOSQ_ERR_SUCCESS) {
            dashboard.Locked([&](Agent& agent) {
                agent.Log("-> " + out.topic + " " + Excerpt(out.payload) +
                          (rc == MOSQ_ERR_SUCCESS ? std::string() : std::string(" (") + mosquitto_strerror(rc) + ")"));
            });
        }
    }
}

// Runs after every successful or refused handshake, reconnections included. The client uses a
// clean session, so the broker forgets the subscriptions when the link drops and they must be made
// again here.
void OnDaemonConnect(mosquitto* mosq, void* obj, int rc) {
    auto* context = static_cast<DaemonContext*>(obj);
    if (rc != 0) {
        context->dashboard->Locked([&](Agent& agent) {
            agent.Log(std::string("broker refused the connection: ") + mosquitto_connack_string(rc));
        });
        return;
    }
    // Replies and commands of our own come back through "/v1.0/+/#"; the
    // agent drops them by their topic.
    char topicProvision[] = "/createConnector";
    char topicDevices[] = "/v1.0/+/#";
    // The library takes an array of non-const char pointers, hence the local arrays and this
    // mutable copy of the control topic. They need to live only until the subscribe call returns.
    std::string control = kControlTopic;
    char* topics[] = {topicProvision, topicDevices, &control[0]};
    int subscribed = mosquitto_subscribe_multiple(mosq, &context->subscription, 3, topics, 2, 0, nullptr);
    if (subscribed != MOSQ_ERR_SUCCESS) {
        context->dashboard->Locked(
            [&](Agent& agent) { agent.Log(std::string("subscribe failed: ") + mosquitto_strerror(subscribed)); });
    }
    // Kept apart from the main subscription, with its own message id and QoS 0, so that a broker
    // refusing its log topic does not keep the agent from becoming ready.
    mosquitto_subscribe(mosq, nullptr, kBrokerNotices, 0);
}

void OnDaemonSubscribe(mosquitto*, void* obj, int mid, int count, const int* granted) {
    auto* context = static_cast<DaemonContext*>(obj);
    // The acknowledgement of the broker-notice subscription also arrives here; its id differs from
    // the stored one, so it is passed over.
    if (mid != context->subscription) {
        return;
    }
    context->dashboard->Locked([&](Agent& agent) {
        for (int i = 0; i < count; ++i) {
            // Granted values 0 to 2 are QoS levels; MQTT reports a refused topic as 128. A single
            // refusal among the three topics leaves the agent not connected. The return leaves
            // just the lambda, so the dashboard is still told of a change.
            if (granted[i] > 2) {
                agent.Log("the broker refused a subscription");
                return;
            }
        }
        // Connected is set here and not on connect, because until the subscriptions are granted
        // the agent would receive no requests.
        agent.state().SetConnected(true);
        SaveState(agent);
        if (!context->announcedReady) {
            context->announcedReady = true;
            agent.Log("ready");
        } else {
            agent.Log("connected again");
        }
    });
    context->dashboard->Changed();
}

void OnDaemonMessage(mosquitto* mosq, void* obj, const mosquitto_message* message) {
    auto* context = static_cast<DaemonContext*>(obj);
    if (message == nullptr || message->topic == nullptr) {
        return;
    }
    std::string topic = message->topic;
    std::string payload;
    // The payload is not null-terminated, so it is copied by its length. An empty message gives an
    // empty string.
    if (message->payload != nullptr && message->payloadlen > 0) {
        payload.assign(static_cast<const char*>(message->payload), static_cast<size_t>(message->payloadlen));
    }
    Dashboard& dashboard = *context->dashboard;
    // Broker notices go straight to the dashboard and never reach the agent's handler.
    if (topic == kBrokerNotices) {
        dashboard.BrokerLog(payload);
        return;
    }
    Agent::Result result = dashboard.Handle(topic, payload);
    // Whatever the handling left on OpenSSL's error queue would be taken
    // for a TLS failure by the next read of this connection.
    ERR_clear_error();
    // Messages with no effect end here, before any logging. That includes our own replies coming
    // back through the wildcard subscription.
    if (result.publish.empty() && !result.changed) {
        return;
    }
    const bool logMessages = dashboard.Locked([](Agent& agent) { return agent.settings().logMessages; });
    if (logMessages) {
        dashboard.Locked([&](Agent& agent) { agent.Log("<- " + topic + " " + Excerpt(payload)); });
    }
    bool sent = true;
    Publish(mosq, dashboard, result.publish, logMessages, &sent);
    if (result.changed) {
        SaveState(dashboard);
    }
}

}  // namespace

// Connects, serves and reconnects until the flag is set. Returns 1 when the client cannot be
// created or configured, and 0 after a requested stop; a broker that is down is no reason to
// return.
int RunDaemon(const Endpoint& endpoint, Dashboard& dashboard, const volatile sig_atomic_t* stop) {
    DaemonContext context;
    // The client keeps a pointer to this context. It is declared before the client so that it is
    // destroyed after it.
    context.dashboard = &dashboard;
    auto log = [&](const std::string& line) { dashboard.Locked([&](Agent& agent) { agent.Log(line); }); };
    MosquittoPtr mosq(mosquitto_new(endpoint.clientId.c_str(), true, &context));
    std::string error;
    if (mosq == nullptr) {
        log("cannot create the MQTT client");
        return 1;
    }
    if (!ConfigureConnection(mosq.get(), endpoint, &error)) {
        log(error);
        return 1;
    }
    mosquitto_connect_callback_set(mosq.get(), OnDaemonConnect);
    mosquitto_subscribe_callback_set(mosq.get(), OnDaemonSubscribe);
    mosquitto_message_callback_set(mosq.get(), OnDaemonMessage);
    SaveState(dashboard);

    // libmosquitto's own reconnection gives up after an unclean TLS close,
    // so the loop reconnects by itself, once a second, for as long as it runs.
    bool linked = false;
    bool everLinked = false;
    while (!*stop) {
        if (!linked) {
            // Reconnecting reuses the host, port and 30-second keepalive stored by the first
            // successful connect, so until one has succeeded the full call is repeated. A failed
            // attempt is not logged; an outage would otherwise add a line about every second.
            int rc = everLinked ? mosquitto_reconnect(mosq.get())
                                : mosquitto_connect(mosq.get(), endpoint.host.c_str(), endpoint.port, 30);
            if (rc != MOSQ_ERR_SUCCESS) {
                PauseOneSecond(stop);
                continue;
            }
            // Linked means that the socket is open. The broker may still refuse the session or its
            // topics, which is why the agent's connected state is left to the subscribe callback.
            linked = true;
            everLinked = true;
        }
        // Waits up to 100 ms for traffic, which also bounds how long an idle daemon takes to see
        // the stop flag.
        int rc = mosquitto_loop(mosq.get(), 100, 1);
        if (rc != MOSQ_ERR_SUCCESS) {
            log(std::string("connection lost: ") + mosquitto_strerror(rc));
            linked = false;
            dashboard.Locked([](Agent& agent) {
                agent.state().SetConnected(false);
                SaveState(agent);
            });
            dashboard.BrokerLost();
            PauseOneSecond(stop);
        }
    }
    log("stopping");
    if (linked) {
        // The disconnect packet may need further loop passes to go out. At most five passes of 50
        // ms are made, about a quarter of a second, and the error that ends the loop early is the
        // expected result of closing.
        mosquitto_disconnect(mosq.get());
        for (int i = 0; i < 5 && mosquitto_loop(mosq.get(), 50, 1) == MOSQ_ERR_SUCCESS; ++i) {
        }
    }
    dashboard.Locked([](Agent& agent) {
        agent.state().SetConnected(false);
        SaveState(agent);
    });
    return 0;
}

namespace {

// Input and outcome of one control exchange. SendControl fills in the first two fields, and the
// callbacks set the rest, which its loop polls.
struct ControlContext {
    std::string message;
    std::string replyTopic;
    std::string reply;
    bool answered = false;
    bool refused = false;
};

void OnControlConnect(mosquitto* mosq, void* obj, int rc) {
    auto* context = static_cast<ControlContext*>(obj);
    if (rc != 0) {
        context->refused = true;
        return;
    }
    // Subscribes to the reply topic before anything is sent. The message itself waits for the
    // acknowledgement, since an answer published before the subscription exists would be lost.
    mosquitto_subscribe(mosq, nullptr, context->replyTopic.c_str(), 1);
}

void OnControlSubscribe(mosquitto* mosq, void* obj, int, int, const int*) {
    auto* context = static_cast<ControlContext*>(obj);
    mosquitto_publish(mosq, nullptr, kControlTopic, static_cast<int>(context->message.size()), context->message.data(),
                      1, false);
}

void OnControlMessage(mosquitto*, void* obj, const mosquitto_message* message) {
    auto* context = static_cast<ControlContext*>(obj);
    if (message != nullptr && message->topic != nullptr && context->replyTopic == message->topic) {
        context->reply.assign(static_cast<const char*>(message->payload), static_cast<size_t>(message->payloadlen));
        context->answered = true;
    }
}

}  // namespace

// The callbacks drive the exchange in the order connect, subscribe, publish, receive, while this
// function just runs the loop and watches the flags. The reply is written only on success.
int SendControl(const Endpoint& endpoint, const std::string& message, const std::string& replyTopic, int timeoutSeconds,
                std::string* reply, std::string* error) {
    ControlContext context;
    context.message = message;
    context.replyTopic = replyTopic;
    MosquittoPtr mosq(mosquitto_new(endpoint.clientId.c_str(), true, &context));
    if (mosq == nullptr) {
        *error = "cannot create the MQTT client";
        return 2;
    }
    if (!ConfigureConnection(mosq.get(), endpoint, error)) {
        return 2;
    }
    mosquitto_connect_callback_set(mosq.get(), OnControlConnect);
    mosquitto_subscribe_callback_set(mosq.get(), OnControlSubscribe);
    mosquitto_message_callback_set(mosq.get(), OnControlMessage);
    int rc = mosquitto_connect(mosq.get(), endpoint.host.c_str(), endpoint.port, 30);
    if (rc != MOSQ_ERR_SUCCESS) {
        *error = std::string("cannot connect: ") + mosquitto_strerror(rc);
        return 2;
    }
    // A monotonic clock keeps the limit unaffected by changes to the system time. The deadline
    // covers the handshake and the subscription as well as the answer, and one 100 ms loop pass
    // may overrun it slightly.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
    while (!context.answered && !context.refused && std::chrono::steady_clock::now() < deadline) {
        rc = mosquitto_loop(mosq.get(), 100, 1);
        if (rc != MOSQ_ERR_SUCCESS) {
            *error = std::string("connection lost: ") + mosquitto_strerror(rc);
            return 2;
        }
    }
    mosquitto_disconnect(mosq.get());
    if (context.refused) {
        *error = "the broker refused the connection";
        return 2;
    }
    if (!context.answered) {
        *error = "no answer from the simulator within " + std::to_string(timeoutSeconds) + " s";
        return 2;
    }
    *reply = context.reply;
    return 0;
}

}  // namespace agent_sim
