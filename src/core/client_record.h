// SPDX-License-Identifier: MIT
// The client record, its making and release, and the lock that guards it.
//
// The record keeps the classic fields in their declared order; everything
// else the library keeps per client lives in the state object it owns
// (core/client_state.h).
//
// Locking: the client's lock (ClientLock, the state's mutex) guards the
// record's mutable fields (callbacks, clientId, the tables, the loop flags,
// messageId, the pending provisioning and renewal data, the parked
// callbacks). Take it for as long as it takes to copy or replace a field, and
// never hold it while a device program callback runs, while LogMessage runs,
// or while a thread is joined.
#ifndef KAVRO_CORE_CLIENT_RECORD_H
#define KAVRO_CORE_CLIENT_RECORD_H

#include <pthread.h>

#include <mutex>

#include "core/callback_scope.h"
#include "core/factory_types.h"
#include "kavro_client.h"

#define KAVRO_API_VERSION "v1.0"
#define KAVRO_KEY_FILE_NAME "priv_key.key"
#define KAVRO_CERT_FILE_NAME "cert.crt"

typedef void (*OnProvisionCallback)(KAVRO_Client* client, void* callbackParameter, KAVRO_Error err);

namespace kavro {
class ClientState;
}

struct KAVRO_ClientTag {
    MosquittoInterface* mosq;
    MosquittoInterface* mosqProvision;
    char* clientId;
    char* mqttHost;
    int mqttPort;
    int mqttProvisionPort;
    int mqttKeepAlive;
    char* caFile;
    char* certFolder;
    char* clientName;
    char* provisionDigest;
    char* provisionCert;
    char* newKeyContent;
    int provisionCertLen;
    void* callbackParameter;
    int messageId;

    KAVRO_OnLog OnLog;
    KAVRO_OnConnect OnConnect;
    KAVRO_OnDisconnect OnDisconnect;
    KAVRO_OnCreateSensor OnCreateSensor;
    KAVRO_OnCreateMetrics OnCreateMetrics;
    KAVRO_OnUpdateMetrics OnUpdateMetrics;
    KAVRO_OnDeprovisionClient OnDeprovisionClient;
    KAVRO_OnListSensors OnListSensors;
    KAVRO_OnDescribeMetric OnDescribeMetric;
    KAVRO_OnProvisionClient OnProvisionClient;
    KAVRO_OnModifySensor OnModifySensor;
    KAVRO_OnDeleteSensor OnDeleteSensor;
    KAVRO_OnPushMetricValues OnPushMetricValues;
    KAVRO_OnDeleteMetrics OnDeleteMetrics;
    KAVRO_OnCheckConnection OnCheckConnection;
    KAVRO_OnCreateSensorJob OnCreateSensorJob;
    KAVRO_OnDeleteSensorJob OnDeleteSensorJob;

    OnProvisionCallback OnProvision;
    OnCertificateRenewCallback OnCertificateRenew;
    CreateMosquittoClientFunction createMosquittoClientFunction;
    DestroyMosquittoClientFunction destroyMosquittoClientFunction;

    // What the library keeps beyond the classic fields; owned by the record.
    kavro::ClientState* state;
};

namespace kavro {

// A zero-filled record with its state object, its lock and the checking
// thread's mutex and condition made; null with *err (KAVRO_Error_NoMemory,
// KAVRO_Error_NoResource, KAVRO_Error_ThreadCreate) when one cannot be made.
KAVRO_Client* NewClientRecord(KAVRO_Error* err);

// Releases the record and everything it owns: its texts (the private key
// wiped), the state object, the checking thread's mutex and condition. The
// threads and connections must have ended.
void ReleaseClientRecord(KAVRO_Client* client);

// Whether `pointer` is a record that NewClientRecord made and
// ReleaseClientRecord has not released yet. A default table's user pointer is
// one only when the library made the table for a client; a program's own use
// of the table may hand it anything.
bool IsLiveClient(const void* pointer);

// Holds the client's lock for a scope. Once it is let go, the steps of the
// lifecycle that this thread took under it are written to the log (a line
// never reaches OnLog under the lock).
class ClientLock {
public:
    explicit ClientLock(KAVRO_Client* client);
    ~ClientLock();
    ClientLock(const ClientLock&) = delete;
    ClientLock& operator=(const ClientLock&) = delete;
    // For waits on a condition of the state object.
    std::unique_lock<std::mutex>& held() { return lock_; }

private:
    KAVRO_Client* client_;
    std::unique_lock<std::mutex> lock_;
};

// Runs `read` under the client's lock and returns what it returns: the way to
// copy a field that another thread may write.
template <typename Read>
auto Locked(KAVRO_Client* client, Read read) -> decltype(read()) {
    ClientLock lock(client);
    return read();
}

// The renewal's outcome: to OnCertificateRenew, and a failure to the log.
void TellRenewal(KAVRO_Client* client, KAVRO_Error err);

// Takes `commonName` (malloc'ed, may be null) as the client id; call under
// ClientLock. The text KAVRO_GetClientId handed out stays valid while the id
// stays the same: an equal id keeps the old text and releases the new one.
void SetClientIdLocked(KAVRO_Client* client, char* commonName);

// Calls the callback registered in `field` now (one of the shape client,
// callbackParameter, KAVRO_Error: OnConnect, OnDisconnect, OnProvisionClient,
// OnProvision, OnCertificateRenew) with `err`, outside the client's lock and
// inside a CallbackScope of `kind`.
template <typename Callback>
void ReportTo(KAVRO_Client* client, Callback KAVRO_ClientTag::*field, KAVRO_Error err,
              CallbackScope::Kind kind = CallbackScope::Handler) {
    Callback callback = nullptr;
    void* parameter = nullptr;
    {
        ClientLock lock(client);
        callback = client->*field;
        parameter = client->callbackParameter;
    }
    if (callback != nullptr) {
        CallbackScope scope(client, kind);
        callback(client, parameter, err);
    }
}

}  // namespace kavro

#endif
