// SPDX-License-Identifier: MIT
// Everything the library keeps per client beyond the classic record: the
// client's lock, the connection tables in use and retired, the state of each
// connection, the deliveries awaited, the provisioning locks, the renewal's
// flags and parked callback, and the handlers through which a lower layer
// reaches a higher one. Owned by the record (its `state` field) and released
// with it; nothing here needs a hand-written release.
#ifndef KAVRO_CORE_CLIENT_STATE_H
#define KAVRO_CORE_CLIENT_STATE_H

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/counters.h"
#include "core/factory_types.h"
#include "core/lifecycle.h"
#include "core/owners.h"
#include "kavro_client.h"

struct mosquitto;
struct mosquitto_message;

namespace kavro {

class Outbox;  // storage/outbox.h

// The two connections of a client.
enum class Link { Main, Provisioning };

// The life of one connection. Idle: no network loop. Connecting: the loop
// runs and the broker has not accepted the connection yet. Connected: the
// broker accepted it. Lost: it was lost and the loop reconnects. Stopping: a
// disconnect was asked for and the loop is being stopped.
//
//   Idle -> Connecting (just before the loop starts) -> Connected <-> Lost
//   Connecting -> Idle (the loop could not start)
//   Connecting, Connected, Lost -> Stopping -> Idle (or Connecting again)
enum class LinkState { Idle, Connecting, Connected, Lost, Stopping };

// A file written and flushed beside the one it replaces, and that one.
struct FileMove {
    const char* from;
    const char* to;
};

// The handlers of the layers above the transport, registered when the client
// is made and fixed from then on, so they are read without the lock.
struct Handlers {
    // Every message of the main connection (the dispatch).
    void (*mainMessage)(struct mosquitto* mosq, void* obj, const struct mosquitto_message* message) = nullptr;
    // Every message of the provisioning connection (the provisioning replies).
    void (*provisioningMessage)(struct mosquitto* mosq, void* obj, const struct mosquitto_message* message) = nullptr;
    // The provisioning connection is (again) subscribed to its replies.
    void (*provisioningSubscribed)(KAVRO_Client* client) = nullptr;
    // The agent's replies to an expiry check and to a renewal request.
    KAVRO_Error (*expiryReply)(KAVRO_Client* client, char** topics, int topicCount, const char* message,
                               const char* topic) = nullptr;
    KAVRO_Error (*renewalReply)(KAVRO_Client* client, char** topics, int topicCount, const char* message,
                                const char* topic) = nullptr;
    // The awaited message (the deprovisioning request) was delivered.
    void (*awaitedDelivered)(KAVRO_Client* client) = nullptr;
    // Puts the files in place in the given order (the credentials' renames,
    // for the replacement of the main connection); the number moved.
    int (*moveFiles)(const FileMove* moves, int count) = nullptr;
    // A default table saw a connection attempt fail before the broker
    // answered, on that connection's network thread: `mosq` is the table's
    // MQTT client object, `cause` KAVRO_Error_ServerUnavailable or
    // KAVRO_Error_TlsConnection, `why` the cause in words (for the call).
    void (*attemptFailed)(KAVRO_Client* client, struct mosquitto* mosq, KAVRO_Error cause, const char* why) = nullptr;
};

// Who hears of a main connection's first outcome (the broker's acceptance or
// the first failed attempt): the device program's OnConnect, a renewal that
// made the connection (OnCertificateRenew), or nobody when it succeeds (a
// deprovisioning's clean session replaces a connection the device program
// still has; a failure is told to OnConnect as any other).
enum class FirstReport { Device, Renewal, Silent };

struct ConnectionState {
    LinkState state = LinkState::Idle;
    // Main connection: the messages accepted (handed to the MQTT library with
    // success, or kept by it for the reconnection) whose delivery the broker
    // has not confirmed yet, on the table of `generation`. They stay in the
    // MQTT library's memory across losses, so their number is what bounds
    // that memory. Each new main table is a new generation, and a count
    // taken on one is never given back to, or dropped from, another.
    int held = 0;
    unsigned generation = 0;
    // Main connection: who hears of its first outcome.
    FirstReport firstReport = FirstReport::Device;
    // The cause of a failed attempt last told to the device program;
    // KAVRO_Error_Success since the connection's start or the last
    // connection that the broker accepted.
    KAVRO_Error failureTold = KAVRO_Error_Success;
};

// The outbox's side of the main connection (transport/outbox_feed.h): the
// outbox itself, and the records handed to the MQTT library and not yet
// confirmed, a window of at most `window`.
struct OutboxFeed {
    // Opened by the first KAVRO_Connect, released with the state. Set under
    // the client's lock; a user copies it under the lock.
    std::shared_ptr<Outbox> box;
    // Under the client's lock: one thread feeds at a time; another that
    // finds it feeding asks it to look again.
    bool feeding = false;
    bool again = false;
    // Under the client's lock: how many records are in flight (the
    // disconnection's wait and the counters read it).
    int inFlightCount = 0;
    // Under the client's lock: the next main table starts a fresh session at
    // the broker (an earlier run left records unconfirmed), and whether the
    // table of `cleanGeneration` is such a table.
    bool freshSession = false;
    bool cleanTable = false;
    unsigned cleanGeneration = 0;
    // Under `lock`: the records in flight on the main table of `generation`
    // by message id, and the last sequence handed over.
    std::mutex lock;
    struct InFlight {
        int mid;
        uint64_t sequence;
    };
    std::vector<InFlight> inFlight;
    unsigned generation = 0;
    uint64_t lastHanded = 0;
    size_t window = 0;
    // Under `lock`: the first sequence this process appended (records below
    // it were left by an earlier process) and the highest such record sent.
    uint64_t firstOwn = UINT64_MAX;
    uint64_t highestResent = 0;
};

// MqttQueueLimit when the configuration gives none.
constexpr int kDefaultQueueLimit = 10000;
// MqttDisconnectTimeout when the configuration gives none.
constexpr int kDefaultDisconnectTimeout = 10;
// The outbox's keys: OutboxSyncMs and OutboxLimit when the configuration
// gives none, and the range of OutboxLimit.
constexpr int kDefaultOutboxSyncMs = 1000;
constexpr long long kOutboxLimitLeast = 1LL << 20;
constexpr long long kOutboxLimitMost = 16LL << 30;
constexpr long long kDefaultOutboxLimit = 64LL << 20;

class ClientState {
public:
    ClientState() = default;
    ClientState(const ClientState&) = delete;
    ClientState& operator=(const ClientState&) = delete;

    // The client's lock: guards the record's mutable fields and every member
    // below unless its comment names another lock.
    std::mutex mutex;

    Handlers handlers;

    // The two connections; change a state only with SetLinkStateLocked.
    ConnectionState main;
    ConnectionState provisioning;
    // The client's one condition, with its lock: signalled when main.held
    // goes down, the main connection's state or the phase changes, a call
    // leaves (life.callsInside) or a table use ends (tablesInUse). A
    // disconnection waits on it for the broker's confirmations, an operation
    // for the phase it needs, a deletion for the calls inside, a reap for the
    // tables in use.
    std::condition_variable changed;

    // The lifecycle's phase (core/lifecycle.h).
    Lifecycle life;

    // A renewal whose new files are written (phase RenewalWaiting) puts
    // them in place and replaces the main connection once it holds nothing,
    // or once `renewalWaitLimit` has passed (the client's checking thread
    // keeps the timer). Requests are refused (KAVRO_Error_Busy) meanwhile. A
    // disconnection or deletion takes the wait over and puts the files in
    // place when it has closed the connection.
    // Taken over (by a disconnection or deletion), it may also be a renewal
    // whose files are in place and whose new connection has not told its
    // outcome yet (InPlace: only "done" is left to tell).
    struct WaitingRenewal {
        enum Kind { None, ClientCertificate, AuthorityCertificate, InPlace } kind = None;
        std::chrono::steady_clock::time_point deadline;
        SecretText key;  // the new key of a client certificate
    };
    WaitingRenewal waitingRenewal;
    std::chrono::milliseconds renewalWaitLimit{10000};

    // The client's checking thread (flows/expiry_monitor.cpp): the daily
    // expiry checks and the renewal's timer. Idle: no thread, one may start.
    // Running. Stopping: a stop is joining it. Ended: the client is being
    // deleted, none runs or starts again.
    //
    //   Idle -> Running -> Stopping -> Idle, or Ended for the deletion
    //   Idle -> Ended
    struct CheckingThread {
        enum class State { Idle, Running, Stopping, Ended };
        State state = State::Idle;
        std::thread thread;
        // When set, the thread settles a waiting renewal at this time.
        std::optional<std::chrono::steady_clock::time_point> renewalTimer;
        // Signalled on each change of the state or of the timer; the thread
        // waits on it until the next check, the timer or a stop.
        std::condition_variable wake;

        bool Runs() const { return state == State::Running; }
        void ArmRenewalTimer(std::chrono::steady_clock::time_point due) {
            renewalTimer = due;
            wake.notify_all();
        }
    };
    CheckingThread checking;

    // The expiry checks and renewal requests sent and not heard back yet, by
    // topic and payload (at most kMaxOwnRequests, the oldest forgotten): the
    // main connection's subscription covers the client's whole tree, so the
    // broker hands each request back, and that echo is no reply.
    struct OwnRequest {
        std::string topic;
        std::string payload;
    };
    static constexpr size_t kMaxOwnRequests = 4;
    std::vector<OwnRequest> ownRequests;

    // From the configuration: MqttQueueLimit, the most messages the main
    // connection holds (main.held); MqttReconnectDelayMax in seconds, 0 when
    // not set (reconnection then every second).
    int queueLimit = kDefaultQueueLimit;
    int reconnectDelayMax = 0;
    // MqttDisconnectTimeout: seconds that KAVRO_Disconnect gives a connected
    // broker to confirm what is held; 0 drops it at once.
    int disconnectTimeout = kDefaultDisconnectTimeout;
    // OutboxFolder (empty: no outbox, accepted messages live in memory only),
    // OutboxSyncMs (how long a written record may wait for its sync) and
    // OutboxLimit (the most bytes the outbox holds).
    std::string outboxFolder;
    int outboxSyncMs = kDefaultOutboxSyncMs;
    long long outboxLimit = kDefaultOutboxLimit;
    // The client id whose session a deprovisioning ended: main connections
    // under it are made with a clean session.
    std::string cleanSessionId;

    // Connection tables taken out of the record whose destruction waits until
    // no thread uses a table (see kavro::TableUse), and the number of uses
    // now (its end signals `changed`).
    std::vector<MosquittoInterface*> retiredTables;
    int tablesInUse = 0;

    // The awaited message may be delivered before the MQTT library's publish
    // has returned its id. While a sender hands one over (handovers > 0), the
    // publish handler notes the ids it cannot match yet (at most
    // kMaxEarlyDeliveries), and the sender looks its own id up.
    // A delivery is known by the MQTT client object that reported it (each
    // connection numbers its own messages) and its id.
    struct Delivery {
        const void* handle;
        int mid;
        bool operator==(const Delivery& other) const { return handle == other.handle && mid == other.mid; }
    };
    static constexpr size_t kMaxEarlyDeliveries = 32;
    int handovers = 0;
    std::vector<Delivery> earlyDeliveries;
    // The main table that accepted the awaited message (the record's
    // messageId): its ids mean nothing on another connection, and the id is
    // forgotten when this table is retired.
    MosquittoInterface* awaitedTable = nullptr;

    // KAVRO_DeleteClient has begun: no new connection and no new thread.
    bool Ending() const { return life.phase == Phase::Ending; }

    // Provisioning: the exchange lock keeps the key on disk and the pending
    // request together; the start lock serialises whole provisioning calls.
    // No device program callback runs under either (a failure is noted and
    // logged once they are released).
    std::mutex exchangeLock;
    std::mutex startLock;

    // The leveled log callback beside the record's OnLog, and the least level
    // that reaches either.
    KAVRO_OnLogLevel onLogLevel = nullptr;
    KAVRO_LogLevel logLevel = KAVRO_LogLevel_Debug;

    // What KAVRO_GetStats reports, counted where each event happens; atomics,
    // read and written under no lock.
    Counters counters;

    // With OutboxFolder: the outbox and what of it is in flight.
    OutboxFeed outbox;
};

// Moves the connection `link` to `next` when the step is one the connection
// can take (see LinkState); false, with nothing changed, otherwise. Call
// under ClientLock.
bool SetLinkStateLocked(KAVRO_Client* client, Link link, LinkState next);
// The state of `link`. Call under ClientLock.
LinkState LinkStateLocked(KAVRO_Client* client, Link link);
// The one answer to "does the connection's network loop run?": connecting,
// connected or lost (and reconnecting).
bool LoopRuns(LinkState state);
// LoopRuns for the state of `link`. Call under ClientLock.
bool LoopRunsLocked(KAVRO_Client* client, Link link);

}  // namespace kavro

#endif
