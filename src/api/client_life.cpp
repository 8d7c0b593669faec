// SPDX-License-Identifier: MIT
// The exported functions of the client's life: library start and end,
// creation, deletion, the client id, connecting and provisioning.
#include "api/client_life.h"

#include <string>

#include "core/callback_scope.h"
#include "core/client_record.h"
#include "core/client_state.h"
#include "core/config.h"
#include "core/lifecycle_operations.h"
#include "core/log.h"
#include "core/paths.h"
#include "credentials/durable_file.h"
#include "credentials/open_ssl_connector.h"
#include "flows/deprovisioning.h"
#include "flows/expiry_monitor.h"
#include "flows/provisioning.h"
#include "flows/renewal.h"
#include "protocol/dispatch.h"
#include "transport/connection.h"
#include "transport/connection_events.h"
#include "transport/delivery.h"
#include "transport/mosquitto_wrapper.h"
#include "transport/outbox_feed.h"
#include "transport/table_lifetime.h"

namespace {

// The handlers through which the transport and the dispatch reach the flows,
// and the default tables reach the connection module.
void RegisterHandlers(kavro::Handlers* handlers) {
    handlers->mainMessage = MessageCallback;
    handlers->provisioningMessage = ProvisionMessageCallback;
    handlers->provisioningSubscribed = kavro::ResendPendingRequest;
    handlers->expiryReply = ProcessCheckExpireDateCommand;
    handlers->renewalReply = ProcessNewCertificateCommand;
    handlers->awaitedDelivered = kavro::CompleteDeprovisioning;
    handlers->attemptFailed = kavro::AttemptFailed;
    handlers->moveFiles = kavro::PutFilesInPlace;
}

}  // namespace

KAVRO_Error KAVRO_LibInit(void) {
    MosquittoLibInit();
    return KAVRO_Error_Success;
}

KAVRO_Error KAVRO_LibCleanup(void) {
    MosquittoLibCleanup();
    return KAVRO_Error_Success;
}

KAVRO_Client* NewClientInternal(const char* confFile, void* callbackParameter, KAVRO_Error* err,
                                CreateMosquittoClientFunction createMosquittoClientFunction,
                                DestroyMosquittoClientFunction destroyMosquittoClientFunction) {
    KAVRO_Error ignored = KAVRO_Error_Success;
    KAVRO_Error& result = err != nullptr ? *err : ignored;
    if (confFile == nullptr) {
        result = KAVRO_Error_InvalidArguments;
        return nullptr;
    }
    KAVRO_Client* client = kavro::NewClientRecord(&result);
    if (client == nullptr) {
        return nullptr;
    }
    result = LoadConfig(client, confFile);
    if (result != KAVRO_Error_Success) {
        kavro::ReleaseClientRecord(client);
        return nullptr;
    }
    client->callbackParameter = callbackParameter;
    client->createMosquittoClientFunction = createMosquittoClientFunction;
    client->destroyMosquittoClientFunction = destroyMosquittoClientFunction;
    RegisterHandlers(&client->state->handlers);
    if (!StartCertificateCheckingThread(client)) {
        kavro::ReleaseClientRecord(client);
        result = KAVRO_Error_ThreadCreate;
        return nullptr;
    }
    result = KAVRO_Error_Success;
    return client;
}

KAVRO_Client* KAVRO_NewClient(const char* confFile, void* callbackParameter, KAVRO_Error* err) {
    return NewClientInternal(confFile, callbackParameter, err, CreateMosquittoClient, DestroyMosquittoClient);
}

KAVRO_Error KAVRO_DeleteClient(KAVRO_Client* client) {
    if (client == nullptr) {
        return KAVRO_Error_InvalidArguments;
    }
    // Below a callback, and anywhere on a thread of the library, the library
    // goes on using the client once the call returns, and a thread could not
    // join itself.
    if (kavro::CallbackScope::Active() || kavro::OnNetworkThread()) {
        LogMessage(client, KAVRO_LogLevel_Warning,
                   "KAVRO_DeleteClient: refused inside a callback or on a thread of the library; the client stays "
                   "whole for the device program's own thread to delete");
        return KAVRO_Error_Busy;
    }
    // From here on no checking thread runs or starts for the client.
    kavro::EndCertificateChecks(client);
    // A change under way that needs no one else to finish (a set-up, a
    // replacement) ends first; a disconnection's or a renewal's wait is taken
    // over. Then calls still inside (a disconnection that was waiting) leave.
    kavro::ClientState::WaitingRenewal taken;
    {
        kavro::ClientLock lock(client);
        kavro::Lifecycle& life = client->state->life;
        for (;;) {
            if (life.phase == kavro::Phase::Ending) {
                break;
            }
            if (kavro::TakeOverWaitingRenewalLocked(client, kavro::Phase::Ending, &taken)) {
                break;
            }
            if (kavro::BeginEndingLocked(client)) {
                break;
            }
            client->state->changed.wait(lock.held());
        }
        client->state->changed.wait(lock.held(), [&] { return life.callsInside == 0; });
    }
    kavro::PutTakenRenewalInPlace(client, &taken);
    // Ending the provisioning connection joins its thread, whose handler may
    // be connecting from inside OnProvisionClient just then (a call that came
    // before the mark above): whatever exists after the joins is ended in
    // the next round.
    for (;;) {
        bool provisioning = false, main = false;
        {
            kavro::ClientLock lock(client);
            provisioning = client->mosqProvision != nullptr;
            main = client->mosq != nullptr;
        }
        if (!provisioning && !main) {
            break;
        }
        if (provisioning) {
            kavro::EndConnection(client, kavro::Link::Provisioning);
        }
        if (main) {
            kavro::EndConnection(client, kavro::Link::Main);
        }
        // Joins every network thread of the retired tables and releases them.
        kavro::ReapRetiredTables(client);
    }
    kavro::ReapRetiredTables(client);
    kavro::ReleaseClientRecord(client);
    return KAVRO_Error_Success;
}

const char* KAVRO_GetClientId(KAVRO_Client* client) {
    if (client == nullptr) {
        return nullptr;
    }
    return kavro::Locked(client, [&] { return client->clientId; });
}

KAVRO_Error KAVRO_ProvisionClient(KAVRO_Client* client) { return ProvisionClientInternal(client, nullptr); }

KAVRO_Error KAVRO_Connect(KAVRO_Client* client) {
    // The outbox before the connection: a second client on its folder is
    // refused before it can take the first one's session at the broker.
    if (client != nullptr && kavro::Locked(client, [&] { return client->clientId != nullptr; })) {
        KAVRO_Error opened = kavro::OpenOutbox(client);
        if (opened != KAVRO_Error_Success) {
            return opened;
        }
    }
    KAVRO_Error err = ConnectInternal(client, nullptr);
    if (err == KAVRO_Error_Success) {
        // The certificate the connection uses: its expiry for the counters.
        kavro::UniqueText certPath = kavro::CertificateFolderPath(client, KAVRO_CERT_FILE_NAME);
        int64_t expiry = certPath ? kavro::CertificateNotAfter(certPath.get()) : 0;
        if (expiry != 0) {
            client->state->counters.certificateExpiry.store(expiry, std::memory_order_relaxed);
        }
    }
    return err;
}

namespace {

// KAVRO_Disconnect's wait for the phase it needs: Open, or a renewal's wait
// that it takes over (*taken). Draining already, on another thread: waits
// for that disconnection and answers *done. KAVRO_Error_Busy when it must
// not wait: the deletion has begun, or the change under way runs on this
// very thread or needs this network thread to finish.
KAVRO_Error EnterDraining(KAVRO_Client* client, kavro::ClientLock& lock, kavro::ClientState::WaitingRenewal* taken,
                          bool* done, const char** why) {
    kavro::Lifecycle& life = client->state->life;
    for (;;) {
        if (life.phase == kavro::Phase::Ending) {
            *why = "KAVRO_Disconnect: the client is being deleted";
            return KAVRO_Error_Busy;
        }
        if (kavro::TakeOverWaitingRenewalLocked(client, kavro::Phase::Draining, taken)) {
            return KAVRO_Error_Success;
        }
        if (kavro::BeginDrainingLocked(client)) {
            return KAVRO_Error_Success;
        }
        const bool here = kavro::OwnsPhaseLocked(client) || kavro::OnNetworkThread();
        if (life.phase == kavro::Phase::Draining) {
            // The first disconnection closes the connection; nothing it waits
            // for is dropped by this one.
            if (!here) {
                client->state->changed.wait(lock.held(), [&] { return life.phase != kavro::Phase::Draining; });
            }
            *done = true;
            return KAVRO_Error_Success;
        }
        if (here) {
            *why = "KAVRO_Disconnect: another change of the connection runs on this thread";
            return KAVRO_Error_Busy;
        }
        client->state->changed.wait(lock.held());
    }
}

}  // namespace

KAVRO_Error KAVRO_Disconnect(KAVRO_Client* client) {
    if (client == nullptr) {
        return KAVRO_Error_InvalidArguments;
    }
    kavro::CallInside call(client);
    if (!call.admitted()) {
        LogMessage(client, KAVRO_LogLevel_Warning, "KAVRO_Disconnect: the client is being deleted");
        return KAVRO_Error_Busy;
    }
    kavro::ClientState::WaitingRenewal taken;
    bool done = false;
    const char* why = nullptr;
    int timeout = 0;
    KAVRO_Error err = KAVRO_Error_Success;
    {
        kavro::ClientLock lock(client);
        err = EnterDraining(client, lock, &taken, &done, &why);
        timeout = client->state->disconnectTimeout;
    }
    if (err != KAVRO_Error_Success) {
        LogMessage(client, KAVRO_LogLevel_Warning, why);
        return err;
    }
    if (done) {
        return KAVRO_Error_Success;
    }
    // What the library accepted is delivered, if the broker is there to
    // confirm it, before the connection closes.
    kavro::AwaitHeldMessages(client, std::chrono::seconds(timeout));
    bool running = false;
    bool cancelled = false;
    {
        kavro::ClientLock lock(client);
        // A deletion that took over ends the connection itself.
        cancelled = client->state->life.phase != kavro::Phase::Draining;
        running = kavro::LoopRunsLocked(client, kavro::Link::Main);
    }
    if (!cancelled) {
        err = kavro::CloseConnection(client, kavro::Link::Main);
    }
    kavro::PutTakenRenewalInPlace(client, &taken);
    std::string trace;
    {
        kavro::ClientLock lock(client);
        kavro::EndDrainingLocked(client);
        trace = kavro::PhaseTraceLocked(client);
    }
    kavro::LogFormatted(client, KAVRO_LogLevel_Debug, "Disconnect: lifecycle %s", trace.c_str());
    // Once: for the disconnection the device program asked for.
    if (!cancelled && running && err == KAVRO_Error_Success) {
        kavro::ReportTo(client, &KAVRO_ClientTag::OnDisconnect, KAVRO_Error_Success);
    }
    return err;
}

// Exported beside the interface, and still under 1.0.0's version (core/export.h).
KAVRO_INTERNAL_VERSIONS(NewClientInternal);
