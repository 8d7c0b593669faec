// SPDX-License-Identifier: MIT
// Renewal: the new key and request, the replacement of the credentials (or of
// the authority certificate) with the reconnection that puts them to use, and
// the completion of a replacement that an interruption cut off.
//
// A replacement writes every new file beside the old one, flushed to the
// disk, before the connection goes down; then renames them over the old ones
// (the key first) and connects again. A failure before the renames changes
// nothing; a cut between them is completed at the next start. The
// reconnection makes a new table, and what the old one still holds would go
// with it: while the main connection holds messages, the renames and the
// reconnection wait for the broker's confirmations (a bounded time).
#include "flows/renewal.h"

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <utility>

#include "core/client_record.h"
#include "core/client_state.h"
#include "core/log.h"
#include "core/paths.h"
#include "credentials/certificate_request.h"
#include "credentials/certificate_store.h"
#include "credentials/durable_file.h"
#include "credentials/open_ssl_connector.h"
#include "protocol/publish.h"
#include "transport/connection.h"
#include "transport/delivery.h"
#include "transport/table_lifetime.h"

namespace kavro {

const char kNewKeyFileName[] = KAVRO_KEY_FILE_NAME ".renew";
const char kNewCertFileName[] = KAVRO_CERT_FILE_NAME ".renew";
const char kNewFileSuffix[] = ".renew";

}  // namespace kavro

namespace {

kavro::UniqueText Copy(const char* text) { return kavro::UniqueText(text != nullptr ? strdup(text) : nullptr); }

KAVRO_Error Report(KAVRO_Client* client, KAVRO_Error err) {
    CallOnCertificateRenewCallback(client, err);
    return err;
}

// --- files --------------------------------------------------------------------

// The permissions a replacement of `path` gets: those of the file in place,
// so that replacing it changes nothing but its content, or `fallback`.
mode_t ModeOf(const char* path, mode_t fallback) {
    struct stat st {};
    return stat(path, &st) == 0 ? (st.st_mode & 07777) : fallback;
}

void RemoveFile(const char* path) {
    if (path != nullptr) {
        (void)unlink(path);
    }
}

// --- the device program's callbacks around a reconnection ------------------------

// While the credentials are replaced, the device program sees neither the
// disconnection nor the reconnection; the renewal callback gets the latter's
// result. A reconnection whose hook is still in place has parked them already.
void ParkCallbacks(KAVRO_Client* client) {
    kavro::ClientLock lock(client);
    if (client->OnConnect == CertificateRenewOnConnectCallback) {
        return;
    }
    client->preserveUserDefinedOnConnectCallback = client->OnConnect;
    client->state->parkedOnDisconnect = client->OnDisconnect;
    client->OnConnect = CertificateRenewOnConnectCallback;
    client->OnDisconnect = nullptr;
}

void RestoreCallbacks(KAVRO_Client* client) {
    kavro::ClientLock lock(client);
    if (client->OnConnect != CertificateRenewOnConnectCallback) {
        return;  // nothing parked
    }
    client->OnConnect = client->preserveUserDefinedOnConnectCallback;
    client->OnDisconnect = client->state->parkedOnDisconnect;
    client->preserveUserDefinedOnConnectCallback = nullptr;
    client->state->parkedOnDisconnect = nullptr;
}

// One renewal at a time replaces files and reconnects, and none once the
// client is being deleted: KAVRO_DeleteClient waits for the one under way, so
// that the connection it makes is ended with the others.
class RenewalAdmission {
public:
    explicit RenewalAdmission(KAVRO_Client* client) : client_(client) {
        kavro::ClientState& state = *client_->state;
        pthread_mutex_lock(&client_->certCheckThreadMutex);
        admitted_ = !state.renewalsRefused && !state.renewalRunning;
        if (admitted_) {
            state.renewalRunning = true;
        }
        pthread_mutex_unlock(&client_->certCheckThreadMutex);
    }
    ~RenewalAdmission() {
        if (!admitted_) {
            return;
        }
        pthread_mutex_lock(&client_->certCheckThreadMutex);
        client_->state->renewalRunning = false;
        pthread_cond_broadcast(&client_->certCheckThreadCondition);
        pthread_mutex_unlock(&client_->certCheckThreadMutex);
    }
    RenewalAdmission(const RenewalAdmission&) = delete;
    RenewalAdmission& operator=(const RenewalAdmission&) = delete;
    bool admitted() const { return admitted_; }

private:
    KAVRO_Client* client_;
    bool admitted_ = false;
};

struct Replacement {
    const char* temporary;
    const char* final;
};

// Takes the main connection down, renames the new files (already written and
// flushed) over the old ones in the given order, and connects again with the
// renewal hook in place of OnConnect. Success means the reconnection is under
// way and its result will be reported by the hook; any other code is the
// failure to report. `renamed` tells how many files took their place; when
// none did, the new files are removed.
KAVRO_Error ReplaceFilesAndReconnect(KAVRO_Client* client, const Replacement* files, int count, int* renamed) {
    *renamed = 0;
    ParkCallbacks(client);
    KAVRO_Error err = kavro::CloseConnection(client, kavro::Link::Main);
    if (err == KAVRO_Error_Success) {
        while (*renamed < count && rename(files[*renamed].temporary, files[*renamed].final) == 0) {
            ++*renamed;
        }
        if (*renamed > 0) {
            kavro::SyncFolderOf(files[0].final);
        }
    }
    if (*renamed == 0) {
        for (int i = 0; i < count; ++i) {
            RemoveFile(files[i].temporary);
        }
    }
    if (err != KAVRO_Error_Success) {
        RestoreCallbacks(client);
        return err;
    }
    if (*renamed < count) {
        // Nothing or only the key took its place; what remains is completed at
        // the next start. The device program gets its callbacks and its
        // connection back rather than a silent loss of both.
        RestoreCallbacks(client);
        (void)ConnectInternal(client, nullptr);
        return KAVRO_Error_WritingToCertificateFile;
    }
    err = ConnectInternal(client, nullptr);
    if (err != KAVRO_Error_Success) {
        // Refused at once: the hook will never run, so it is undone here.
        RestoreCallbacks(client);
    }
    return err;
}

using kavro::ClientState;
using kavro::LinkState;
using kavro::SecretText;
using Waiting = kavro::ClientState::WaitingRenewal;

// Renames the new files of a client certificate's renewal over the old ones
// (the key first) and reconnects; `key` is the new key.
KAVRO_Error PutCredentialsInPlace(KAVRO_Client* client, const char* key) {
    kavro::UniqueText keyPath = kavro::CertificateFolderPath(client, KAVRO_KEY_FILE_NAME);
    kavro::UniqueText certPath = kavro::CertificateFolderPath(client, KAVRO_CERT_FILE_NAME);
    kavro::UniqueText newKeyPath = kavro::CertificateFolderPath(client, kavro::kNewKeyFileName);
    kavro::UniqueText newCertPath = kavro::CertificateFolderPath(client, kavro::kNewCertFileName);
    if (!keyPath || !certPath || !newKeyPath || !newCertPath) {
        return KAVRO_Error_NoMemory;
    }
    // The key goes first: a cut between the renames leaves the new key with the
    // new certificate beside it, which the next start puts in place.
    const Replacement files[] = {{newKeyPath.get(), keyPath.get()}, {newCertPath.get(), certPath.get()}};
    int renamed = 0;
    KAVRO_Error err = ReplaceFilesAndReconnect(client, files, 2, &renamed);
    if (renamed > 0) {
        kavro::ClientLock lock(client);
        if (client->newKeyContent != nullptr && strcmp(client->newKeyContent, key) == 0) {
            kavro::SecretDeleter()(client->newKeyContent);
            client->newKeyContent = nullptr;
        }
    }
    return err;
}

KAVRO_Error PutAuthorityInPlace(KAVRO_Client* client) {
    kavro::UniqueText newCaPath = kavro::AuthorityPathWith(client, kavro::kNewFileSuffix);
    if (!newCaPath) {
        return KAVRO_Error_NoMemory;
    }
    const Replacement files[] = {{newCaPath.get(), client->caFile}};
    int renamed = 0;
    return ReplaceFilesAndReconnect(client, files, 1, &renamed);
}

// Under ClientLock: a renewal waits for the main table in place. One that
// waited for an earlier table (the device program disconnected and connected
// again) is abandoned: its files are unused and are written anew.
bool RenewalWaitsLocked(KAVRO_Client* client) {
    Waiting& waiting = client->state->waitingRenewal;
    if (waiting.kind != Waiting::None && waiting.table != client->mosq && !waiting.claimed) {
        waiting = Waiting{};
    }
    return waiting.kind != Waiting::None;
}

// With the new files written: while the main connection holds messages, the
// replacement waits for them (true) and its outcome is reported when it is
// done; otherwise (false) it goes on at once.
bool WaitForHeldMessages(KAVRO_Client* client, Waiting::Kind kind, const char* key) {
    SecretText copy(key != nullptr ? strdup(key) : nullptr);
    if (key != nullptr && !copy) {
        return false;  // then at once, as if nothing were held
    }
    int held = 0;
    {
        kavro::ClientLock lock(client);
        ClientState& state = *client->state;
        LinkState link = state.main.state;
        bool running = link == LinkState::Connecting || link == LinkState::Connected || link == LinkState::Lost;
        held = state.main.held;
        if (!running || held == 0 || client->mosq == nullptr) {
            return false;
        }
        Waiting& waiting = state.waitingRenewal;
        waiting.kind = kind;
        waiting.table = client->mosq;
        waiting.deadline = std::chrono::steady_clock::now() + state.renewalWaitLimit;
        waiting.claimed = false;
        waiting.key = std::move(copy);
    }
    kavro::LogFormatted(client, KAVRO_LogLevel_Info, "Renewal: waiting for the broker to confirm %d messages", held);
    return true;
}

}  // namespace

namespace kavro {

// --- the two replacements ---------------------------------------------------------
//
// Each reports its own outcome, a failure at once and a reconnection through
// the hook. The reports of a replacement come while it is still admitted:
// a deletion waiting for it then finds the record intact.

KAVRO_Error InstallClientCertificate(KAVRO_Client* client, const char* certificate) {
    kavro::SecretText key(kavro::Locked(
        client, [&] { return client->newKeyContent != nullptr ? strdup(client->newKeyContent) : nullptr; }));
    // A certificate that no pending key of ours asked for, or that belongs to
    // another key, would leave the device with a pair that cannot connect.
    if (!key || !CertificateMatchesPrivateKey(certificate, static_cast<int>(strlen(certificate)), key.get(),
                                              static_cast<int>(strlen(key.get())))) {
        return Report(client, KAVRO_Error_WrongReply);
    }
    kavro::UniqueText certPath = kavro::CertificateFolderPath(client, KAVRO_CERT_FILE_NAME);
    kavro::UniqueText newKeyPath = kavro::CertificateFolderPath(client, kavro::kNewKeyFileName);
    kavro::UniqueText newCertPath = kavro::CertificateFolderPath(client, kavro::kNewCertFileName);
    if (!certPath || !newKeyPath || !newCertPath) {
        return Report(client, KAVRO_Error_NoMemory);
    }
    RenewalAdmission admission(client);
    // A renewal waiting to put its files in place owns them.
    if (!admission.admitted() || kavro::Locked(client, [&] { return RenewalWaitsLocked(client); })) {
        return Report(client, KAVRO_Error_Busy);
    }
    // Both new files exist before either replaces an old one: a failed write
    // leaves the old pair in place and the connection untouched. The key is
    // never readable by others, whatever an earlier file allowed.
    if (WriteToCertificateFile(newKeyPath.get(), key.get(), 0600) != KAVRO_Error_Success ||
        WriteToCertificateFile(newCertPath.get(), certificate, ModeOf(certPath.get(), 0644)) != KAVRO_Error_Success) {
        RemoveFile(newKeyPath.get());
        RemoveFile(newCertPath.get());
        return Report(client, KAVRO_Error_WritingToCertificateFile);
    }
    if (WaitForHeldMessages(client, Waiting::ClientCertificate, key.get())) {
        return KAVRO_Error_Success;  // reported once the files are in place
    }
    KAVRO_Error err = PutCredentialsInPlace(client, key.get());
    return err == KAVRO_Error_Success ? err : Report(client, err);
}

KAVRO_Error InstallAuthorityCertificate(KAVRO_Client* client, const char* newCa) {
    // The configuration is read once at creation; caFile does not change.
    const char* caFile = client->caFile;
    if (!kavro::IsPemCertificate(newCa)) {
        return Report(client, KAVRO_Error_WrongReply);
    }
    kavro::UniqueText newCaPath = kavro::AuthorityPathWith(client, kavro::kNewFileSuffix);
    if (!newCaPath) {
        return Report(client, KAVRO_Error_NoMemory);
    }
    RenewalAdmission admission(client);
    if (!admission.admitted() || kavro::Locked(client, [&] { return RenewalWaitsLocked(client); })) {
        return Report(client, KAVRO_Error_Busy);
    }
    KAVRO_Error err = WriteToCertificateFile(newCaPath.get(), newCa, ModeOf(caFile, 0644));
    if (err == KAVRO_Error_Success) {
        if (WaitForHeldMessages(client, Waiting::AuthorityCertificate, nullptr)) {
            return KAVRO_Error_Success;  // reported once the file is in place
        }
        err = PutAuthorityInPlace(client);
    }
    return err == KAVRO_Error_Success ? err : Report(client, err);
}

void SettleWaitingRenewal(KAVRO_Client* client) {
    Waiting::Kind kind = Waiting::None;
    SecretText key;
    int held = 0;
    {
        ClientLock lock(client);
        Waiting& waiting = client->state->waitingRenewal;
        if (waiting.kind == Waiting::None || waiting.claimed || waiting.table != client->mosq) {
            return;
        }
        held = client->state->main.held;
        if (held > 0 && std::chrono::steady_clock::now() < waiting.deadline) {
            return;
        }
        waiting.claimed = true;
        kind = waiting.kind;
        key = std::move(waiting.key);
    }
    RenewalAdmission admission(client);
    if (!admission.admitted()) {
        // A deletion under way, or another renewal step for a moment: the
        // next confirmation, refusal or attempt tries again.
        ClientLock lock(client);
        client->state->waitingRenewal.claimed = false;
        client->state->waitingRenewal.key = std::move(key);
        return;
    }
    if (held > 0) {
        LogFormatted(client, KAVRO_LogLevel_Warning,
                     "Renewal: the broker has not confirmed %d messages in time; the reconnection goes on", held);
    }
    KAVRO_Error err =
        kind == Waiting::ClientCertificate ? PutCredentialsInPlace(client, key.get()) : PutAuthorityInPlace(client);
    {
        ClientLock lock(client);
        client->state->waitingRenewal = Waiting{};
    }
    if (err != KAVRO_Error_Success) {
        (void)Report(client, err);
    }
}

KAVRO_Error WriteToCertificateFile(const char* filePath, const char* content, mode_t mode) {
    if (filePath == nullptr || content == nullptr) {
        return KAVRO_Error_WritingToCertificateFile;
    }
    return kavro::WriteNewFile(filePath, content, strlen(content), mode) ? KAVRO_Error_Success
                                                                         : KAVRO_Error_WritingToCertificateFile;
}

KAVRO_Error RenewClientCertificate(KAVRO_Client* client) {
    if (client == nullptr) {
        return KAVRO_Error_InvalidArguments;
    }
    // A crash inside an earlier write may have left key material behind.
    RemoveLeftoverTemporaries(client);
    kavro::UniqueText topic;
    KAVRO_Error err = FormatClientTopic(client, &topic, "/%s/%s/renewCertificate");
    if (err != KAVRO_Error_Success) {
        return Report(client, err);
    }
    kavro::UniqueText request;
    kavro::SecretText key;
    int requestLength = 0;
    err = kavro::MakeCertificateRequest(client, &request, &requestLength, &key);
    if (err != KAVRO_Error_Success) {
        return Report(client, err);
    }
    // The record keeps the request and the key; the publication works on a
    // copy, which no other thread can replace under it.
    kavro::UniqueText sent = Copy(request.get());
    if (!sent) {
        return Report(client, KAVRO_Error_NoMemory);
    }
    const char* storedRequest = request.get();
    const char* storedKey = key.get();
    {
        kavro::ClientLock lock(client);
        free(client->provisionCert);
        client->provisionCert = request.release();
        client->provisionCertLen = static_cast<int>(requestLength);
        SecretDeleter()(client->newKeyContent);
        client->newKeyContent = key.release();
    }
    err = SendMessageToAgent(client, topic.get(), sent.get(), static_cast<int>(requestLength), nullptr);
    if (err != KAVRO_Error_Success) {
        {
            kavro::ClientLock lock(client);
            if (client->provisionCert == storedRequest) {
                free(client->provisionCert);
                client->provisionCert = nullptr;
                client->provisionCertLen = 0;
            }
            if (client->newKeyContent == storedKey) {
                SecretDeleter()(client->newKeyContent);
                client->newKeyContent = nullptr;
            }
        }
        return Report(client, err);
    }
    return KAVRO_Error_Success;  // the new certificate is awaited
}

void DropPendingRenewal(KAVRO_Client* client) {
    if (client == nullptr) {
        return;
    }
    Waiting::Kind abandoned = Waiting::None;
    {
        ClientLock lock(client);
        SecretDeleter()(client->newKeyContent);
        client->newKeyContent = nullptr;
        // A renewal whose files wait for the held messages: the device is
        // going, and a new key must not stay behind on the disk.
        Waiting& waiting = client->state->waitingRenewal;
        if (waiting.kind != Waiting::None && !waiting.claimed) {
            abandoned = waiting.kind;
            waiting = Waiting{};
        }
    }
    if (abandoned == Waiting::ClientCertificate) {
        RemoveFile(CertificateFolderPath(client, kNewKeyFileName).get());
        RemoveFile(CertificateFolderPath(client, kNewCertFileName).get());
    } else if (abandoned == Waiting::AuthorityCertificate) {
        RemoveFile(AuthorityPathWith(client, kNewFileSuffix).get());
    }
}

void EndRenewals(KAVRO_Client* client) {
    if (client == nullptr) {
        return;
    }
    pthread_mutex_lock(&client->certCheckThreadMutex);
    client->state->renewalsRefused = true;
    while (client->state->renewalRunning) {
        pthread_cond_wait(&client->certCheckThreadCondition, &client->certCheckThreadMutex);
    }
    pthread_mutex_unlock(&client->certCheckThreadMutex);
}

void CompleteInterruptedRenewal(KAVRO_Client* client) {
    if (client == nullptr || client->certFolder == nullptr) {
        return;
    }
    kavro::UniqueText keyPath = kavro::CertificateFolderPath(client, KAVRO_KEY_FILE_NAME);
    kavro::UniqueText certPath = kavro::CertificateFolderPath(client, KAVRO_CERT_FILE_NAME);
    kavro::UniqueText newKeyPath = kavro::CertificateFolderPath(client, kNewKeyFileName);
    kavro::UniqueText newCertPath = kavro::CertificateFolderPath(client, kNewCertFileName);
    kavro::UniqueText newCaPath = kavro::AuthorityPathWith(client, kNewFileSuffix);
    if (!keyPath || !certPath || !newKeyPath || !newCertPath) {
        return;
    }
    RenewalAdmission admission(client);
    if (!admission.admitted()) {
        return;
    }
    kavro::UniqueText newCertificate(GetFileContent(newCertPath.get()));
    if (newCertificate) {
        kavro::SecretText key(GetFileContent(keyPath.get()));
        if (key && CertificateMatchesPrivateKey(newCertificate.get(), static_cast<int>(strlen(newCertificate.get())),
                                                key.get(), static_cast<int>(strlen(key.get())))) {
            // The new key took its place and the certificate did not.
            if (rename(newCertPath.get(), certPath.get()) == 0) {
                kavro::SyncFolderOf(certPath.get());
            }
        }
    }
    // Whatever else is left was written before any old file was replaced, so
    // the old files in place still belong together.
    RemoveFile(newCertPath.get());
    RemoveFile(newKeyPath.get());
    RemoveFile(newCaPath.get());
}

}  // namespace kavro

void CallOnCertificateRenewCallback(KAVRO_Client* client, KAVRO_Error err) {
    if (client == nullptr) {
        return;
    }
    kavro::ReportTo(client, &KAVRO_ClientTag::OnCertificateRenew, err);
    if (err != KAVRO_Error_Success) {
        kavro::LogFormatted(client, KAVRO_LogLevel_Error, "Failed to renew the Certificate: error - %d", err);
    }
}

void CertificateRenewOnConnectCallback(KAVRO_Client* client, void*, KAVRO_Error err) {
    if (client == nullptr) {
        return;
    }
    CallOnCertificateRenewCallback(client, err);
    RestoreCallbacks(client);
}
