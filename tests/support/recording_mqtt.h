// SPDX-License-Identifier: MIT
// A connection table that records every operation instead of talking MQTT.
//
// Clients made with NewClientInternal(..., RecordingMqtt::Create,
// RecordingMqtt::Destroy) get tables whose fifteen operations append a Call to
// their FakeConnection and return a result the test programs per operation.
// The six handler setters capture the library's handlers, so a test can play
// the network thread: connection->FireConnect(0), FireMessage(topic, payload)...
#ifndef KAVRO_TEST_RECORDING_MQTT_H
#define KAVRO_TEST_RECORDING_MQTT_H

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "transport/mosquitto_interface.h"

namespace kavro_test {

enum class Op {
    LoopStart,
    LoopStop,
    TlsSet,
    TlsInsecureSet,
    ConnectAsync,
    Disconnect,
    Subscribe,
    Publish,
    ReconnectDelaySet,
    LogCallbackSet,
    ConnectCallbackSet,
    DisconnectCallbackSet,
    MessageCallbackSet,
    SubscribeCallbackSet,
    PublishCallbackSet,
};

const char* OpName(Op op);

// One recorded operation with the arguments that apply to it.
struct Call {
    Call() = default;
    explicit Call(Op o) : op(o) {}
    Op op{};
    int result = 0;
    // Subscribe (filter) and Publish (topic).
    std::string topic;
    // Publish: exactly payloadLen bytes.
    std::string payload;
    int payloadLen = 0;
    int qos = -1;
    int retain = -1;
    bool midRequested = false;
    // Subscribe and Publish: the message id handed out (0 when none was asked).
    int mid = 0;
    // LoopStop.
    int force = -1;
    // TlsSet; nullopt stands for a null text.
    std::optional<std::string> caFile, caPath, certFile, keyFile;
    bool pwCallback = false;
    // TlsInsecureSet.
    int value = -1;
    // ConnectAsync.
    std::string host;
    int port = -1;
    int keepAlive = -1;
    // ReconnectDelaySet.
    unsigned int reconnectDelay = 0, reconnectDelayMax = 0;
    int exponentialBackoff = -1;
    // Handler setters: whether a handler (not null) was installed.
    bool handlerSet = false;
};

class FakeConnection {
public:
    // As given to the factory.
    std::optional<std::string> id;
    int cleanSession = -1;
    void* userData = nullptr;
    MosquittoInterface* table = nullptr;
    bool tableGivenByCaller = false;
    bool destroyed = false;

    // Every call so far (a copy), or those of one operation.
    std::vector<Call> Calls() const;
    std::vector<Call> CallsOf(Op op) const;
    size_t CountOf(Op op) const { return CallsOf(op).size(); }
    // The publishes so far, in order.
    std::vector<Call> Publishes() const { return CallsOf(Op::Publish); }

    // Programs the result of an operation on this connection (overrides the
    // recorder-wide setting).
    void SetResult(Op op, int result);

    // The handle the handlers receive as their MQTT client object.
    struct mosquitto* Handle() {
        return reinterpret_cast<struct mosquitto*>(this);
    }

    // Play the network thread: call the captured handler, if any, with the
    // user data given at creation. Each returns whether a handler was there.
    bool FireConnect(int result);
    bool FireDisconnect(int result);
    bool FireSubscribe(int mid, std::vector<int> grantedQos = {2});
    bool FirePublish(int mid);
    bool FireLog(int level, const char* text);
    // The payload is handed over NUL-terminated after its last byte, as
    // libmosquitto does; a null topic or payload is passed through as null.
    bool FireMessage(const char* topic, const char* payload, int payloadLen);
    bool FireMessage(const std::string& topic, const std::string& payload) {
        return FireMessage(topic.c_str(), payload.c_str(), static_cast<int>(payload.size()));
    }

    // The handlers installed so far (null when not set or cleared).
    MosquittoLogHandler logHandler() const;
    MosquittoConnectHandler connectHandler() const;
    MosquittoDisconnectHandler disconnectHandler() const;
    MosquittoMessageHandler messageHandler() const;
    MosquittoSubscribeHandler subscribeHandler() const;
    MosquittoPublishHandler publishHandler() const;

private:
    friend class RecordingMqtt;
    friend struct Ops;
    friend class Firing;
    int Record(Call call);

    // Handlers running now, on any thread: the table's destruction waits for
    // them, as libmosquitto's joins its network thread.
    std::atomic<int> firing_{0};

    std::vector<Call> calls_;
    std::map<Op, int> results_;
    MosquittoLogHandler log_ = nullptr;
    MosquittoConnectHandler connect_ = nullptr;
    MosquittoDisconnectHandler disconnect_ = nullptr;
    MosquittoMessageHandler message_ = nullptr;
    MosquittoSubscribeHandler subscribe_ = nullptr;
    MosquittoPublishHandler publish_ = nullptr;
};

// The process-wide recorder behind the factory pair. Thread-safe: the library
// may call the operations from any of its threads.
class RecordingMqtt {
public:
    static RecordingMqtt& Instance();

    // The factory pair to hand to NewClientInternal.
    static MosquittoInterface* Create(MosquittoInterface* mosqInterface, const char* id, int cleanSession,
                                      void* callBackParam);
    static void Destroy(MosquittoInterface* mosqInterface);

    // Forget every programmed result and drop the connections so far from the
    // listings (call at the start of a test).
    void Reset();

    // Programs the result of an operation on every connection.
    void SetResult(Op op, int result);
    // The next Create returns null with errno set to errnoValue.
    void FailNextCreate(int errnoValue);
    // The next Create runs `hook` first, on the library's thread and outside
    // the recorder's lock: a way to change the client in the middle of a call.
    void OnNextCreate(std::function<void()> hook);
    // The next call of `op`, on any connection, runs `hook` first, on the
    // calling thread and outside the recorder's lock.
    void OnNext(Op op, std::function<void()> hook);

    // Connections in the order of creation.
    std::vector<FakeConnection*> Connections();
    // The newest connection, or the newest whose MQTT client id is `id`.
    FakeConnection* Last();
    FakeConnection* LastWithId(const std::string& id);
    // Tables made and not yet destroyed.
    int LiveTables();

    // The recorder's lock (recursive); held while a call is recorded.
    std::recursive_mutex& Mutex() { return mutex_; }

private:
    friend class FakeConnection;
    friend struct Ops;
    std::recursive_mutex mutex_;
    std::vector<std::unique_ptr<FakeConnection>> connections_;
    std::vector<std::unique_ptr<FakeConnection>> earlier_;  // from before the last Reset
    std::map<Op, int> results_;
    int failNextCreateErrno_ = 0;
    std::function<void()> onNextCreate_;
    std::map<Op, std::function<void()>> onNextOp_;
    int nextMid_ = 1;
};

}  // namespace kavro_test

#endif
