// SPDX-License-Identifier: MIT
// The steps that make and end the client's connections: open, close,
// replace, end, and KAVRO_Connect's set-up. The handlers of their events are
// in transport/connection_events.cpp.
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
#include "transport/connection_events.h"
#include "transport/connection_profile.h"
#include "transport/delivery.h"
#include "transport/mqtt_results.h"
#include "transport/outbox_feed.h"
#include "transport/table_lifetime.h"

namespace {

using kavro::Link;
using kavro::LinkState;
using kavro::connection::DisconnectCallback;
using kavro::connection::LogCallback;
using kavro::connection::Profile;
using kavro::connection::ProfileOf;
using kavro::connection::SubscribeCallback;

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

using connection::LinkOf;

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
    TableUse table = [&] {
        ClientLock lock(client);
        LinkState now = LinkStateLocked(client, link);
        bool running = LoopRuns(now);
        if (running) {
            (void)SetLinkStateLocked(client, link, LinkState::Stopping);
        }
        if (profile.mainConnection) {
            generation = client->state->main.generation;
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
    Locked(client, [&] { return SetLinkStateLocked(client, link, LinkState::Idle); });
    if (profile.mainConnection && err == KAVRO_Error_Success) {
        DropHeldMessages(client, generation);
    }
    return err;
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
        } else if (phase != kavro::Phase::Open && phase != kavro::Phase::RenewalConnecting) {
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
