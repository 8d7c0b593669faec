// SPDX-License-Identifier: MIT
// The handlers that turn the MQTT library's events into OnConnect,
// OnDisconnect, OnProvision and OnLog, and the steps that make and end a
// connection.
#include "transport/connection.h"

#include <errno.h>

#include <new>
#include <string>
#include <thread>

#include "core/client_record.h"
#include "core/file_check.h"
#include "core/lifecycle_operations.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/string_utils.h"
#include "transport/delivery.h"
#include "transport/mqtt_results.h"
#include "transport/outbox_feed.h"
#include "transport/table_lifetime.h"

namespace {

using kavro::Link;
using kavro::LinkState;

void MainConnectCallback(struct mosquitto* mosq, void* obj, int result);
void ProvisioningConnectCallback(struct mosquitto* mosq, void* obj, int result);
kavro::UniqueText MainFilter(KAVRO_Client* client);
kavro::UniqueText ProvisioningFilter(KAVRO_Client* client);

// What makes the two connections differ.
struct Profile {
    Link link;
    MosquittoInterface* KAVRO_ClientTag::*table;
    // The callback that hears of the connection's failures (and, for the
    // main connection, of its success).
    OnProvisionCallback KAVRO_ClientTag::*report;
    void (*kavro::Handlers::*messages)(struct mosquitto*, void*, const struct mosquitto_message*);
    MosquittoConnectHandler connectHandler;
    // The subscription made on every (re)connection; null when out of memory.
    kavro::UniqueText (*filter)(KAVRO_Client* client);
    // The MQTT client id: the client id (main) or a fixed one.
    const char* fixedId;
    int KAVRO_ClientTag::*port;
    // Main: TLS with the client certificate, the log, disconnect, subscribe
    // and publish handlers, and a log line for each attempt. Provisioning:
    // the broker's side of TLS only (the device has no certificate yet).
    bool mainConnection;
};

const Profile kMain = {Link::Main,
                       &KAVRO_ClientTag::mosq,
                       &KAVRO_ClientTag::OnConnect,
                       &kavro::Handlers::mainMessage,
                       MainConnectCallback,
                       MainFilter,
                       nullptr,
                       &KAVRO_ClientTag::mqttPort,
                       true};
const Profile kProvisioning = {Link::Provisioning,
                               &KAVRO_ClientTag::mosqProvision,
                               &KAVRO_ClientTag::OnProvision,
                               &kavro::Handlers::provisioningMessage,
                               ProvisioningConnectCallback,
                               ProvisioningFilter,
                               "myid",
                               &KAVRO_ClientTag::mqttProvisionPort,
                               false};

const Profile& ProfileOf(Link link) { return link == Link::Main ? kMain : kProvisioning; }

kavro::ConnectionState& LinkOf(KAVRO_Client* client, const Profile& profile) {
    return profile.link == Link::Main ? client->state->main : client->state->provisioning;
}

// Whether `mosq` is the MQTT client object of the main table in place: the
// events of a table that a replacement or a disconnection has ended are no
// news for the device program. Call under ClientLock.
bool IsCurrentMainLocked(KAVRO_Client* client, struct mosquitto* mosq) {
    return client->mosq != nullptr && client->mosq->mosq == static_cast<void*>(mosq);
}

// An outcome of the main connection: its first goes where the connection's
// maker said (see kavro::FirstReport), every later one to OnConnect.
void ReportMain(KAVRO_Client* client, KAVRO_Error err) {
    kavro::FirstReport to = kavro::FirstReport::Device;
    {
        kavro::ClientLock lock(client);
        to = client->state->main.firstReport;
        client->state->main.firstReport = kavro::FirstReport::Device;
    }
    if (to == kavro::FirstReport::Renewal) {
        kavro::TellRenewal(client, err);
    } else if (to != kavro::FirstReport::Silent || err != KAVRO_Error_Success) {
        kavro::ReportTo(client, &KAVRO_ClientTag::OnConnect, err);
    }
}

void ReportOutcome(KAVRO_Client* client, const Profile& profile, KAVRO_Error err) {
    if (profile.mainConnection) {
        ReportMain(client, err);
    } else {
        kavro::ReportTo(client, profile.report, err);
    }
}

// One failed attempt: logged each time, told when its cause differs from the
// one told last. Once the certificate has come, the provisioning connection
// has nothing left to tell the device program about.
void ReportFailedAttempt(KAVRO_Client* client, const Profile& profile, KAVRO_Error cause, const char* why) {
    bool tell = false;
    {
        kavro::ClientLock lock(client);
        KAVRO_Error& told = LinkOf(client, profile).failureTold;
        tell = told != cause && (profile.mainConnection || client->provisionCert != nullptr);
        told = cause;
    }
    if (profile.mainConnection) {
        kavro::CountFailedAttempt(client->state->counters, cause);
    }
    kavro::LogFormatted(client, KAVRO_LogLevel_Error, "%s: attempt failed: %s",
                        profile.mainConnection ? "Connect" : "ProvisionClient", why);
    if (tell) {
        ReportOutcome(client, profile, cause);
    }
}

kavro::UniqueText MainFilter(KAVRO_Client* client) {
    return kavro::Locked(client, [&] { return kavro::Format("/%s/%s/#", KAVRO_API_VERSION, client->clientId); });
}

kavro::UniqueText ProvisioningFilter(KAVRO_Client*) { return kavro::Format("/certBack/#"); }

// Runs on every (re)connection: without the subscription no reply could
// arrive. The main connection's success is reported once the broker confirms
// the subscription (SubscribeCallback); a subscription refused at once would
// otherwise never be reported.
void ConnectCallback(const Profile& profile, struct mosquitto* mosq, void* obj, int result) {
    if (mosq == nullptr || obj == nullptr) {
        return;
    }
    auto* client = static_cast<KAVRO_Client*>(obj);
    if (profile.mainConnection && !kavro::Locked(client, [&] { return IsCurrentMainLocked(client, mosq); })) {
        return;  // a table that has been replaced
    }
    if (result != 0) {
        kavro::UniqueText why =
            kavro::Format("the broker refused the connection (%d: %s)", result, mosquitto_connack_string(result));
        ReportFailedAttempt(client, profile, kavro::RefusalToError(result),
                            why ? why.get() : "the broker refused the connection");
        return;
    }
    {
        kavro::ClientLock lock(client);
        // A connection stopped meanwhile is not brought back by its late handler.
        if (!kavro::SetLinkStateLocked(client, profile.link, LinkState::Connected)) {
            return;
        }
        // Accepted: the next failure is news again.
        LinkOf(client, profile).failureTold = KAVRO_Error_Success;
    }
    kavro::UniqueText filter = profile.filter(client);
    if (!filter) {
        ReportOutcome(client, profile, KAVRO_Error_NoMemory);
        LogMessage(client, KAVRO_LogLevel_Error, "ConnectCallback: No Memory");
        return;
    }
    int subscribed = MOSQ_ERR_NO_CONN;
    {
        kavro::TableUse table(client, profile.table);
        if (table.get() == nullptr && !profile.mainConnection) {
            return;  // the connection has been ended meanwhile
        }
        if (table.get() != nullptr) {
            subscribed = table.get()->mosquittoSubscribeFunction(table.get(), nullptr, filter.get(), 2);
        }
    }
    // The outbox's waiting records go out from here on, oldest first (after
    // the subscription, so that their replies find it).
    if (profile.mainConnection) {
        kavro::FeedOutbox(client);
    }
    if (subscribed != MOSQ_ERR_SUCCESS) {
        ReportOutcome(client, profile, kavro::SubscribeResultToError(subscribed));
        return;
    }
    // A request published before a connection loss may never have reached
    // the agent, so the provisioning exchange sends it again.
    if (!profile.mainConnection && client->state->handlers.provisioningSubscribed != nullptr) {
        client->state->handlers.provisioningSubscribed(client);
    }
}

void MainConnectCallback(struct mosquitto* mosq, void* obj, int result) { ConnectCallback(kMain, mosq, obj, result); }
void ProvisioningConnectCallback(struct mosquitto* mosq, void* obj, int result) {
    ConnectCallback(kProvisioning, mosq, obj, result);
}

void SubscribeCallback(struct mosquitto* mosq, void* obj, int, int qos_count, const int* grantedQos) {
    if (obj == nullptr) {
        return;
    }
    auto* client = static_cast<KAVRO_Client*>(obj);
    if (!kavro::Locked(client, [&] {
            return IsCurrentMainLocked(client, mosq) &&
                   kavro::LinkStateLocked(client, Link::Main) == LinkState::Connected;
        })) {
        return;  // a table that has been replaced or stopped
    }
    // A broker that refuses the filter grants 128 for it: without the
    // subscription no reply would ever arrive, so that is no success.
    KAVRO_Error err = KAVRO_Error_Success;
    for (int i = 0; grantedQos != nullptr && i < qos_count; ++i) {
        if (grantedQos[i] >= 128) {
            err = KAVRO_Error_ConnectionFailed;
        }
    }
    ReportMain(client, err);
}

// Only a loss of the main table in place is the device program's news. A
// disconnection that was asked for (KAVRO_Disconnect, a replacement, the
// deletion) is told by the call that asked for it, if at all.
void DisconnectCallback(struct mosquitto* mosq, void* obj, int result) {
    if (obj == nullptr || result == 0) {
        return;
    }
    auto* client = static_cast<KAVRO_Client*>(obj);
    {
        kavro::ClientLock lock(client);
        if (!IsCurrentMainLocked(client, mosq) || !kavro::SetLinkStateLocked(client, Link::Main, LinkState::Lost)) {
            return;
        }
    }
    kavro::OutboxTableLost(client);
    kavro::ReportTo(client, &KAVRO_ClientTag::OnDisconnect, KAVRO_Error_UnexpectedDisconnect);
}

// A line of the MQTT library keeps its level; its trace (debug, the
// subscription lines, whatever a later version adds) is debug.
KAVRO_LogLevel LevelOf(int mosquittoLevel) {
    if (mosquittoLevel & MOSQ_LOG_ERR) {
        return KAVRO_LogLevel_Error;
    }
    if (mosquittoLevel & MOSQ_LOG_WARNING) {
        return KAVRO_LogLevel_Warning;
    }
    if (mosquittoLevel & (MOSQ_LOG_NOTICE | MOSQ_LOG_INFO)) {
        return KAVRO_LogLevel_Info;
    }
    return KAVRO_LogLevel_Debug;
}

void LogCallback(struct mosquitto*, void* obj, int level, const char* str) {
    if (obj == nullptr || str == nullptr) {
        return;
    }
    LogMessage(static_cast<KAVRO_Client*>(obj), LevelOf(level), str);
}

// Reconnection every second, or, with MqttReconnectDelayMax above 1, backing
// off from one second up to that ceiling (the table draws each wait at random
// below the current ceiling, so that a fleet does not come back in step).
void SetReconnectDelay(KAVRO_Client* client, MosquittoInterface* table) {
    const int ceiling = client->state->reconnectDelayMax;
    if (ceiling > 1) {
        (void)table->mosquittoReconnectDelaySetFunction(table, 1, static_cast<unsigned int>(ceiling), 1);
    } else {
        (void)table->mosquittoReconnectDelaySetFunction(table, 1, 1, 0);
    }
}

void InstallHandlers(KAVRO_Client* client, const Profile& profile, MosquittoInterface* table) {
    SetReconnectDelay(client, table);
    if (profile.mainConnection) {
        table->mosquittoLogCallbackSetFunction(table, LogCallback);
    }
    table->mosquittoConnectCallbackSetFunction(table, profile.connectHandler);
    if (profile.mainConnection) {
        table->mosquittoDisconnectConnectCallbackSetFunction(table, DisconnectCallback);
    }
    table->mosquittMessageCallbackSetFunction(table, client->state->handlers.*profile.messages);
    if (!profile.mainConnection) {
        return;
    }
    table->mosquittoSubscribeCallbackSetFunction(table, SubscribeCallback);
    // The broker's confirmations: they free the room of held messages and
    // complete a deprovisioning.
    table->mosquittoPublishCallbackSetFunction(table, PublishCallback);
}

// TLS from the configured files: the authority certificate always, the
// client's certificate and key on the main connection.
KAVRO_Error SetUpTls(KAVRO_Client* client, const Profile& profile, MosquittoInterface* table) {
    kavro::UniqueText certPath, keyPath;
    if (profile.mainConnection) {
        certPath = kavro::CertificateFolderPath(client, KAVRO_CERT_FILE_NAME);
        keyPath = kavro::CertificateFolderPath(client, KAVRO_KEY_FILE_NAME);
        if (!certPath || !keyPath) {
            return KAVRO_Error_NoMemory;
        }
    }
    // The set-up opens the files itself, and would wait on a FIFO for ever.
    if (kavro::RefuseUnusableTlsFiles(client, client->caFile, certPath.get(), keyPath.get())) {
        return KAVRO_Error_TlsSetFailed;
    }
    if (table->mosquittoTlsSetFunction(table, client->caFile, nullptr, certPath.get(), keyPath.get(), nullptr) != 0) {
        kavro::LogUnreadableTlsFiles(client, client->caFile, certPath.get(), keyPath.get());
        return KAVRO_Error_TlsSetFailed;
    }
    return KAVRO_Error_Success;
}

// Installs the handlers, sets up TLS, connects (*attempted from here on) and
// starts the network loop.
KAVRO_Error StartConnection(KAVRO_Client* client, const Profile& profile, MosquittoInterface* table, bool* attempted) {
    InstallHandlers(client, profile, table);
    KAVRO_Error err = SetUpTls(client, profile, table);
    if (err != KAVRO_Error_Success) {
        return err;
    }
    const int port = client->*profile.port;
    const int keepAlive = client->mqttKeepAlive;
    if (profile.mainConnection) {
        kavro::LogFormatted(client, KAVRO_LogLevel_Info, "Connecting: host - %s, port - %d, keep_alive - %d",
                            client->mqttHost, port, keepAlive);
    }
    *attempted = true;
    err = kavro::ConnectResultToError(table->mosquittoConnectAsyncFunction(table, client->mqttHost, port, keepAlive));
    if (err != KAVRO_Error_Success) {
        return err;
    }
    // Connecting before the loop starts: the broker's answer may come on the
    // new network thread before the start has returned, and must find the
    // connection in a state that can take it.
    kavro::Locked(client, [&] { return kavro::SetLinkStateLocked(client, profile.link, LinkState::Connecting); });
    err = kavro::LoopStartResultToError(table->mosquittoLoopStartFunction(table));
    if (err != KAVRO_Error_Success) {
        kavro::Locked(client, [&] { return kavro::SetLinkStateLocked(client, profile.link, LinkState::Idle); });
    }
    return err;
}

}  // namespace

namespace kavro {

KAVRO_Error ReplaceMainConnection(KAVRO_Client* client, const FileMove* moves, int count, FirstReport report,
                                  int* moved) {
    *moved = 0;
    KAVRO_Error err = CloseConnection(client, Link::Main);
    if (err != KAVRO_Error_Success) {
        return err;
    }
    if (count > 0 && client->state->handlers.moveFiles != nullptr) {
        *moved = client->state->handlers.moveFiles(moves, count);
    }
    // Nothing or only the key took its place: what remains is completed at
    // the next start.
    KAVRO_Error stepped = *moved == count ? KAVRO_Error_Success : KAVRO_Error_WritingToCertificateFile;
    bool attempted = false;
    // After a failed step the device program gets its connection back, and
    // hears of it as of any other.
    err = OpenConnection(client, Link::Main, nullptr, &attempted,
                         stepped == KAVRO_Error_Success ? report : FirstReport::Device);
    return stepped != KAVRO_Error_Success ? stepped : err;
}

KAVRO_Error EndSession(KAVRO_Client* client) {
    // Only a broker that is there now takes the clean connection: the
    // completion of a deprovisioning comes with the broker's confirmation.
    // Messages that the old connection still holds would go with it: then the
    // session stays rather than an accepted message being dropped.
    std::string id;
    int held = 0;
    bool otherChange = false;
    {
        ClientLock lock(client);
        ClientState& state = *client->state;
        held = state.main.held;
        otherChange = state.life.phase != Phase::Open;
        if (!otherChange && LinkStateLocked(client, Link::Main) == LinkState::Connected &&
            client->clientId != nullptr && held == 0) {
            try {
                id = client->clientId;
                state.cleanSessionId = id;
                BeginSessionEndLocked(client);
            } catch (const std::bad_alloc&) {
                id.clear();
            }
        }
    }
    if (id.empty()) {
        LogFormatted(client, KAVRO_LogLevel_Warning, "Deprovisioning: the broker's session is kept (%s)",
                     held > 0 ? "messages are still held"
                              : (otherChange ? "another change of the connection is under way" : "not connected"));
        return KAVRO_Error_NoConnectionToServer;
    }
    int moved = 0;
    KAVRO_Error err = ReplaceMainConnection(client, nullptr, 0, FirstReport::Silent, &moved);
    EndPhase(client, Phase::ReplacingForSessionEnd);
    if (err == KAVRO_Error_Success) {
        LogFormatted(client, KAVRO_LogLevel_Info, "Deprovisioning: the main connection goes on with a clean session");
    } else {
        LogFormatted(client, KAVRO_LogLevel_Warning,
                     "Deprovisioning: no clean connection, the broker's session is kept: error - %d", err);
    }
    return err;
}

KAVRO_Error OpenConnection(KAVRO_Client* client, Link link, MosquittoInterface* mosquitto, bool* attempted,
                           FirstReport report) {
    const Profile& profile = ProfileOf(link);
    *attempted = false;
    UniqueText id = profile.fixedId != nullptr ? Format("%s", profile.fixedId)
                                               : Locked(client, [&] { return Format("%s", client->clientId); });
    if (!id) {
        return KAVRO_Error_NoMemory;
    }
    // The main connection keeps its session across losses: with a clean
    // session the broker forgets a QoS 2 message that it has acknowledged
    // (PUBREC) and not yet released when the link drops, and the release sent
    // again after the reconnection completes a message that no longer exists.
    // Its session also keeps, while the device is away, what the agent sends
    // it. The session ends with the deprovisioning. The provisioning
    // connection, under a fixed id shared by every device, stays clean.
    //
    // After a run that ended with records of the outbox unconfirmed (a
    // crash), the first main connection starts a fresh session instead: the
    // broker still holds that run's QoS 2 messages acknowledged and never
    // released, which nobody can release any more, and once they fill its
    // window for the client it acknowledges every further QoS 2 message and
    // drops it. (Their records are still in the outbox and go out again.)
    bool fresh = false;
    const int cleanSession =
        profile.mainConnection && Locked(client,
                                         [&] {
                                             fresh = client->state->outbox.freshSession;
                                             return client->state->cleanSessionId != id.get() && !fresh;
                                         })
            ? 0
            : 1;
    errno = 0;
    MosquittoInterface* table = client->createMosquittoClientFunction(mosquitto, id.get(), cleanSession, client);
    int reason = errno;
    bool ending = false;
    int dropped = 0;
    // The table being set up is in use: no reap on another thread destroys it
    // under this call.
    TableUse use = [&] {
        ClientLock lock(client);
        // A deletion that began meanwhile has ended the connections or is
        // about to: a new one would outlive the client.
        ending = client->state->Ending();
        if (client->*profile.table != table) {
            RetireTableLocked(client, ending ? table : client->*profile.table);
        }
        if (!ending) {
            client->*profile.table = table;
            if (profile.mainConnection) {
                // A new table is a new count; what the replaced one still
                // held goes with it.
                ConnectionState& main = client->state->main;
                dropped = main.held;
                main.held = 0;
                ++main.generation;
                main.firstReport = report;
                OutboxFeed& outbox = client->state->outbox;
                outbox.cleanTable = fresh;
                outbox.cleanGeneration = main.generation;
                if (fresh) {
                    outbox.freshSession = false;
                }
            }
            // A new start: its first failed attempt is told.
            LinkOf(client, profile).failureTold = KAVRO_Error_Success;
        }
        return TableUse(client, ending ? nullptr : table, TableUse::Locked{});
    }();
    LogDropped(client, dropped);
    if (ending) {
        LogMessage(client, KAVRO_LogLevel_Warning,
                   profile.mainConnection ? "KAVRO_Connect: the client is being deleted"
                                          : "KAVRO_ProvisionClient: the client is being deleted");
        return KAVRO_Error_Busy;
    }
    if (table == nullptr) {
        return reason == ENOMEM ? KAVRO_Error_NoMemory : KAVRO_Error_InvalidArguments;
    }
    KAVRO_Error err = StartConnection(client, profile, table, attempted);
    if (err != KAVRO_Error_Success && profile.mainConnection) {
        // No outcome will come for this start.
        Locked(client, [&] { client->state->main.firstReport = FirstReport::Device; });
    }
    return err;
}

KAVRO_Error CloseConnection(KAVRO_Client* client, Link link) {
    const Profile& profile = ProfileOf(link);
    unsigned generation = 0;
    bool renewalUntold = false;
    TableUse table = [&] {
        ClientLock lock(client);
        LinkState now = LinkStateLocked(client, link);
        bool running = LoopRuns(now);
        if (running) {
            (void)SetLinkStateLocked(client, link, LinkState::Stopping);
        }
        if (profile.mainConnection) {
            ConnectionState& main = client->state->main;
            generation = main.generation;
            renewalUntold = running && main.firstReport == FirstReport::Renewal;
        }
        return TableUse(client, running ? client->*profile.table : nullptr, TableUse::Locked{});
    }();
    MosquittoInterface* t = table.get();
    if (t == nullptr) {
        return KAVRO_Error_Success;
    }
    int result = t->mosquittoDisconnectFunction(t);
    KAVRO_Error err = KAVRO_Error_Success;
    if (result == MOSQ_ERR_INVAL) {
        err = KAVRO_Error_InvalidArguments;
    } else if (result == MOSQ_ERR_NOT_SUPPORTED) {
        err = KAVRO_Error_NoThreadSupport;
    } else {
        // A graceful stop waits for the network thread to deliver the
        // disconnect and end; after a failed disconnect (no connection,
        // between two reconnection attempts) there is nothing to deliver. On
        // the network thread itself the table's loop stop only asks the loop
        // to end.
        (void)t->mosquittoLoopStopFunction(t, result != MOSQ_ERR_SUCCESS);
    }
    {
        ClientLock lock(client);
        (void)SetLinkStateLocked(client, link, LinkState::Idle);
        if (profile.mainConnection && err == KAVRO_Error_Success && client->state->main.generation == generation &&
            renewalUntold) {
            client->state->main.firstReport = FirstReport::Device;
        } else {
            renewalUntold = false;
        }
    }
    if (profile.mainConnection && err == KAVRO_Error_Success) {
        DropHeldMessages(client, generation);
        // A renewal's connection ended before its outcome: the new files are
        // in place and the next connection uses them.
        if (renewalUntold) {
            TellRenewal(client, KAVRO_Error_Success);
        }
    }
    return err;
}

void AttemptFailed(KAVRO_Client* client, struct mosquitto* mosq, KAVRO_Error cause, const char* why) {
    if (client == nullptr || mosq == nullptr || why == nullptr) {
        return;
    }
    const Profile* profile = nullptr;
    {
        ClientLock lock(client);
        for (const Profile* candidate : {&kMain, &kProvisioning}) {
            const MosquittoInterface* table = client->*candidate->table;
            if (table != nullptr && table->mosq == mosq) {
                profile = candidate;
            }
        }
    }
    if (profile != nullptr) {
        ReportFailedAttempt(client, *profile, cause, why);
    }
}

void EndConnection(KAVRO_Client* client, Link link) {
    (void)CloseConnection(client, link);
    const Profile& profile = ProfileOf(link);
    ClientLock lock(client);
    RetireTableLocked(client, client->*profile.table);
    client->*profile.table = nullptr;
}

}  // namespace kavro

namespace {

// ConnectInternal up to the running loop, under the SettingUp phase: the
// main table is set up by this call alone, or the result is KAVRO_Error_Busy.
KAVRO_Error SetUpMain(KAVRO_Client* client, MosquittoInterface* mosquitto) {
    bool provisioning = false;
    const char* busy = nullptr;
    {
        kavro::ClientLock lock(client);
        kavro::Phase phase = client->state->life.phase;
        if (client->clientId == nullptr) {
            return KAVRO_Error_ClientProvision;
        }
        // Ending: refused at the door (CallInside).
        if (phase == kavro::Phase::SettingUp) {
            busy = "KAVRO_Connect: another call is setting up the connection";
        } else if (phase != kavro::Phase::Open) {
            busy = "KAVRO_Connect: another change of the connection is under way";
        } else if (kavro::LoopRunsLocked(client, Link::Main)) {
            busy = "KAVRO_Connect: the connection runs already";
        } else {
            kavro::BeginSettingUpLocked(client);
            provisioning = client->mosqProvision != nullptr;
        }
    }
    if (busy != nullptr) {
        LogMessage(client, KAVRO_LogLevel_Warning, busy);
        return KAVRO_Error_Busy;
    }
    if (provisioning) {
        kavro::EndConnection(client, Link::Provisioning);
    }
    bool attempted = false;
    KAVRO_Error err = kavro::OpenConnection(client, Link::Main, mosquitto, &attempted);
    kavro::EndPhase(client, kavro::Phase::SettingUp);
    return err;
}

}  // namespace

KAVRO_Error ConnectInternal(KAVRO_Client* client, MosquittoInterface* mosquitto) {
    if (client == nullptr) {
        return KAVRO_Error_InvalidArguments;
    }
    kavro::CallInside call(client);
    if (!call.admitted()) {
        LogMessage(client, KAVRO_LogLevel_Warning, "KAVRO_Connect: the client is being deleted");
        return KAVRO_Error_Busy;
    }
    KAVRO_Error err = SetUpMain(client, mosquitto);
    // Once the table set up is no longer in use by this call.
    kavro::ReapRetiredTables(client);
    return err;
}

void ProvisionDisconnect(KAVRO_Client* client) {
    if (client != nullptr) {
        (void)kavro::CloseConnection(client, Link::Provisioning);
    }
}

// Exported beside the interface, and still under 1.0.0's version (core/export.h).
KAVRO_INTERNAL_VERSIONS(ConnectInternal);
KAVRO_INTERNAL_VERSIONS(ProvisionDisconnect);
