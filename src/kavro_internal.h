// The client record and the functions that the library's modules share.
//
// Every function declared in the extern "C" block is exported from the shared
// object under its own name (KAVRO_EXPORT); the C++ helpers at the end stay
// inside the library.
//
// Locking: the record's own mutex, `clientMutex`, guards its mutable fields
// (callbacks, clientId, the tables, the flags, messageId, the pending
// provisioning and renewal data, the parked callbacks). Take it with
// kavro::ClientLock for as long as it takes to copy or replace a field, and
// never hold it while a device program callback runs, while LogMessage runs,
// or while a thread is joined.
#ifndef KAVRO_INTERNAL_H
#define KAVRO_INTERNAL_H

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#include "export.h"
#include "kavro_client.h"
#include "mosquitto_interface.h"

struct json_object;

#ifdef __cplusplus
extern "C" {
#endif

#define KAVRO_API_VERSION "v1.0"
#define KAVRO_KEY_FILE_NAME "priv_key.key"
#define KAVRO_CERT_FILE_NAME "cert.crt"

typedef void (*OnProvisionCallback)(KAVRO_Client* client, void* callbackParameter, KAVRO_Error err);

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
    int polling;
    int provisionLoopStarted;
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
    pthread_t certCheckThread;
    pthread_cond_t certCheckThreadCondition;
    pthread_mutex_t certCheckThreadMutex;
    int certCheckThreadStarted;
    int certCheckThreadStop;
    OnCertificateRenewCallback OnCertificateRenew;
    KAVRO_OnConnect preserveUserDefinedOnConnectCallback;
    CreateMosquittoClientFunction createMosquittoClientFunction;
    DestroyMosquittoClientFunction destroyMosquittoClientFunction;

    // --- fields of this library beyond the classic record ---------------
    // Guards the mutable fields above (see the note at the top of the file).
    pthread_mutex_t clientMutex;
    int clientMutexInitialized;
    // The device program's OnDisconnect, parked while a renewal reconnects.
    KAVRO_OnDisconnect preserveUserDefinedOnDisconnectCallback;
    // Connection tables taken out of the record whose destruction waits until
    // no thread uses them (see kavro::TableUse); malloc'ed array.
    MosquittoInterface** retiredTables;
    int retiredTablesCount;
    // Threads that use a table of this record right now, and the signal that
    // the number went down.
    int tablesInUse;
    pthread_cond_t tablesIdle;
    // certCheckThreadMutex and certCheckThreadCondition exist: made with the
    // first checking thread and kept until the record is released, so that a
    // stop, a restart and a deletion on different threads never meet a
    // destroyed one.
    int certCheckThreadSyncInitialized;
    // Under certCheckThreadMutex: a renewal is replacing files and the main
    // connection right now; the client is being deleted and no renewal starts.
    int renewalRunning;
    int renewalsRefused;
    // A deprovisioning message may be delivered before the MQTT library's
    // publish has returned its id. While KAVRO_DeprovisionClient hands one
    // over (deprovisionHandovers > 0), PublishCallback notes the ids of the
    // deliveries it cannot match yet, and the sender looks its own id up.
    int deprovisionHandovers;
    int earlyDeliveries[32];
    int earlyDeliveriesCount;
};

// --- vocabulary -----------------------------------------------------------
KAVRO_EXPORT int ParseErrorMessage(const char* message, int* err, char** errString);
KAVRO_EXPORT KAVRO_ApiError GetApiErrorCode(int err);
KAVRO_EXPORT KAVRO_Error ConvertApiError(int err);
KAVRO_EXPORT void LogParseErrorMessage(KAVRO_Client* client, const char* topic, const char* errMessage);
KAVRO_EXPORT KAVRO_ValueUnit GetValueUnitFromStr(const char* valueUnit);
KAVRO_EXPORT KAVRO_ValueType GetValueTypeFromStr(const char* valueType);
KAVRO_EXPORT const char* GetValueUnitStr(KAVRO_ValueUnit valueUnit);
KAVRO_EXPORT const char* GetValueTypeStr(KAVRO_ValueType valueType);

// --- client record, configuration, log --------------------------------------
KAVRO_EXPORT KAVRO_Client* NewClientInternal(const char* confFile, void* callbackParameter, KAVRO_Error* err,
                                             CreateMosquittoClientFunction createMosquittoClientFunction,
                                             DestroyMosquittoClientFunction destroyMosquittoClientFunction);
KAVRO_EXPORT KAVRO_Error LoadConfig(KAVRO_Client* client, const char* confFile);
KAVRO_EXPORT void LogMessage(KAVRO_Client* client, const char* message);

// --- main connection ----------------------------------------------------------
KAVRO_EXPORT KAVRO_Error ConnectInternal(KAVRO_Client* client, MosquittoInterface* mosquitto);

// --- requests -----------------------------------------------------------------
KAVRO_EXPORT KAVRO_Error SendMessageToAgent(KAVRO_Client* client, const char* topic, const char* message,
                                            int message_len, int* messageId);

// --- inbound dispatch ---------------------------------------------------------
KAVRO_EXPORT void MessageCallback(struct mosquitto* mosq, void* obj, const struct mosquitto_message* message);

// --- result records -----------------------------------------------------------
KAVRO_EXPORT int CreateSensorMetadata(struct json_object* objSensor, KAVRO_SensorMetadata* sensorMetadata);
KAVRO_EXPORT void DestroySensorMetadata(KAVRO_SensorMetadata* sensor);

// --- provisioning exchange ------------------------------------------------------
KAVRO_EXPORT KAVRO_Error ProvisionClientInternal(KAVRO_Client* client, MosquittoInterface* mosquitto);
KAVRO_EXPORT KAVRO_Error ProvisionClient(KAVRO_Client* client, MosquittoInterface* mosquitto);
KAVRO_EXPORT void ProvisionMessageCallback(struct mosquitto* mosq, void* obj, const struct mosquitto_message* message);
KAVRO_EXPORT void ProcessCertBack(KAVRO_Client* client, const struct mosquitto_message* message);
KAVRO_EXPORT void ProcessCertBackError(KAVRO_Client* client, const struct mosquitto_message* message);
KAVRO_EXPORT void ProvisionCallback(KAVRO_Client* client, void* callbackParameter, KAVRO_Error err);
KAVRO_EXPORT void FreeProvisionData(KAVRO_Client* client);
KAVRO_EXPORT void ProvisionDisconnect(KAVRO_Client* client);

// --- certificate expiry and renewal ---------------------------------------------
KAVRO_EXPORT int StartCertificateCheckingThread(KAVRO_Client* client);
KAVRO_EXPORT void StopCertificateCheckingThread(KAVRO_Client* client);
KAVRO_EXPORT void* CertificateCheckingThread(void* param);
KAVRO_EXPORT KAVRO_Error SendCertificateContentToCheckExpireDate(KAVRO_Client* client, const char* fileName);
KAVRO_EXPORT void CallOnCertificateRenewCallback(KAVRO_Client* client, KAVRO_Error err);
KAVRO_EXPORT void CertificateRenewOnConnectCallback(KAVRO_Client* client, void* callbackParameter, KAVRO_Error err);
KAVRO_EXPORT KAVRO_Error ProcessCheckExpireDateCommand(KAVRO_Client* client, char** topics, int topicCount,
                                                       const char* message, const char* topic);
KAVRO_EXPORT KAVRO_Error ProcessNewCertificateCommand(KAVRO_Client* client, char** topics, int topicCount,
                                                      const char* message, const char* topic);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
#include <memory>

namespace kavro {

// Holds the record's own mutex for a scope.
class ClientLock {
public:
    explicit ClientLock(KAVRO_Client* client) : client_(client) { pthread_mutex_lock(&client_->clientMutex); }
    ~ClientLock() { pthread_mutex_unlock(&client_->clientMutex); }
    ClientLock(const ClientLock&) = delete;
    ClientLock& operator=(const ClientLock&) = delete;

private:
    KAVRO_Client* client_;
};

// Runs `read` under the record's mutex and returns what it returns: the way to
// copy a field that another thread may write.
template <typename Read>
auto Locked(KAVRO_Client* client, Read read) -> decltype(read()) {
    ClientLock lock(client);
    return read();
}

// A topic split into its levels by the MQTT library's tokeniser; an empty
// level is a null entry. valid() is false when the split failed.
class TopicLevels {
public:
    explicit TopicLevels(const char* topic);
    ~TopicLevels();
    TopicLevels(const TopicLevels&) = delete;
    TopicLevels& operator=(const TopicLevels&) = delete;
    bool valid() const { return topics_ != nullptr; }
    char** topics() const { return topics_; }
    int count() const { return count_; }
    // Level `level`, or null when it is empty or beyond the last.
    const char* operator[](int level) const { return level >= 0 && level < count_ ? topics_[level] : nullptr; }
    // Whether level `level` is present and is exactly `text`.
    bool Is(int level, const char* text) const;

private:
    char** topics_ = nullptr;
    int count_ = 0;
};

// A private key text: wiped before it is released.
struct SecretDeleter {
    void operator()(char* text) const noexcept;
};
using SecretText = std::unique_ptr<char, SecretDeleter>;

// Calls the callback registered in `field` now (one of the shape client,
// callbackParameter, KAVRO_Error: OnConnect, OnDisconnect, OnProvisionClient,
// OnProvision, OnCertificateRenew) with `err`, outside the record's lock.
template <typename Callback>
void ReportTo(KAVRO_Client* client, Callback KAVRO_ClientTag::*field, KAVRO_Error err) {
    Callback callback = nullptr;
    void* parameter = nullptr;
    {
        ClientLock lock(client);
        callback = client->*field;
        parameter = client->callbackParameter;
    }
    if (callback != nullptr) {
        callback(client, parameter, err);
    }
}

struct FreeDeleter {
    void operator()(void* p) const noexcept;
};
// A malloc'ed text owned by the scope.
using UniqueText = std::unique_ptr<char, FreeDeleter>;

// printf-style formatting into a new malloc'ed text; null when out of memory.
UniqueText Format(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Formats a line and hands it to LogMessage, but only when OnLog is set; a line
// that cannot be formatted is dropped. Must not be called under ClientLock.
void LogFormatted(KAVRO_Client* client, const char* format, ...) __attribute__((format(printf, 2, 3)));

// json_object_get_int / json_object_get_int64 with errno as the library's
// readers rely on: the value is stored in *out, and the result is false when
// the conversion failed, which includes a JSON string that holds no number
// (json-c 0.16 returns 0 for it without setting errno) and a number beyond
// the 64-bit range. A JSON null reads as 0.
bool ReadJsonInt(struct json_object* value, int* out);
bool ReadJsonInt64(struct json_object* value, int64_t* out);

// A connection table of the record held for use outside the record's lock:
// while any TableUse exists, no table taken out of the record is destroyed.
// Pick the table under the lock in the constructor; get() may be null.
class TableUse {
public:
    // The table in `field` (mosq or mosqProvision).
    TableUse(KAVRO_Client* client, MosquittoInterface* KAVRO_ClientTag::*field);
    // `table` of a record whose ClientLock the caller holds.
    struct Locked {};
    TableUse(KAVRO_Client* client, MosquittoInterface* table, Locked);
    TableUse(TableUse&& other) noexcept;
    TableUse(const TableUse&) = delete;
    TableUse& operator=(const TableUse&) = delete;
    TableUse& operator=(TableUse&&) = delete;
    ~TableUse();
    MosquittoInterface* get() const { return table_; }

private:
    KAVRO_Client* client_;
    MosquittoInterface* table_;
};

// Keeps `table` (may be null) for destruction once no thread uses a table.
// Call under ClientLock, after the record no longer points to it.
void RetireTableLocked(KAVRO_Client* client, MosquittoInterface* table);

// Destroys the retired tables once no other thread uses a table. Does nothing
// on a network thread of the library, where the table being destroyed could be
// the one whose loop is running this very code; a later call (at the latest
// KAVRO_DeleteClient) releases them. Must not be called under ClientLock.
void ReapRetiredTables(KAVRO_Client* client);

// Whether the calling thread is a network thread of a default connection
// table (set by the table's loop).
bool OnNetworkThread();
void MarkNetworkThread();

// The mappings of the connection steps, shared by the main and the
// provisioning connection: the asynchronous connect, the loop start, the
// broker's refusal in the connect handler (1..3 become 9..11), and a
// subscription the MQTT library refuses at once.
KAVRO_Error ConnectResultToError(int result);
KAVRO_Error LoopStartResultToError(int result);
KAVRO_Error RefusalToError(int result);
KAVRO_Error SubscribeResultToError(int result);

// The MQTT result mapping of a publish: results 0..9 through the table, any
// other result KAVRO_Error_Unknown.
KAVRO_Error MosquittoResultToError(int result);

// --- requests -------------------------------------------------------------------
struct JsonDeleter {
    void operator()(struct json_object* object) const noexcept;
};
// A json-c object owned by the scope (released with json_object_put).
using UniqueJson = std::unique_ptr<struct json_object, JsonDeleter>;

// Whether the client id is known yet; every request of the client's own topic
// tree is refused until it is.
bool ClientIdKnown(KAVRO_Client* client);

// Formats a topic of the client's own tree: `pattern` takes the API version and
// the client id (read under the record's lock), then `level1` and `level2`.
// KAVRO_Error_InvalidArguments while the client id is unknown,
// KAVRO_Error_NoMemory when the text cannot be made.
KAVRO_Error FormatClientTopic(KAVRO_Client* client, UniqueText* topic, const char* pattern,
                              const char* level1 = nullptr, const char* level2 = nullptr);

// Adds `value` under `key` of `object`, which takes it over. A null `value`
// (it could not be made) gives `notMade`; a refused add gives `notAdded` and
// releases the value.
KAVRO_Error AddJsonMember(struct json_object* object, const char* key, struct json_object* value, KAVRO_Error notMade,
                          KAVRO_Error notAdded);

}  // namespace kavro

// The publish-completion handler of the main connection: the delivery of the
// outstanding deprovisioning message completes the deprovisioning.
void PublishCallback(struct mosquitto* mosq, void* callbackParam, int messageId);
#endif

#endif
