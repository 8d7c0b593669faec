// SPDX-License-Identifier: MIT
#include "recording_mqtt.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <map>
#include <thread>

namespace kavro_test {

namespace {

// Stands in for libmosquitto: operations called through a MosquittoInterface table are recorded
// and answered with results the test chose. Create() fills the table and points its mosq at a new
// FakeConnection, and the functions in Ops turn their arguments into a Call that Record() stores
// there. The Fire methods play the network thread by calling the handlers the client set. One
// recursive mutex in the RecordingMqtt singleton guards the shared state, and Destroy() waits for
// handlers running on other threads before it frees a table.
std::optional<std::string> Text(const char* s) {
    if (s == nullptr) {
        return std::nullopt;
    }
    return std::string(s);
}

FakeConnection* Fake(MosquittoInterface* table) { return static_cast<FakeConnection*>(table->mosq); }

// The mutex is recursive because some operations hold it while Record() takes it again.
std::unique_lock<std::recursive_mutex> Lock() {
    return std::unique_lock<std::recursive_mutex>(RecordingMqtt::Instance().Mutex());
}

}  // namespace

const char* OpName(Op op) {
    switch (op) {
        case Op::LoopStart: return "LoopStart";
        case Op::LoopStop: return "LoopStop";
        case Op::TlsSet: return "TlsSet";
        case Op::TlsInsecureSet: return "TlsInsecureSet";
        case Op::ConnectAsync: return "ConnectAsync";
        case Op::Disconnect: return "Disconnect";
        case Op::Subscribe: return "Subscribe";
        case Op::Publish: return "Publish";
        case Op::ReconnectDelaySet: return "ReconnectDelaySet";
        case Op::LogCallbackSet: return "LogCallbackSet";
        case Op::ConnectCallbackSet: return "ConnectCallbackSet";
        case Op::DisconnectCallbackSet: return "DisconnectCallbackSet";
        case Op::MessageCallbackSet: return "MessageCallbackSet";
        case Op::SubscribeCallbackSet: return "SubscribeCallbackSet";
        case Op::PublishCallbackSet: return "PublishCallbackSet";
    }
    return "?";
}

// The fifteen recording operations.
struct Ops {
    static int LoopStart(MosquittoInterface* t) { return Fake(t)->Record(Call{Op::LoopStart}); }
    static int LoopStop(MosquittoInterface* t, int force) {
        Call c{Op::LoopStop};
        c.force = force;
        return Fake(t)->Record(c);
    }
    static int TlsSet(MosquittoInterface* t, const char* caFile, const char* caPath, const char* certFile,
                      const char* keyFile, int (*pw)(char*, int, int, void*)) {
        Call c{Op::TlsSet};
        // The optional strings keep a null argument apart from an empty one.
        c.caFile = Text(caFile);
        c.caPath = Text(caPath);
        c.certFile = Text(certFile);
        c.keyFile = Text(keyFile);
        // Notes whether a password callback was given; it is not called here.
        c.pwCallback = pw != nullptr;
        return Fake(t)->Record(c);
    }
    static int TlsInsecureSet(MosquittoInterface* t, int value) {
        Call c{Op::TlsInsecureSet};
        c.value = value;
        return Fake(t)->Record(c);
    }
    static int ConnectAsync(MosquittoInterface* t, const char* host, int port, int keepAlive) {
        Call c{Op::ConnectAsync};
        // Unlike the TLS paths, a null host is recorded the same as an empty one.
        c.host = host ? host : "";
        c.port = port;
        c.keepAlive = keepAlive;
        return Fake(t)->Record(c);
    }
    static int Disconnect(MosquittoInterface* t) { return Fake(t)->Record(Call{Op::Disconnect}); }
    static int Subscribe(MosquittoInterface* t, int* mid, const char* sub, int qos) {
        Call c{Op::Subscribe};
        c.topic = sub ? sub : "";
        c.qos = qos;
        c.midRequested = mid != nullptr;
        // Held until the call is recorded, so that message ids and recorded calls keep the same
        // order when several threads subscribe or publish on one connection.
        auto lock = Lock();
        if (mid != nullptr) {
            // The counter is shared by all connections, so two of them do not get the same id. The
            // id is handed out even when the chosen result is an error; without a mid pointer no
            // number is used up.
            c.mid = *mid = RecordingMqtt::Instance().nextMid_++;
        }
        return Fake(t)->Record(c);
    }
    static int Publish(MosquittoInterface* t, int* mid, const char* topic, int payloadLen, const void* payload, int qos,
                       int retain) {
        Call c{Op::Publish};
        c.topic = topic ? topic : "";
        c.payloadLen = payloadLen;
        // Copied by length, so zero bytes inside the payload survive. A null payload or a length
        // of zero or less leaves it empty, while payloadLen keeps the number as given.
        if (payload != nullptr && payloadLen > 0) {
            c.payload.assign(static_cast<const char*>(payload), static_cast<size_t>(payloadLen));
        }
        c.qos = qos;
        c.retain = retain;
        c.midRequested = mid != nullptr;
        auto lock = Lock();
        if (mid != nullptr) {
            c.mid = *mid = RecordingMqtt::Instance().nextMid_++;
        }
        return Fake(t)->Record(c);
    }
    static int ReconnectDelaySet(MosquittoInterface* t, unsigned int delay, unsigned int delayMax, int backoff) {
        Call c{Op::ReconnectDelaySet};
        c.reconnectDelay = delay;
        c.reconnectDelayMax = delayMax;
        c.exponentialBackoff = backoff;
        return Fake(t)->Record(c);
    }
    // Records the call, then stores the handler, in one hold of the lock, so another thread sees
    // both or neither. A hook set for this operation runs inside Record() and still finds the old
    // handler. A null handler clears the field, and a result chosen for the operation does not
    // prevent the change.
    template <typename Handler>
    static void SetHandler(MosquittoInterface* t, Op op, Handler FakeConnection::*field, Handler handler) {
        auto lock = Lock();
        Call c{op};
        c.handlerSet = handler != nullptr;
        Fake(t)->Record(c);
        Fake(t)->*field = handler;
    }
    static void LogSet(MosquittoInterface* t, MosquittoLogHandler h) {
        SetHandler(t, Op::LogCallbackSet, &FakeConnection::log_, h);
    }
    static void ConnectSet(MosquittoInterface* t, MosquittoConnectHandler h) {
        SetHandler(t, Op::ConnectCallbackSet, &FakeConnection::connect_, h);
    }
    static void DisconnectSet(MosquittoInterface* t, MosquittoDisconnectHandler h) {
        SetHandler(t, Op::DisconnectCallbackSet, &FakeConnection::disconnect_, h);
    }
    static void MessageSet(MosquittoInterface* t, MosquittoMessageHandler h) {
        SetHandler(t, Op::MessageCallbackSet, &FakeConnection::message_, h);
    }
    static void SubscribeSet(MosquittoInterface* t, MosquittoSubscribeHandler h) {
        SetHandler(t, Op::SubscribeCallbackSet, &FakeConnection::subscribe_, h);
    }
    static void PublishSet(MosquittoInterface* t, MosquittoPublishHandler h) {
        SetHandler(t, Op::PublishCallbackSet, &FakeConnection::publish_, h);
    }

    // Sets the function entries only; Create() sets mosq.
    static void Fill(MosquittoInterface* t) {
        t->mosquittoLoopStartFunction = LoopStart;
        t->mosquittoLoopStopFunction = LoopStop;
        t->mosquittoTlsSetFunction = TlsSet;
        t->mosquittoTlsInsecureSetFunction = TlsInsecureSet;
        t->mosquittoConnectAsyncFunction = ConnectAsync;
        t->mosquittoDisconnectFunction = Disconnect;
        t->mosquittoSubscribeFunction = Subscribe;
        t->mosquittoPublishFunction = Publish;
        t->mosquittoReconnectDelaySetFunction = ReconnectDelaySet;
        t->mosquittoLogCallbackSetFunction = LogSet;
        t->mosquittoConnectCallbackSetFunction = ConnectSet;
        t->mosquittoDisconnectConnectCallbackSetFunction = DisconnectSet;
        t->mosquittMessageCallbackSetFunction = MessageSet;
        t->mosquittoSubscribeCallbackSetFunction = SubscribeSet;
        t->mosquittoPublishCallbackSetFunction = PublishSet;
    }
};

// Runs the pending hook, picks the result, then stores the call. The hook therefore does not yet
// see this call in Calls(), and a result it sets already applies to it.
int FakeConnection::Record(Call call) {
    auto& recorder = RecordingMqtt::Instance();
    std::function<void()> hook;
    {
        auto lock = Lock();
        if (auto it = recorder.onNextOp_.find(call.op); it != recorder.onNextOp_.end()) {
            // Taken out before it runs, so it fires once, even if it makes the same operation
            // again.
            hook = std::move(it->second);
            recorder.onNextOp_.erase(it);
        }
    }
    if (hook) {
        // Called after the block above gives up its own lock. Callers that hold the lock
        // themselves, such as Subscribe, keep it through the hook, so a hook there must not wait
        // for a thread that needs it.
        hook();
    }
    auto lock = Lock();
    int result = 0;
    // The connection's own result wins over the recorder's, and a stored 0 counts: with 4 set on
    // the recorder and 0 on the connection, the call returns 0. Results stay in force until
    // changed, unlike hooks.
    if (auto it = results_.find(call.op); it != results_.end()) {
        result = it->second;
    } else if (auto it2 = recorder.results_.find(call.op); it2 != recorder.results_.end()) {
        result = it2->second;
    }
    call.result = result;
    calls_.push_back(std::move(call));
    return result;
}

// Returns a copy, so the caller can walk it while other threads go on recording.
std::vector<Call> FakeConnection::Calls() const {
    auto lock = Lock();
    return calls_;
}

std::vector<Call> FakeConnection::CallsOf(Op op) const {
    auto lock = Lock();
    std::vector<Call> out;
    for (const auto& c : calls_) {
        if (c.op == op) {
            out.push_back(c);
        }
    }
    return out;
}

void FakeConnection::SetResult(Op op, int result) {
    auto lock = Lock();
    results_[op] = result;
}

// This getter and those below copy the pointer under the lock and release it before returning, so
// the Fire methods do not hold it while the handler runs.
MosquittoLogHandler FakeConnection::logHandler() const {
    auto lock = Lock();
    return log_;
}
MosquittoConnectHandler FakeConnection::connectHandler() const {
    auto lock = Lock();
    return connect_;
}
MosquittoDisconnectHandler FakeConnection::disconnectHandler() const {
    auto lock = Lock();
    return disconnect_;
}
MosquittoMessageHandler FakeConnection::messageHandler() const {
    auto lock = Lock();
    return message_;
}
MosquittoSubscribeHandler FakeConnection::subscribeHandler() const {
    auto lock = Lock();
    return subscribe_;
}
MosquittoPublishHandler FakeConnection::publishHandler() const {
    auto lock = Lock();
    return publish_;
}

// A handler running on this thread for `fake`, counted while it runs.
class Firing {
public:
    // Counts twice: firing_ over all threads and onThisThread_ for this one. The difference is
    // what runs elsewhere, which Destroy() waits for. A handler that fires another on the same
    // connection raises both to 2.
    explicit Firing(FakeConnection* fake) : fake_(fake) {
        ++fake_->firing_;
        ++onThisThread_[fake_];
    }
    ~Firing() {
        // The entry goes with the last nested firing, so the map does not keep connections that
        // are no longer firing.
        if (--onThisThread_[fake_] == 0) {
            onThisThread_.erase(fake_);
        }
        // Touches the connection after the handler has returned, even if that handler destroyed
        // the table; this works because Destroy() keeps the FakeConnection.
        --fake_->firing_;
    }
    Firing(const Firing&) = delete;
    Firing& operator=(const Firing&) = delete;
    static int OnThisThread(FakeConnection* fake) {
        auto it = onThisThread_.find(fake);
        return it == onThisThread_.end() ? 0 : it->second;
    }

private:
    FakeConnection* fake_;
    static thread_local std::map<FakeConnection*, int> onThisThread_;
};

thread_local std::map<FakeConnection*, int> Firing::onThisThread_;

// Calls the handler on the caller's thread, with the pointer the client gave to Create(). False
// means no handler was set. The other Fire methods follow the same pattern.
bool FakeConnection::FireConnect(int result) {
    // Counted before the handler is looked up. The other way round, a Destroy() on another thread
    // could find nothing running and free the table between the lookup and the call.
    Firing firing(this);
    auto handler = connectHandler();
    if (handler == nullptr) {
        return false;
    }
    handler(Handle(), userData, result);
    return true;
}

bool FakeConnection::FireDisconnect(int result) {
    Firing firing(this);
    auto handler = disconnectHandler();
    if (handler == nullptr) {
        return false;
    }
    handler(Handle(), userData, result);
    return true;
}

bool FakeConnection::FireSubscribe(int mid, std::vector<int> grantedQos) {
    Firing firing(this);
    auto handler = subscribeHandler();
    if (handler == nullptr) {
        return false;
    }
    // The array belongs to this call, so a handler that needs the values later must copy them.
    handler(Handle(), userData, mid, static_cast<int>(grantedQos.size()), grantedQos.data());
    return true;
}

bool FakeConnection::FirePublish(int mid) {
    Firing firing(this);
    auto handler = publishHandler();
    if (handler == nullptr) {
        return false;
    }
    handler(Handle(), userData, mid);
    return true;
}

bool FakeConnection::FireLog(int level, const char* text) {
    Firing firing(this);
    auto handler = logHandler();
    if (handler == nullptr) {
        return false;
    }
    handler(Handle(), userData, level, text);
    return true;
}

// The message and its copies last only until the handler returns. A null topic or payload is
// passed on as null.
bool FakeConnection::FireMessage(const char* topic, const char* payload, int payloadLen) {
    Firing firing(this);
    auto handler = messageHandler();
    if (handler == nullptr) {
        return false;
    }
    // Copies in heap blocks of their exact size, so that a read past the
    // payload's terminator shows up under AddressSanitizer.
    std::unique_ptr<char[]> topicCopy;
    if (topic != nullptr) {
        size_t n = strlen(topic) + 1;
        topicCopy.reset(new char[n]);
        memcpy(topicCopy.get(), topic, n);
    }
    std::unique_ptr<char[]> payloadCopy;
    if (payload != nullptr) {
        // A negative length copies nothing, yet payloadlen below still passes it on, so a test can
        // show the handler such a value. For "abc" with length 3 the block has 4 bytes, the last
        // one the terminator.
        size_t n = payloadLen > 0 ? static_cast<size_t>(payloadLen) : 0;
        payloadCopy.reset(new char[n + 1]);
        memcpy(payloadCopy.get(), payload, n);
        payloadCopy[n] = '\0';
    }
    struct mosquitto_message message {};
    message.mid = 1;
    message.topic = topicCopy.get();
    message.payload = payloadCopy.get();
    message.payloadlen = payloadLen;
    message.qos = 2;
    message.retain = false;
    handler(Handle(), userData, &message);
    return true;
}

// Built on first use and shared by the tables and the tests.
RecordingMqtt& RecordingMqtt::Instance() {
    static RecordingMqtt instance;
    return instance;
}

MosquittoInterface* RecordingMqtt::Create(MosquittoInterface* mosqInterface, const char* id, int cleanSession,
                                          void* callBackParam) {
    auto& recorder = Instance();
    std::function<void()> hook;
    {
        auto lock = Lock();
        // The swap empties the slot, so the hook runs once and may itself create a connection.
        hook.swap(recorder.onNextCreate_);
    }
    if (hook) {
        hook();
    }
    auto lock = Lock();
    // Read after the hook, so a hook can still make this very creation fail. Cleared at once, so
    // the next one succeeds.
    if (recorder.failNextCreateErrno_ != 0) {
        errno = recorder.failNextCreateErrno_;
        recorder.failNextCreateErrno_ = 0;
        return nullptr;
    }
    auto fake = std::make_unique<FakeConnection>();
    fake->id = Text(id);
    fake->cleanSession = cleanSession;
    fake->userData = callBackParam;
    fake->tableGivenByCaller = mosqInterface != nullptr;
    MosquittoInterface* table = mosqInterface;
    if (table == nullptr) {
        // From calloc because Destroy() ends with free(). A table the caller passes in must come
        // from the malloc family for the same reason.
        table = static_cast<MosquittoInterface*>(calloc(1, sizeof(MosquittoInterface)));
        if (table == nullptr) {
            errno = ENOMEM;
            return nullptr;
        }
    }
    Ops::Fill(table);
    // The table holds a plain pointer; the recorder owns the connection through connections_.
    table->mosq = fake.get();
    fake->table = table;
    recorder.connections_.push_back(std::move(fake));
    return table;
}

void RecordingMqtt::Destroy(MosquittoInterface* mosqInterface) {
    if (mosqInterface == nullptr) {
        return;
    }
    FakeConnection* fake = nullptr;
    {
        auto lock = Lock();
        fake = Fake(mosqInterface);
    }
    // As libmosquitto's destruction joins the network thread: no handler of
    // the client's tables runs on another thread once one is gone (a handler
    // may destroy a table itself). Every table of the client counts, since a
    // test thread that plays a network thread may have destroyed its own
    // table already, which a network thread never does: the library reaps a
    // replaced table later, joining its thread.
    if (fake != nullptr) {
        // Connections belong to the same client when they were created with the same callback
        // parameter.
        void* client = fake->userData;
        auto elsewhere = [&] {
            // Taken afresh for each poll and released in between, since the handler being waited
            // for may need the lock to finish.
            auto lock = Lock();
            int count = 0;
            for (auto* list : {&Instance().connections_, &Instance().earlier_}) {
                for (const auto& c : *list) {
                    if (c->userData == client) {
                        // Leaves out this thread's own firings, or a handler that destroys its
                        // table would wait for itself. With one handler here on table A and one on
                        // another thread on table B, the sum is (1 - 1) + (1 - 0) = 1, so it
                        // waits.
                        count += c->firing_.load() - Firing::OnThisThread(c.get());
                    }
                }
            }
            return count;
        };
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (elsewhere() > 0) {
            if (std::chrono::steady_clock::now() > until) {
                // After ten seconds it reports and goes on, so that a stuck handler does not hang
                // the test run.
                fprintf(stderr,
                        "a fake connection is destroyed while a handler of its client runs on another thread\n");
                break;
            }
            std::this_thread::yield();
        }
    }
    auto lock = Lock();
    if (fake != nullptr) {
        // The record stays in its list: tests can still read its calls, and a Firing further up
        // this thread's stack still uses it.
        fake->destroyed = true;
        fake->table = nullptr;
    }
    free(mosqInterface);
}

// Message ids are not restarted, so an id from before a reset is not handed out again straight
// after it.
void RecordingMqtt::Reset() {
    auto lock = Lock();
    // A client may still hold tables of earlier connections; their records
    // stay alive (out of the listings) so that destroying them later is safe.
    for (auto& c : connections_) {
        earlier_.push_back(std::move(c));
    }
    connections_.clear();
    results_.clear();
    failNextCreateErrno_ = 0;
    onNextCreate_ = nullptr;
    onNextOp_.clear();
}

// Any connection's next call of this operation triggers the hook; setting another before then
// replaces it.
void RecordingMqtt::OnNext(Op op, std::function<void()> hook) {
    auto lock = Lock();
    onNextOp_[op] = std::move(hook);
}

void RecordingMqtt::OnNextCreate(std::function<void()> hook) {
    auto lock = Lock();
    onNextCreate_ = std::move(hook);
}

// Looked up at each call, so it also applies to connections that already exist, unless they have a
// result of their own.
void RecordingMqtt::SetResult(Op op, int result) {
    auto lock = Lock();
    results_[op] = result;
}

// Zero cancels a failure that has not happened yet.
void RecordingMqtt::FailNextCreate(int errnoValue) {
    auto lock = Lock();
    failNextCreateErrno_ = errnoValue;
}

// Oldest first, destroyed ones included. The pointers outlast Destroy() and Reset(), which keep
// the objects where they are.
std::vector<FakeConnection*> RecordingMqtt::Connections() {
    auto lock = Lock();
    std::vector<FakeConnection*> out;
    for (auto& c : connections_) {
        out.push_back(c.get());
    }
    return out;
}

// The newest connection since the last reset, which may already be destroyed.
FakeConnection* RecordingMqtt::Last() {
    auto lock = Lock();
    return connections_.empty() ? nullptr : connections_.back().get();
}

FakeConnection* RecordingMqtt::LastWithId(const std::string& id) {
    auto lock = Lock();
    // Searched from the newest, so a client that connected again under the same id yields its
    // latest connection. One created with a null id never matches.
    for (auto it = connections_.rbegin(); it != connections_.rend(); ++it) {
        if ((*it)->id && *(*it)->id == id) {
            return it->get();
        }
    }
    return nullptr;
}

int RecordingMqtt::LiveTables() {
    auto lock = Lock();
    int live = 0;
    // Counts connections from before a reset too, so a table that a client never destroyed still
    // shows up.
    for (auto& c : earlier_) {
        if (!c->destroyed) {
            ++live;
        }
    }
    for (auto& c : connections_) {
        if (!c->destroyed) {
            ++live;
        }
    }
    return live;
}

}  // namespace kavro_test
