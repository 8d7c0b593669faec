// SPDX-License-Identifier: MIT
// The exported functions of the client's life: library start and end,
// creation, deletion, the client id, connecting and provisioning.
#include "api/client_life.h"

#include "core/callback_scope.h"
#include "core/client_record.h"
#include "core/client_state.h"
#include "core/config.h"
#include "core/log.h"
#include "flows/deprovisioning.h"
#include "flows/expiry_monitor.h"
#include "flows/provisioning.h"
#include "flows/renewal.h"
#include "protocol/dispatch.h"
#include "transport/connection.h"
#include "transport/delivery.h"
#include "transport/mosquitto_wrapper.h"
#include "transport/table_lifetime.h"

namespace {

// How long KAVRO_Disconnect gives the broker to confirm the messages held.
constexpr std::chrono::seconds kDrainLimit(10);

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
    handlers->renewalSettled = kavro::SettleWaitingRenewal;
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
    // From here on nothing starts a connection or a thread for the client.
    {
        kavro::ClientLock lock(client);
        client->state->ending = true;
    }
    // A renewal under way finishes its reconnection first, so that the
    // connection it makes is ended below with the others; so does a
    // connection being set up.
    kavro::EndRenewals(client);
    StopCertificateCheckingThread(client);
    {
        kavro::ClientLock lock(client);
        client->state->tablesIdle.wait(lock.held(), [&] { return !client->state->settingUpMain; });
    }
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

KAVRO_Error KAVRO_Connect(KAVRO_Client* client) { return ConnectInternal(client, nullptr); }

KAVRO_Error KAVRO_Disconnect(KAVRO_Client* client) {
    if (client == nullptr) {
        return KAVRO_Error_InvalidArguments;
    }
    // What the library accepted is delivered, if the broker is there to
    // confirm it, before the connection closes.
    kavro::AwaitHeldMessages(client, kDrainLimit);
    return kavro::CloseConnection(client, kavro::Link::Main);
}
