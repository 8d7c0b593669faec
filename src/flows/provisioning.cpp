// SPDX-License-Identifier: MIT
// The provisioning exchange: a connection on the provisioning port that
// publishes the certificate request and receives the client certificate.
#include "flows/provisioning.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <mutex>

#include "core/callback_scope.h"
#include "core/client_record.h"
#include "core/client_state.h"
#include "core/file_check.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/string_utils.h"
#include "credentials/certificate_request.h"
#include "credentials/certificate_store.h"
#include "credentials/durable_file.h"
#include "credentials/open_ssl_connector.h"
#include "flows/expiry_monitor.h"
#include "flows/renewal.h"
#include "protocol/publish.h"
#include "protocol/topic_levels.h"
#include "protocol/vocabulary.h"
#include "transport/connection.h"
#include "transport/table_lifetime.h"

namespace {

const char kCreateConnectorTopic[] = KAVRO_CREATE_CONNECTOR_TOPIC;
const char kCertBackLevel[] = "certBack";
const char kErrorLevel[] = "error";
constexpr int kDigestLength = 64;

// The key on disk and the pending request belong together: ProvisionClient
// writes a key and replaces the request, a reply is checked against that key
// and its certificate stored, and a refusal ends the request. All of these run
// under the client's exchange lock, so a repeated provisioning call cannot put
// a new key on disk between the check of a reply and the write of its
// certificate (which would leave a certificate beside a key it does not
// belong to), and a reply is checked against the pending request once. It is
// held only around file operations, never while a device program callback, a
// join or an MQTT library call runs: the replies take it on the network
// thread, where libmosquitto holds its own callback lock, and the MQTT calls
// that set up a connection take that kind of lock too; holding the exchange
// lock around them would order the two locks both ways.
//
// The start lock serialises whole provisioning calls, so that two calls
// cannot both start a connection; the network thread never takes it.
//
// No device program callback runs under either: the lines written under them
// are held back by a kavro::DeferredLog and handed over once they are
// released, or a log callback that waited for a reply being handled on the
// network thread would never return.
using ExchangeLock = std::lock_guard<std::mutex>;

std::mutex& ExchangeOf(KAVRO_Client* client) { return client->state->exchangeLock; }

const char kStaleSuffix[] = ".stale";

// A line that a step under the locks composed, written now: inside
// ProvisionClient's DeferredLog it reaches the device program once the locks
// are released.
void LogRefusal(KAVRO_Client* client, const kavro::UniqueText& line) {
    if (line) {
        LogMessage(client, KAVRO_LogLevel_Error, line.get());
    }
}

// A new key is about to be written: a certificate still in the folder belongs
// to an older key (the folder did not count as provisioned because the key or
// the authority file was missing) and beside the new key would make a pair
// that counts as provisioned and can never connect. It is renamed to
// "cert.crt.stale" first. Under the exchange lock.
bool SetStaleCertificateAside(KAVRO_Client* client, kavro::UniqueText* failure) {
    kavro::UniqueText certPath = kavro::CertificateFolderPath(client, KAVRO_CERT_FILE_NAME);
    kavro::UniqueText stalePath = kavro::Format("%s%s", certPath ? certPath.get() : "", kStaleSuffix);
    if (!certPath || !stalePath) {
        return false;
    }
    if (kavro::RenameFile(certPath.get(), stalePath.get()) != 0) {
        int error = errno;
        if (error == ENOENT || error == ENOTDIR) {
            return true;  // no certificate there (or no folder yet)
        }
        *failure = kavro::Format("ProvisionClient: could not set the old certificate \"%s\" aside, errno %d (%s)",
                                 certPath.get(), error, kavro::SystemText(error).text);
        return false;
    }
    kavro::SyncFolderOf(certPath.get());
    return true;
}

// The certificate set aside for a new key has served its purpose once a
// certificate of that key is stored: left there, it would sit for ever
// beside the two files that tools expect. Under the exchange lock.
void RemoveStaleCertificate(KAVRO_Client* client) {
    kavro::UniqueText certPath = kavro::CertificateFolderPath(client, KAVRO_CERT_FILE_NAME);
    kavro::UniqueText stalePath = kavro::Format("%s%s", certPath ? certPath.get() : "", kStaleSuffix);
    if (certPath && stalePath && unlink(stalePath.get()) == 0) {
        kavro::SyncFolderOf(certPath.get());
    }
}

enum class Reply { None, Certificate, Error };

// The kind of reply a topic's shape stands for: "<any>/certBack/<digest>" is
// a certificate, "<any>/certBack/<digest>/error" a refusal.
Reply ShapeOf(const kavro::TopicView& levels) {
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

// Whether the reply's digest is the pending request's. Call under the
// exchange lock, which every change of the pending request holds.
bool MatchesPending(KAVRO_Client* client, const kavro::TopicView& levels) {
    kavro::ClientLock lock(client);
    return client->provisionDigest != nullptr && strcmp(client->provisionDigest, levels[2]) == 0;
}

void LogUnsupportedTopic(KAVRO_Client* client, const char* topic) {
    kavro::LogFormatted(client, KAVRO_LogLevel_Warning,
                        "ProvisionMessageCallback: Recieved message on unsupported topic: [%s]", topic);
}

void ReportProvision(KAVRO_Client* client, KAVRO_Error err) {
    kavro::ReportTo(client, &KAVRO_ClientTag::OnProvision, err);
}

// Makes the provisioning connection and starts its network thread. Called
// under the start lock, so two calls cannot both start one; the table it
// replaces is retired, and the caller reaps once the lock is released. A
// connection that could not be made leaves no request pending.
KAVRO_Error StartProvisionConnection(KAVRO_Client* client, MosquittoInterface* mosquitto) {
    bool attempted = false;
    KAVRO_Error err = kavro::OpenConnection(client, kavro::Link::Provisioning, mosquitto, &attempted);
    if (err != KAVRO_Error_Success && attempted) {
        ExchangeLock exchange(ExchangeOf(client));
        FreeProvisionData(client);
    }
    return err;
}

void HandleCertificate(KAVRO_Client* client, const kavro::TopicView& levels, const struct mosquitto_message* message);
void HandleRefusal(KAVRO_Client* client, const kavro::TopicView& levels, const struct mosquitto_message* message);

}  // namespace

KAVRO_Error ProvisionClientInternal(KAVRO_Client* client, MosquittoInterface* mosquitto) {
    if (client == nullptr) {
        return KAVRO_Error_InvalidArguments;
    }
    if (kavro::Locked(client, [&] { return client->state->Ending(); })) {
        LogMessage(client, KAVRO_LogLevel_Warning, "KAVRO_ProvisionClient: the client is being deleted");
        return KAVRO_Error_Busy;
    }
    // Before anything reads the credentials: a renewal cut off between its
    // two renames is completed (or its leftovers removed), and what a crash
    // inside a write left behind goes.
    kavro::CompleteInterruptedRenewal(client);
    kavro::RemoveLeftoverTemporaries(client);
    (void)StartCertificateCheckingThread(client);
    kavro::FolderReport folder = kavro::InspectFolder(client);
    if (folder.finding == kavro::FolderFinding::Refused) {
        if (folder.line) {
            LogMessage(client, KAVRO_LogLevel_Error, folder.line.get());
        }
        return folder.refusal;
    }
    if (folder.finding == kavro::FolderFinding::Unprovisioned) {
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
    kavro::UniqueText certPath = kavro::CertificateFolderPath(client, KAVRO_CERT_FILE_NAME);
    if (!certPath) {
        return KAVRO_Error_NoMemory;
    }
    char* commonName = nullptr;
    if (const char* why = ReadCertificateCN(certPath.get(), &commonName)) {
        kavro::LogFormatted(client, KAVRO_LogLevel_Error,
                            "KAVRO_ProvisionClient: the client id cannot be read from the certificate \"%s\": %s",
                            certPath.get(), why);
        return KAVRO_Error_GetClientId;
    }
    {
        kavro::ClientLock lock(client);
        kavro::SetClientIdLocked(client, commonName);
    }
    // A call from inside the report would be reported again, and that report
    // would call again: from there the answer is the result alone.
    if (kavro::CallbackScope::Inside(client, kavro::CallbackScope::ProvisionReport)) {
        LogMessage(client, KAVRO_LogLevel_Info,
                   "KAVRO_ProvisionClient: already provisioned; not reported again inside OnProvisionClient");
        return KAVRO_Error_AlreadyProvisioned;
    }
    kavro::ReportTo(client, &KAVRO_ClientTag::OnProvisionClient, KAVRO_Error_AlreadyProvisioned,
                    kavro::CallbackScope::ProvisionReport);
    return KAVRO_Error_AlreadyProvisioned;
}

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

    // Whatever the folder's check, the key's write and the connection's set-up
    // log under the two locks reaches the device program once they are released.
    kavro::DeferredLog deferred(client);
    std::unique_lock<std::mutex> start(client->state->startLock);
    bool running = false;
    {
        ExchangeLock exchange(ExchangeOf(client));
        // A reply may have completed the exchange while the key was being
        // made; a new key now would no longer match the stored certificate.
        kavro::FolderReport folder = kavro::InspectFolder(client);
        if (folder.finding == kavro::FolderFinding::Provisioned) {
            return KAVRO_Error_AlreadyProvisioned;
        }
        if (folder.finding == kavro::FolderFinding::Refused) {
            LogRefusal(client, folder.line);
            return folder.refusal;
        }
        // The key goes to disk before the request is pending, so no connection
        // can send a request whose key the device does not hold; and never
        // beside a certificate of another key.
        kavro::UniqueText failure;
        bool written = SetStaleCertificateAside(client, &failure) &&
                       kavro::WriteFolderFile(client, KAVRO_KEY_FILE_NAME, key.get(),
                                              static_cast<int>(strlen(key.get())), &failure);
        key.reset();
        if (!written) {
            LogRefusal(client, failure);
            FreeProvisionData(client);
            return KAVRO_Error_CreatePrivateKey;
        }
        kavro::ClientLock lock(client);
        FreeProvisionDataLocked(client);
        client->provisionDigest = digest.release();
        client->provisionCert = request.release();
        client->provisionCertLen = length;
        running = kavro::LoopRunsLocked(client, kavro::Link::Provisioning);
    }
    if (running) {
        // A reply to the request replaced above no longer matches the digest.
        start.unlock();
        return SendMessageToAgent(client, kCreateConnectorTopic, published.get(), length, nullptr);
    }
    KAVRO_Error err = StartProvisionConnection(client, mosquitto);
    start.unlock();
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
        LogMessage(client, KAVRO_LogLevel_Error, "ProvisionMessageCallback: topic tokenise failed");
        return;
    }
    switch (ShapeOf(levels)) {
        case Reply::Certificate: HandleCertificate(client, levels, message); return;
        case Reply::Error: HandleRefusal(client, levels, message); return;
        case Reply::None: LogUnsupportedTopic(client, message->topic); return;
    }
}

namespace {

// The topic of one of the two replies, split, for the callers that hand the
// message over directly.
template <void (*handle)(KAVRO_Client*, const kavro::TopicView&, const struct mosquitto_message*)>
void HandleSplit(KAVRO_Client* client, const struct mosquitto_message* message, Reply kind) {
    kavro::TopicLevels levels(message->topic);
    if (!levels.valid()) {
        LogMessage(client, KAVRO_LogLevel_Error, "ProvisionMessageCallback: topic tokenise failed");
        return;
    }
    if (ShapeOf(levels) != kind) {
        LogUnsupportedTopic(client, message->topic);
        return;
    }
    handle(client, levels, message);
}

void HandleCertificate(KAVRO_Client* client, const kavro::TopicView& levels, const struct mosquitto_message* message) {
    kavro::UniqueText keyPath = kavro::CertificateFolderPath(client, KAVRO_KEY_FILE_NAME);
    kavro::UniqueText certPath = kavro::CertificateFolderPath(client, KAVRO_CERT_FILE_NAME);
    if (!keyPath || !certPath) {
        LogMessage(client, KAVRO_LogLevel_Error, "ProcessCertBack: Failed to create certificate folder path");
        ReportProvision(client, KAVRO_Error_CertifcateFolderPath);
        return;
    }
    const auto* payload = static_cast<const char*>(message->payload);
    const int payloadLen = message->payloadlen;

    enum class Outcome { Stale, Mismatch, WriteFailed, NoCommonName, Stored } outcome = Outcome::Stale;
    const char* cnFailure = nullptr;
    char* commonName = nullptr;
    kavro::UniqueText writeFailure;  // logged once the exchange lock is released
    {
        ExchangeLock exchange(ExchangeOf(client));
        if (MatchesPending(client, levels)) {
            // Only a certificate for the key on disk may replace anything:
            // stored blindly, a wrong payload would leave a device that counts
            // as provisioned and can never connect.
            kavro::SecretText key(GetFileContent(keyPath.get()));
            bool matches = key && CertificateMatchesPrivateKey(payload, payloadLen, key.get(),
                                                               static_cast<int>(strlen(key.get()))) == 1;
            key.reset();
            if (!matches) {
                outcome = Outcome::Mismatch;
            } else if ((cnFailure = kavro::CommonNameOfPem(payload, payloadLen, &commonName)) != nullptr) {
                // Stored, a certificate whose name cannot be a topic level
                // would make the device count as provisioned under an id it
                // can never use; a genuine reply can still complete the request.
                outcome = Outcome::NoCommonName;
            } else {
                FreeProvisionData(client);
                if (!kavro::WriteFolderFile(client, KAVRO_CERT_FILE_NAME, payload, payloadLen, &writeFailure)) {
                    outcome = Outcome::WriteFailed;
                } else {
                    RemoveStaleCertificate(client);
                    outcome = Outcome::Stored;
                }
            }
        }
    }
    switch (outcome) {
        case Outcome::Stale: LogUnsupportedTopic(client, message->topic); return;
        case Outcome::Mismatch:
            LogMessage(client, KAVRO_LogLevel_Error, "ProcessCertBack: certificate does not match the private key");
            ReportProvision(client, KAVRO_Error_CreateCertificate);
            return;
        case Outcome::WriteFailed:
            free(commonName);
            if (writeFailure) {
                LogMessage(client, KAVRO_LogLevel_Error, writeFailure.get());
            }
            LogMessage(client, KAVRO_LogLevel_Error, "ProcessCertBack: WriteCertificateFile failed");
            ReportProvision(client, KAVRO_Error_CreateCertificate);
            return;
        case Outcome::NoCommonName:
            kavro::LogFormatted(client, KAVRO_LogLevel_Error, "ProcessCertBack: ReadCertificateCN failed (%s)",
                                cnFailure);
            ReportProvision(client, KAVRO_Error_ReadCertificateCN);
            return;
        case Outcome::Stored: break;
    }
    {
        kavro::ClientLock lock(client);
        kavro::SetClientIdLocked(client, commonName);
    }
    ReportProvision(client, KAVRO_Error_Success);
}

void HandleRefusal(KAVRO_Client* client, const kavro::TopicView& levels, const struct mosquitto_message* message) {
    // The reader needs a terminated text; the network's bytes are taken only
    // up to the payload's length.
    const int payloadLen = message->payload != nullptr && message->payloadlen > 0 ? message->payloadlen : 0;
    kavro::UniqueText text(static_cast<char*>(malloc(static_cast<size_t>(payloadLen) + 1)));
    int code = 0;
    bool readable = false;
    if (text) {
        if (payloadLen > 0) {
            memcpy(text.get(), message->payload, static_cast<size_t>(payloadLen));
        }
        text.get()[payloadLen] = '\0';
        readable = ParseErrorMessage(text.get(), &code, nullptr) != 0;
    }
    bool pending = false;
    {
        ExchangeLock exchange(ExchangeOf(client));
        pending = MatchesPending(client, levels);
        // Only a refusal that can be read ends the exchange: dropped on an
        // unreadable one, the request would never be sent again and the
        // device would wait for ever without a word.
        if (pending && readable) {
            FreeProvisionData(client);
        }
    }
    if (!pending) {
        LogUnsupportedTopic(client, message->topic);
        return;
    }
    if (!text) {
        ReportProvision(client, KAVRO_Error_NoMemory);
        return;
    }
    if (!readable) {
        LogParseErrorMessage(client, message->topic, text.get());
        LogMessage(client, KAVRO_LogLevel_Warning,
                   "ProvisionMessageCallback: the refusal cannot be read; the request stays pending");
        ReportProvision(client, KAVRO_Error_WrongReply);
        return;
    }
    LogMessage(client, KAVRO_LogLevel_Error, "ProvisionMessageCallback: Failed to provision client");
    ReportProvision(client, ConvertApiError(code));
}

}  // namespace

void ProcessCertBack(KAVRO_Client* client, const struct mosquitto_message* message) {
    if (client == nullptr || message == nullptr || message->topic == nullptr || message->payload == nullptr ||
        message->payloadlen <= 0) {
        return;
    }
    HandleSplit<HandleCertificate>(client, message, Reply::Certificate);
}

void ProcessCertBackError(KAVRO_Client* client, const struct mosquitto_message* message) {
    if (client == nullptr || message == nullptr || message->topic == nullptr) {
        return;
    }
    HandleSplit<HandleRefusal>(client, message, Reply::Error);
}

void ProvisionCallback(KAVRO_Client* client, void* callbackParameter, KAVRO_Error err) {
    if (client == nullptr) {
        return;
    }
    KAVRO_OnProvisionClient onProvisionClient = kavro::Locked(client, [&] { return client->OnProvisionClient; });
    if (onProvisionClient != nullptr) {
        kavro::CallbackScope scope(client, kavro::CallbackScope::ProvisionReport);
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

namespace kavro {

void ResendPendingRequest(KAVRO_Client* client) {
    UniqueText request;
    int requestLen = 0;
    bool pending = false;
    {
        ClientLock lock(client);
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

}  // namespace kavro

// Exported beside the interface, and still under 1.0.0's version (core/export.h).
KAVRO_INTERNAL_VERSIONS(FreeProvisionData);
KAVRO_INTERNAL_VERSIONS(ProcessCertBack);
KAVRO_INTERNAL_VERSIONS(ProcessCertBackError);
KAVRO_INTERNAL_VERSIONS(ProvisionCallback);
KAVRO_INTERNAL_VERSIONS(ProvisionClient);
KAVRO_INTERNAL_VERSIONS(ProvisionClientInternal);
KAVRO_INTERNAL_VERSIONS(ProvisionMessageCallback);
