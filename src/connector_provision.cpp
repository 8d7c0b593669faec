// The provisioning exchange: a connection on the provisioning port that
// publishes the certificate request and receives the client certificate.
#include <errno.h>
#include <limits.h>
#include <openssl/crypto.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>

#include "certificate_monitor.h"
#include "connector_provision.h"
#include "open_ssl_connector.h"

namespace {

const char kProvisionMqttId[] = "myid";
const char kCreateConnectorTopic[] = "/createConnector";
const char kCertBackFilter[] = "/certBack/#";
const char kCertBackLevel[] = "certBack";
const char kErrorLevel[] = "error";
constexpr int kDigestLength = 64;

// The key on disk and the pending request belong together: ProvisionClient
// writes a key and replaces the request, ProcessCertBack checks a reply
// against that key and stores the certificate. Both run these steps under the
// exchange lock, so a repeated provisioning call cannot put a new key on disk
// between the check of a reply and the write of its certificate (which would
// leave a certificate beside a key it does not belong to). It is held only
// around file operations, never while a device program callback, a join or an
// MQTT library call runs: ProcessCertBack takes it on the network thread,
// where libmosquitto holds its own callback lock, and the MQTT calls that set
// up a connection take that kind of lock too; holding the exchange lock
// around them would order the two locks both ways.
//
// The start lock serialises whole provisioning calls, so that two calls
// cannot both start a connection; the network thread never takes it.
//
// Both are recursive because WriteCertificateFile logs, and a log callback may
// call back into provisioning on the same thread.
pthread_mutex_t exchangeMutex = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
pthread_mutex_t startMutex = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;

class ScopedLock {
public:
    explicit ScopedLock(pthread_mutex_t* mutex) : mutex_(mutex) { pthread_mutex_lock(mutex_); }
    ~ScopedLock() { Unlock(); }
    void Unlock() {
        if (locked_) {
            locked_ = false;
            pthread_mutex_unlock(mutex_);
        }
    }
    ScopedLock(const ScopedLock&) = delete;
    ScopedLock& operator=(const ScopedLock&) = delete;

private:
    pthread_mutex_t* mutex_;
    bool locked_ = true;
};

class ExchangeLock : public ScopedLock {
public:
    ExchangeLock() : ScopedLock(&exchangeMutex) {}
};

class StartLock : public ScopedLock {
public:
    StartLock() : ScopedLock(&startMutex) {}
};

enum class Reply { None, Certificate, Error };

// The kind of reply a topic's shape stands for: "<any>/certBack/<digest>" is
// a certificate, "<any>/certBack/<digest>/error" a refusal.
Reply ShapeOf(const kavro::TopicLevels& levels) {
    if (levels.count() < 3 || !levels.Is(1, kCertBackLevel) || levels[2] == nullptr) {
        return Reply::None;
    }
    if (levels.count() == 3) {
        return Reply::Certificate;
    }
    if (levels.count() == 4 && levels.Is(3, kErrorLevel)) {
        return Reply::Error;
    }
    return Reply::None;
}

void FreeProvisionDataLocked(KAVRO_Client* client) {
    free(client->provisionDigest);
    free(client->provisionCert);
    client->provisionDigest = nullptr;
    client->provisionCert = nullptr;
    client->provisionCertLen = 0;
}

// Whether the topic is a reply of the kind `kind` to the pending request. With
// `claim`, the pending request is released in the same step, so that of two
// replies (or a reply and a repeated call) only one takes it.
bool MatchesPending(KAVRO_Client* client, const kavro::TopicLevels& levels, Reply kind, bool claim) {
    if (ShapeOf(levels) != kind || kind == Reply::None) {
        return false;
    }
    kavro::ClientLock lock(client);
    if (client->provisionDigest == nullptr || strcmp(client->provisionDigest, levels[2]) != 0) {
        return false;
    }
    if (claim) {
        FreeProvisionDataLocked(client);
    }
    return true;
}

void LogUnsupportedTopic(KAVRO_Client* client, const char* topic) {
    kavro::LogFormatted(client, "ProvisionMessageCallback: Recieved message on unsupported topic: [%s]", topic);
}

void ReportProvision(KAVRO_Client* client, KAVRO_Error err) {
    kavro::ReportTo(client, &KAVRO_ClientTag::OnProvision, err);
}

// Runs on every (re)connection of the provisioning connection: without the
// subscription no reply could arrive, and a request published before a
// connection loss may never have reached the agent, so it goes out again.
void ConnectCallback(struct mosquitto* mosq, void* obj, int result) {
    if (mosq == nullptr || obj == nullptr) {
        return;
    }
    auto* client = static_cast<KAVRO_Client*>(obj);
    if (result != 0) {
        ReportProvision(client, kavro::RefusalToError(result));
        return;
    }
    int subscribed = MOSQ_ERR_NO_CONN;
    {
        kavro::TableUse table(client, &KAVRO_ClientTag::mosqProvision);
        if (table.get() == nullptr) {
            return;  // the connection has been ended meanwhile
        }
        subscribed = table.get()->mosquittoSubscribeFunction(table.get(), nullptr, kCertBackFilter, 2);
    }
    if (subscribed != MOSQ_ERR_SUCCESS) {
        ReportProvision(client, kavro::SubscribeResultToError(subscribed));
        return;
    }
    kavro::UniqueText request;
    int requestLen = 0;
    bool pending = false;
    {
        kavro::ClientLock lock(client);
        if (client->provisionCert != nullptr) {
            pending = true;
            requestLen = client->provisionCertLen;
            request.reset(static_cast<char*>(malloc(static_cast<size_t>(requestLen) + 1)));
            if (request) {
                memcpy(request.get(), client->provisionCert, static_cast<size_t>(requestLen));
                request.get()[requestLen] = '\0';
            }
        }
    }
    if (!pending) {
        return;  // the exchange has ended
    }
    KAVRO_Error err = request ? SendMessageToAgent(client, kCreateConnectorTopic, request.get(), requestLen, nullptr)
                              : KAVRO_Error_NoMemory;
    if (err != KAVRO_Error_Success) {
        ReportProvision(client, err);
    }
}

// Makes the provisioning connection and starts its network thread. Called
// under the start lock, so two calls cannot both start one; the table it
// replaces is retired, and the caller reaps once the lock is released.
KAVRO_Error StartProvisionConnection(KAVRO_Client* client, MosquittoInterface* mosquitto) {
    errno = 0;
    MosquittoInterface* table = client->createMosquittoClientFunction(mosquitto, kProvisionMqttId, 1, client);
    int reason = errno;
    {
        kavro::ClientLock lock(client);
        if (client->mosqProvision != table) {
            kavro::RetireTableLocked(client, client->mosqProvision);
        }
        client->mosqProvision = table;
    }
    if (table == nullptr) {
        return reason == ENOMEM ? KAVRO_Error_NoMemory : KAVRO_Error_InvalidArguments;
    }
    (void)table->mosquittoReconnectDelaySetFunction(table, 1, 1, 0);
    table->mosquittoConnectCallbackSetFunction(table, ConnectCallback);
    table->mosquittMessageCallbackSetFunction(table, ProvisionMessageCallback);

    kavro::UniqueText caFile, mqttHost;
    int port = 0, keepAlive = 0;
    {
        kavro::ClientLock lock(client);
        caFile = kavro::Format("%s", client->caFile);
        mqttHost = kavro::Format("%s", client->mqttHost);
        port = client->mqttProvisionPort;
        keepAlive = client->mqttKeepAlive;
    }
    if (!caFile || !mqttHost) {
        return KAVRO_Error_NoMemory;
    }
    // The broker's side of TLS only: the device has no certificate yet.
    if (table->mosquittoTlsSetFunction(table, caFile.get(), nullptr, nullptr, nullptr, nullptr) != 0) {
        return KAVRO_Error_TlsSetFailed;
    }
    int result = table->mosquittoConnectAsyncFunction(table, mqttHost.get(), port, keepAlive);
    if (result != MOSQ_ERR_SUCCESS) {
        FreeProvisionData(client);
        return kavro::ConnectResultToError(result);
    }
    result = table->mosquittoLoopStartFunction(table);
    if (result != MOSQ_ERR_SUCCESS) {
        FreeProvisionData(client);
        return kavro::LoopStartResultToError(result);
    }
    kavro::ClientLock lock(client);
    client->provisionLoopStarted = 1;
    return KAVRO_Error_Success;
}

}  // namespace

KAVRO_Error ProvisionClientInternal(KAVRO_Client* client, MosquittoInterface* mosquitto) {
    if (client == nullptr) {
        return KAVRO_Error_InvalidArguments;
    }
    // Before anything reads the credentials: a renewal cut off between its
    // two renames is completed (or its leftovers removed).
    kavro::CompleteInterruptedRenewal(client);
    (void)StartCertificateCheckingThread(client);
    if (CheckCertificates(client) != 1) {
        {
            kavro::ClientLock lock(client);
            client->OnProvision = ProvisionCallback;
        }
        KAVRO_Error err = ProvisionClient(client, mosquitto);
        if (err != KAVRO_Error_AlreadyProvisioned) {
            return err;
        }
        // A reply completed the exchange while this call made its request:
        // the device is provisioned now and is reported as such.
    }
    kavro::UniqueText certPath =
        kavro::Locked(client, [&] { return kavro::Format("%s/%s", client->certFolder, KAVRO_CERT_FILE_NAME); });
    if (!certPath) {
        return KAVRO_Error_NoMemory;
    }
    char* commonName = nullptr;
    if (ReadCertificateCN(certPath.get(), &commonName) != nullptr) {
        return KAVRO_Error_GetClientId;
    }
    {
        kavro::ClientLock lock(client);
        free(client->clientId);
        client->clientId = commonName;
    }
    kavro::ReportTo(client, &KAVRO_ClientTag::OnProvisionClient, KAVRO_Error_AlreadyProvisioned);
    return KAVRO_Error_AlreadyProvisioned;
}

namespace kavro {

KAVRO_Error MakeCertificateRequest(KAVRO_Client* client, UniqueText* request, int* requestLength, SecretText* key) {
    static const char kDefaultCommonName[] = "IOT-Client";
    static const char kOrganization[] = "QuillmountCorp";
    UniqueText commonName = Locked(client, [&] {
        const char* name = client->clientName;
        return Format("%s", name != nullptr && name[0] != '\0' ? name : kDefaultCommonName);
    });
    if (!commonName) {
        return KAVRO_Error_NoMemory;
    }
    char* requestOut = nullptr;
    long requestLen = 0;
    char* keyOut = nullptr;
    const char* failure = CreateCSR(commonName.get(), kOrganization, &requestOut, &requestLen, &keyOut);
    request->reset(requestOut);
    key->reset(keyOut);
    if (failure != nullptr || !*request || !*key || requestLen <= 0 || requestLen > INT_MAX) {
        request->reset();
        key->reset();
        return KAVRO_Error_CreateProvisionCertificate;
    }
    *requestLength = static_cast<int>(requestLen);
    return KAVRO_Error_Success;
}

}  // namespace kavro

KAVRO_Error ProvisionClient(KAVRO_Client* client, MosquittoInterface* mosquitto) {
    if (client == nullptr) {
        return KAVRO_Error_InvalidArguments;
    }
    kavro::UniqueText request;
    kavro::SecretText key;
    int length = 0;
    KAVRO_Error made = kavro::MakeCertificateRequest(client, &request, &length, &key);
    if (made != KAVRO_Error_Success) {
        return made;
    }
    // Everything is allocated before anything changes, so that running out of
    // memory leaves an earlier exchange as it was.
    kavro::UniqueText digest(static_cast<char*>(malloc(kDigestLength + 1)));
    kavro::UniqueText published(static_cast<char*>(malloc(static_cast<size_t>(length) + 1)));
    if (!digest || !published) {
        return KAVRO_Error_NoMemory;
    }
    sha256(request.get(), digest.get());
    memcpy(published.get(), request.get(), static_cast<size_t>(length) + 1);

    StartLock start;
    bool running = false;
    {
        ExchangeLock exchange;
        // A reply may have completed the exchange while the key was being
        // made; a new key now would no longer match the stored certificate.
        if (CheckCertificates(client) == 1) {
            return KAVRO_Error_AlreadyProvisioned;
        }
        // The key goes to disk before the request is pending, so no connection
        // can send a request whose key the device does not hold.
        int written = WriteCertificateFile(client, KAVRO_KEY_FILE_NAME, key.get(), static_cast<int>(strlen(key.get())));
        key.reset();
        if (written != 1) {
            FreeProvisionData(client);
            return KAVRO_Error_CreatePrivateKey;
        }
        kavro::ClientLock lock(client);
        FreeProvisionDataLocked(client);
        client->provisionDigest = digest.release();
        client->provisionCert = request.release();
        client->provisionCertLen = length;
        running = client->provisionLoopStarted != 0;
    }
    if (running) {
        // A reply to the request replaced above no longer matches the digest.
        start.Unlock();
        return SendMessageToAgent(client, kCreateConnectorTopic, published.get(), length, nullptr);
    }
    KAVRO_Error err = StartProvisionConnection(client, mosquitto);
    start.Unlock();
    kavro::ReapRetiredTables(client);
    return err;
}

void ProvisionMessageCallback(struct mosquitto* mosq, void* obj, const struct mosquitto_message* message) {
    if (mosq == nullptr || obj == nullptr || message == nullptr || message->payloadlen <= 0 ||
        message->payload == nullptr || message->topic == nullptr) {
        return;
    }
    auto* client = static_cast<KAVRO_Client*>(obj);
    kavro::TopicLevels levels(message->topic);
    if (!levels.valid()) {
        LogMessage(client, "ProvisionMessageCallback: topic tokenise failed");
        return;
    }
    Reply kind = ShapeOf(levels);
    if (kind == Reply::None || !MatchesPending(client, levels, kind, false)) {
        LogUnsupportedTopic(client, message->topic);
        return;
    }
    if (kind == Reply::Certificate) {
        ProcessCertBack(client, message);
    } else {
        ProcessCertBackError(client, message);
    }
}

void ProcessCertBack(KAVRO_Client* client, const struct mosquitto_message* message) {
    if (client == nullptr || message == nullptr || message->topic == nullptr || message->payload == nullptr ||
        message->payloadlen <= 0) {
        return;
    }
    kavro::TopicLevels levels(message->topic);
    if (!levels.valid()) {
        LogMessage(client, "ProvisionMessageCallback: topic tokenise failed");
        return;
    }
    kavro::UniqueText keyPath, certPath;
    {
        kavro::ClientLock lock(client);
        keyPath = kavro::Format("%s/%s", client->certFolder, KAVRO_KEY_FILE_NAME);
        certPath = kavro::Format("%s/%s", client->certFolder, KAVRO_CERT_FILE_NAME);
    }
    if (!keyPath || !certPath) {
        LogMessage(client, "ProcessCertBack: Failed to create certificate folder path");
        ReportProvision(client, KAVRO_Error_CertifcateFolderPath);
        return;
    }
    const auto* payload = static_cast<const char*>(message->payload);
    const int payloadLen = message->payloadlen;

    enum class Outcome { Stale, Mismatch, WriteFailed, NoCommonName, Stored } outcome = Outcome::Stale;
    const char* cnFailure = nullptr;
    char* commonName = nullptr;
    {
        ExchangeLock exchange;
        if (MatchesPending(client, levels, Reply::Certificate, false)) {
            // Only a certificate for the key on disk may replace anything:
            // stored blindly, a wrong payload would leave a device that counts
            // as provisioned and can never connect.
            kavro::SecretText key(GetFileContent(keyPath.get()));
            bool matches = key && CertificateMatchesPrivateKey(payload, payloadLen, key.get(),
                                                               static_cast<int>(strlen(key.get()))) == 1;
            key.reset();
            if (!matches) {
                outcome = Outcome::Mismatch;
            } else if (!MatchesPending(client, levels, Reply::Certificate, true)) {
                outcome = Outcome::Stale;  // an error reply ended the exchange meanwhile
            } else if (WriteCertificateFile(client, KAVRO_CERT_FILE_NAME, payload, payloadLen) != 1) {
                outcome = Outcome::WriteFailed;
            } else {
                cnFailure = ReadCertificateCN(certPath.get(), &commonName);
                outcome = cnFailure != nullptr ? Outcome::NoCommonName : Outcome::Stored;
            }
        }
    }
    switch (outcome) {
        case Outcome::Stale: LogUnsupportedTopic(client, message->topic); return;
        case Outcome::Mismatch:
            LogMessage(client, "ProcessCertBack: certificate does not match the private key");
            ReportProvision(client, KAVRO_Error_CreateCertificate);
            return;
        case Outcome::WriteFailed:
            LogMessage(client, "ProcessCertBack: WriteCertificateFile failed");
            ReportProvision(client, KAVRO_Error_CreateCertificate);
            return;
        case Outcome::NoCommonName:
            kavro::LogFormatted(client, "ProcessCertBack: ReadCertificateCN failed (%s)", cnFailure);
            ReportProvision(client, KAVRO_Error_ReadCertificateCN);
            return;
        case Outcome::Stored: break;
    }
    {
        kavro::ClientLock lock(client);
        free(client->clientId);
        client->clientId = commonName;
    }
    ReportProvision(client, KAVRO_Error_Success);
}

void ProcessCertBackError(KAVRO_Client* client, const struct mosquitto_message* message) {
    if (client == nullptr || message == nullptr || message->topic == nullptr) {
        return;
    }
    kavro::TopicLevels levels(message->topic);
    if (!levels.valid()) {
        LogMessage(client, "ProvisionMessageCallback: topic tokenise failed");
        return;
    }
    if (!MatchesPending(client, levels, Reply::Error, true)) {
        LogUnsupportedTopic(client, message->topic);
        return;
    }
    LogMessage(client, "ProvisionMessageCallback: Failed to provision client");
    // The reader needs a terminated text; the network's bytes are taken only
    // up to the payload's length.
    const int payloadLen = message->payload != nullptr && message->payloadlen > 0 ? message->payloadlen : 0;
    kavro::UniqueText text(static_cast<char*>(malloc(static_cast<size_t>(payloadLen) + 1)));
    if (!text) {
        ReportProvision(client, KAVRO_Error_NoMemory);
        return;
    }
    if (payloadLen > 0) {
        memcpy(text.get(), message->payload, static_cast<size_t>(payloadLen));
    }
    text.get()[payloadLen] = '\0';
    int code = 0;
    if (!ParseErrorMessage(text.get(), &code, nullptr)) {
        LogParseErrorMessage(client, message->topic, text.get());
        return;
    }
    ReportProvision(client, ConvertApiError(code));
}

void ProvisionCallback(KAVRO_Client* client, void* callbackParameter, KAVRO_Error err) {
    if (client == nullptr) {
        return;
    }
    KAVRO_OnProvisionClient onProvisionClient = kavro::Locked(client, [&] { return client->OnProvisionClient; });
    if (onProvisionClient != nullptr) {
        onProvisionClient(client, callbackParameter, err);
    }
}

void FreeProvisionData(KAVRO_Client* client) {
    if (client == nullptr) {
        return;
    }
    kavro::ClientLock lock(client);
    FreeProvisionDataLocked(client);
}

void ProvisionDisconnect(KAVRO_Client* client) {
    if (client == nullptr) {
        return;
    }
    kavro::TableUse table = [&] {
        kavro::ClientLock lock(client);
        MosquittoInterface* running = client->provisionLoopStarted ? client->mosqProvision : nullptr;
        client->provisionLoopStarted = 0;
        return kavro::TableUse(client, running, kavro::TableUse::Locked{});
    }();
    MosquittoInterface* t = table.get();
    if (t == nullptr) {
        return;
    }
    int result = t->mosquittoDisconnectFunction(t);
    if (result == MOSQ_ERR_INVAL || result == MOSQ_ERR_NOT_SUPPORTED) {
        return;
    }
    // On the provisioning thread itself (KAVRO_Connect inside
    // OnProvisionClient) the loop stop only asks the loop to end.
    (void)t->mosquittoLoopStopFunction(t, result != MOSQ_ERR_SUCCESS);
}
