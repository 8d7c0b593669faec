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
#include <new>
#include <utility>

#include "core/client_record.h"
#include "core/client_state.h"
#include "core/lifecycle_operations.h"
#include "core/log.h"
#include "core/paths.h"
#include "credentials/certificate_request.h"
#include "credentials/certificate_store.h"
#include "credentials/durable_file.h"
#include "credentials/open_ssl_connector.h"
#include "protocol/publish.h"
#include "protocol/topic_levels.h"
#include "transport/connection.h"
#include "transport/delivery.h"
#include "transport/outbox_feed.h"
#include "transport/table_lifetime.h"

namespace kavro {

const char kNewKeyFileName[] = KAVRO_KEY_FILE_NAME ".renew";
const char kNewCertFileName[] = KAVRO_CERT_FILE_NAME ".renew";
const char kNewFileSuffix[] = ".renew";

}  // namespace kavro

namespace {

kavro::UniqueText Copy(const char* text) { return kavro::UniqueText(text != nullptr ? strdup(text) : nullptr); }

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

// A renewal is done once all its new files are in place; a new client
// certificate also gives the expiry that the counters report.
void CountRenewal(KAVRO_Client* client, int moved, int count) {
    if (moved != count) {
        return;
    }
    kavro::Count(client->state->counters.renewalsDone);
    kavro::UniqueText certPath = kavro::CertificateFolderPath(client, KAVRO_CERT_FILE_NAME);
    int64_t expiry = certPath ? kavro::CertificateNotAfter(certPath.get()) : 0;
    if (expiry != 0) {
        client->state->counters.certificateExpiry.store(expiry, std::memory_order_relaxed);
    }
}

// Puts the files in place. With `reconnect`, through the replacement of the
// main connection (the renewal's report then comes with the new connection's
// outcome; any other result is the failure to report); without, the main
// connection has been closed by a disconnection or deletion, and the next
// connection uses them. A close that failed leaves the new files removed.
// *moved: how many took their place.
KAVRO_Error PutInPlace(KAVRO_Client* client, const kavro::FileMove* moves, int count, bool reconnect, int* moved) {
    KAVRO_Error err = KAVRO_Error_Success;
    if (!reconnect) {
        *moved = kavro::PutFilesInPlace(moves, count);
        CountRenewal(client, *moved, count);
        // Nothing or only the key took its place: what remains is completed
        // at the next start.
        return *moved == count ? KAVRO_Error_Success : KAVRO_Error_WritingToCertificateFile;
    }
    err = kavro::ReplaceMainConnection(client, moves, count, kavro::FirstReport::Renewal, moved);
    kavro::ReapRetiredTables(client);
    CountRenewal(client, *moved, count);
    if (*moved == 0 && err != KAVRO_Error_WritingToCertificateFile && err != KAVRO_Error_Success) {
        for (int i = 0; i < count; ++i) {
            RemoveFile(moves[i].from);
        }
    }
    return err;
}

using kavro::ClientState;
using kavro::LinkState;
using kavro::Phase;
using kavro::SecretText;
using Waiting = kavro::ClientState::WaitingRenewal;

// Renames the new files of a client certificate's renewal over the old ones
// (the key first); `key` is the new key.
KAVRO_Error PutCredentialsInPlace(KAVRO_Client* client, const char* key, bool reconnect) {
    kavro::UniqueText keyPath = kavro::CertificateFolderPath(client, KAVRO_KEY_FILE_NAME);
    kavro::UniqueText certPath = kavro::CertificateFolderPath(client, KAVRO_CERT_FILE_NAME);
    kavro::UniqueText newKeyPath = kavro::CertificateFolderPath(client, kavro::kNewKeyFileName);
    kavro::UniqueText newCertPath = kavro::CertificateFolderPath(client, kavro::kNewCertFileName);
    if (!keyPath || !certPath || !newKeyPath || !newCertPath) {
        return KAVRO_Error_NoMemory;
    }
    // The key goes first: a cut between the renames leaves the new key with the
    // new certificate beside it, which the next start puts in place.
    const kavro::FileMove files[] = {{newKeyPath.get(), keyPath.get()}, {newCertPath.get(), certPath.get()}};
    int moved = 0;
    KAVRO_Error err = PutInPlace(client, files, 2, reconnect, &moved);
    if (moved > 0 && key != nullptr) {
        kavro::ClientLock lock(client);
        if (client->newKeyContent != nullptr && strcmp(client->newKeyContent, key) == 0) {
            kavro::SecretDeleter()(client->newKeyContent);
            client->newKeyContent = nullptr;
        }
    }
    return err;
}

KAVRO_Error PutAuthorityInPlace(KAVRO_Client* client, bool reconnect) {
    kavro::UniqueText newCaPath = kavro::AuthorityPathWith(client, kavro::kNewFileSuffix);
    if (!newCaPath) {
        return KAVRO_Error_NoMemory;
    }
    const kavro::FileMove files[] = {{newCaPath.get(), client->caFile}};
    int moved = 0;
    return PutInPlace(client, files, 1, reconnect, &moved);
}

KAVRO_Error PutWaitingInPlace(KAVRO_Client* client, Waiting::Kind kind, const char* key, bool reconnect) {
    return kind == Waiting::ClientCertificate ? PutCredentialsInPlace(client, key, reconnect)
                                              : PutAuthorityInPlace(client, reconnect);
}

// The end of a replacement, by its owner. A new connection that came up
// meanwhile found the phase taking no records: the outbox's feed starts now.
void EndReplacement(KAVRO_Client* client) {
    kavro::EndRenewalReplacement(client);
    kavro::FeedOutbox(client);
}

// One replacement at a time, none once the client is being deleted: the
// renewal's phase. False (nothing changed) when another change is under way.
bool BeginReplacement(KAVRO_Client* client) {
    bool earlierDone = false;
    {
        kavro::ClientLock lock(client);
        if (!kavro::BeginRenewalLocked(client)) {
            // An earlier renewal whose new connection has not told its
            // outcome yet: its files are in place, so it is done.
            if (!kavro::TakeOverRenewalReportLocked(client, Phase::ReplacingForRenewal)) {
                return false;
            }
            earlierDone = true;
        }
    }
    if (earlierDone) {
        kavro::TellRenewal(client, KAVRO_Error_Success);
    }
    return true;
}

// With the new files written: while the main connection holds messages, the
// replacement waits for them (true) and its outcome is reported when it is
// done; otherwise (false) it goes on at once. The phase stays
// RenewalWaiting, without an owner, until the wait ends.
bool WaitForHeldMessages(KAVRO_Client* client, Waiting::Kind kind, const char* key) {
    SecretText copy(key != nullptr ? strdup(key) : nullptr);
    if (key != nullptr && !copy) {
        return false;  // then at once, as if nothing were held
    }
    int held = 0;
    {
        kavro::ClientLock lock(client);
        ClientState& state = *client->state;
        held = state.main.held;
        // Without the checking thread to keep the timer, at once.
        if (!state.checking.Runs() || !kavro::LoopRunsLocked(client, kavro::Link::Main) || held == 0 ||
            client->mosq == nullptr) {
            return false;
        }
        Waiting& waiting = state.waitingRenewal;
        waiting.kind = kind;
        waiting.deadline = std::chrono::steady_clock::now() + state.renewalWaitLimit;
        waiting.key = std::move(copy);
        kavro::BeginRenewalWaitLocked(client);
        state.checking.ArmRenewalTimer(waiting.deadline);
    }
    kavro::LogFormatted(client, KAVRO_LogLevel_Info, "Renewal: waiting for the broker to confirm %d messages", held);
    return true;
}

// The renewal's outcome: reported at once unless the reconnection reports it.
KAVRO_Error Outcome(KAVRO_Client* client, KAVRO_Error err) {
    return err == KAVRO_Error_Success ? err : kavro::ReportRenewal(client, err);
}

}  // namespace

namespace kavro {

// --- the two replacements ---------------------------------------------------------
//
// Each reports its own outcome, a failure at once and a reconnection through
// the new connection's first outcome. The phase ReplacingForRenewal keeps
// other changes out meanwhile; a deletion waits for it.

KAVRO_Error InstallClientCertificate(KAVRO_Client* client, const char* certificate) {
    kavro::SecretText key(kavro::Locked(
        client, [&] { return client->newKeyContent != nullptr ? strdup(client->newKeyContent) : nullptr; }));
    // A certificate that no pending key of ours asked for, or that belongs to
    // another key, would leave the device with a pair that cannot connect.
    if (!key || !CertificateMatchesPrivateKey(certificate, static_cast<int>(strlen(certificate)), key.get(),
                                              static_cast<int>(strlen(key.get())))) {
        return kavro::ReportRenewal(client, KAVRO_Error_WrongReply);
    }
    kavro::UniqueText certPath = kavro::CertificateFolderPath(client, KAVRO_CERT_FILE_NAME);
    kavro::UniqueText newKeyPath = kavro::CertificateFolderPath(client, kavro::kNewKeyFileName);
    kavro::UniqueText newCertPath = kavro::CertificateFolderPath(client, kavro::kNewCertFileName);
    if (!certPath || !newKeyPath || !newCertPath) {
        return kavro::ReportRenewal(client, KAVRO_Error_NoMemory);
    }
    // A renewal waiting to put its files in place owns them.
    if (!BeginReplacement(client)) {
        return kavro::ReportRenewal(client, KAVRO_Error_Busy);
    }
    // Both new files exist before either replaces an old one: a failed write
    // leaves the old pair in place and the connection untouched. The key is
    // never readable by others, whatever an earlier file allowed.
    if (WriteToCertificateFile(newKeyPath.get(), key.get(), 0600) != KAVRO_Error_Success ||
        WriteToCertificateFile(newCertPath.get(), certificate, ModeOf(certPath.get(), 0644)) != KAVRO_Error_Success) {
        RemoveFile(newKeyPath.get());
        RemoveFile(newCertPath.get());
        EndReplacement(client);
        return kavro::ReportRenewal(client, KAVRO_Error_WritingToCertificateFile);
    }
    if (WaitForHeldMessages(client, Waiting::ClientCertificate, key.get())) {
        return KAVRO_Error_Success;  // reported once the files are in place
    }
    KAVRO_Error err = PutCredentialsInPlace(client, key.get(), true);
    EndReplacement(client);
    return Outcome(client, err);
}

KAVRO_Error InstallAuthorityCertificate(KAVRO_Client* client, const char* newCa) {
    // The configuration is read once at creation; caFile does not change.
    const char* caFile = client->caFile;
    if (!kavro::IsPemCertificate(newCa)) {
        return kavro::ReportRenewal(client, KAVRO_Error_WrongReply);
    }
    kavro::UniqueText newCaPath = kavro::AuthorityPathWith(client, kavro::kNewFileSuffix);
    if (!newCaPath) {
        return kavro::ReportRenewal(client, KAVRO_Error_NoMemory);
    }
    if (!BeginReplacement(client)) {
        return kavro::ReportRenewal(client, KAVRO_Error_Busy);
    }
    KAVRO_Error err = WriteToCertificateFile(newCaPath.get(), newCa, ModeOf(caFile, 0644));
    if (err == KAVRO_Error_Success) {
        if (WaitForHeldMessages(client, Waiting::AuthorityCertificate, nullptr)) {
            return KAVRO_Error_Success;  // reported once the file is in place
        }
        err = PutAuthorityInPlace(client, true);
    }
    EndReplacement(client);
    return Outcome(client, err);
}

void SettleWaitingRenewal(KAVRO_Client* client) {
    Waiting taken;
    int held = 0;
    {
        ClientLock lock(client);
        Waiting& waiting = client->state->waitingRenewal;
        if (client->state->life.phase != Phase::RenewalWaiting) {
            return;
        }
        held = client->state->main.held;
        if (held > 0 && std::chrono::steady_clock::now() < waiting.deadline) {
            return;
        }
        taken = std::move(waiting);
        waiting = Waiting{};
        // This thread puts the files in place: the replacement is its own.
        EndRenewalWaitLocked(client);
    }
    if (held > 0) {
        LogFormatted(client, KAVRO_LogLevel_Warning,
                     "Renewal: the broker has not confirmed %d messages in time; the reconnection goes on", held);
    }
    KAVRO_Error err = PutWaitingInPlace(client, taken.kind, taken.key.get(), true);
    EndReplacement(client);
    (void)Outcome(client, err);
}

bool TakeOverWaitingRenewalLocked(KAVRO_Client* client, Phase next, ClientState::WaitingRenewal* taken) {
    Waiting& waiting = client->state->waitingRenewal;
    if (TakeOverRenewalReportLocked(client, next)) {
        *taken = Waiting{};
        taken->kind = Waiting::InPlace;
        return true;
    }
    if (!TakeOverRenewalWaitLocked(client, next)) {
        return false;
    }
    *taken = std::move(waiting);
    waiting = Waiting{};
    return true;
}

void PutTakenRenewalInPlace(KAVRO_Client* client, ClientState::WaitingRenewal* taken) {
    if (taken->kind == Waiting::None) {
        return;
    }
    if (taken->kind == Waiting::InPlace) {
        // The connection closed before its outcome: the new files are in
        // place and the next connection uses them.
        *taken = Waiting{};
        (void)kavro::ReportRenewal(client, KAVRO_Error_Success);
        return;
    }
    KAVRO_Error err = PutWaitingInPlace(client, taken->kind, taken->key.get(), false);
    *taken = Waiting{};
    if (err == KAVRO_Error_Success) {
        LogMessage(client, KAVRO_LogLevel_Info, "Renewal: the new files are in place for the next connection");
    }
    (void)kavro::ReportRenewal(client, err);
}

KAVRO_Error WriteToCertificateFile(const char* filePath, const char* content, mode_t mode) {
    if (filePath == nullptr || content == nullptr) {
        return KAVRO_Error_WritingToCertificateFile;
    }
    return kavro::WriteNewFile(filePath, content, strlen(content), mode) ? KAVRO_Error_Success
                                                                         : KAVRO_Error_WritingToCertificateFile;
}

void NoteOwnRequest(KAVRO_Client* client, const char* topic, const char* payload) {
    ClientLock lock(client);
    auto& sent = client->state->ownRequests;
    try {
        if (sent.size() >= ClientState::kMaxOwnRequests) {
            sent.erase(sent.begin());
        }
        sent.push_back({topic, payload});
    } catch (const std::bad_alloc&) {
        // Unrecorded, its echo is told as a wrong reply: nothing worse.
    }
}

namespace {

// Under ClientLock: removes the record of the request, true when there was one.
bool TakeOwnRequestLocked(KAVRO_Client* client, const char* topic, const char* payload) {
    auto& sent = client->state->ownRequests;
    for (auto it = sent.begin(); it != sent.end(); ++it) {
        if (it->topic == topic && it->payload == payload) {
            sent.erase(it);
            return true;
        }
    }
    return false;
}

}  // namespace

void ForgetOwnRequest(KAVRO_Client* client, const char* topic, const char* payload) {
    ClientLock lock(client);
    (void)TakeOwnRequestLocked(client, topic, payload);
}

bool HeardOwnRequest(KAVRO_Client* client, const char* topic, const char* payload) {
    if (topic == nullptr || payload == nullptr) {
        return false;
    }
    if (!Locked(client, [&] { return TakeOwnRequestLocked(client, topic, payload); })) {
        return false;
    }
    LogFormatted(client, KAVRO_LogLevel_Debug, "The device's own request came back on [%s]; ignored", topic);
    return true;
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
        return kavro::ReportRenewal(client, err);
    }
    kavro::UniqueText request;
    kavro::SecretText key;
    int requestLength = 0;
    err = kavro::MakeCertificateRequest(client, &request, &requestLength, &key);
    if (err != KAVRO_Error_Success) {
        return kavro::ReportRenewal(client, err);
    }
    // The record keeps the request and the key; the publication works on a
    // copy, which no other thread can replace under it.
    kavro::UniqueText sent = Copy(request.get());
    if (!sent) {
        return kavro::ReportRenewal(client, KAVRO_Error_NoMemory);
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
    NoteOwnRequest(client, topic.get(), sent.get());
    err = SendMessageToAgent(client, topic.get(), sent.get(), static_cast<int>(requestLength), nullptr);
    if (err != KAVRO_Error_Success) {
        ForgetOwnRequest(client, topic.get(), sent.get());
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
        return kavro::ReportRenewal(client, err);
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
        if (AbandonRenewalWaitLocked(client)) {
            abandoned = waiting.kind;
            waiting = Waiting{};
        } else if (EndRenewalReportLocked(client)) {
            // Its files are in place: done, whatever the connection says next.
            abandoned = Waiting::InPlace;
        }
    }
    if (abandoned == Waiting::InPlace) {
        TellRenewal(client, KAVRO_Error_Success);
    }
    if (abandoned == Waiting::ClientCertificate) {
        RemoveFile(CertificateFolderPath(client, kNewKeyFileName).get());
        RemoveFile(CertificateFolderPath(client, kNewCertFileName).get());
    } else if (abandoned == Waiting::AuthorityCertificate) {
        RemoveFile(AuthorityPathWith(client, kNewFileSuffix).get());
    }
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
    // Under the renewal's phase: no replacement runs meanwhile, and files
    // that one is about to put in place are no leftovers.
    if (!BeginReplacement(client)) {
        return;
    }
    kavro::UniqueText newCertificate(GetFileContent(newCertPath.get()));
    if (newCertificate) {
        kavro::SecretText key(GetFileContent(keyPath.get()));
        if (key && CertificateMatchesPrivateKey(newCertificate.get(), static_cast<int>(strlen(newCertificate.get())),
                                                key.get(), static_cast<int>(strlen(key.get())))) {
            // The new key took its place and the certificate did not.
            if (kavro::RenameFile(newCertPath.get(), certPath.get()) == 0) {
                kavro::SyncFolderOf(certPath.get());
            }
        }
    }
    // Whatever else is left was written before any old file was replaced, so
    // the old files in place still belong together.
    RemoveFile(newCertPath.get());
    RemoveFile(newKeyPath.get());
    RemoveFile(newCaPath.get());
    EndReplacement(client);
}

}  // namespace kavro

bool kavro::IsReplyTopic(char** topics, int topicCount, const char* command) {
    kavro::TopicView levels(topics, topicCount);
    return levels.count() == 5 && levels.Is(3, command) && levels.Is(4, "inbox");
}

KAVRO_Error ProcessNewCertificateCommand(KAVRO_Client* client, char** topics, int topicCount, const char* message,
                                         const char* topic) {
    if (client == nullptr) {
        return KAVRO_Error_InvalidArguments;
    }
    if (kavro::HeardOwnRequest(client, topic, message)) {
        return KAVRO_Error_Success;
    }
    if (!kavro::IsReplyTopic(topics, topicCount, "renewCertificate") || message == nullptr) {
        return kavro::ReportRenewal(client, KAVRO_Error_WrongReply);
    }
    return kavro::InstallClientCertificate(client, message);
}

KAVRO_Error kavro::ReportRenewal(KAVRO_Client* client, KAVRO_Error err) {
    CallOnCertificateRenewCallback(client, err);
    return err;
}

void CallOnCertificateRenewCallback(KAVRO_Client* client, KAVRO_Error err) { kavro::TellRenewal(client, err); }

// No longer called inside the library (the renewal's reconnection reports
// through the connection's first outcome); kept as a name that programs
// linked against 1.0.0 may use.
void CertificateRenewOnConnectCallback(KAVRO_Client* client, void*, KAVRO_Error err) {
    if (client == nullptr) {
        return;
    }
    CallOnCertificateRenewCallback(client, err);
}

// Exported beside the interface, and still under 1.0.0's version (core/export.h).
KAVRO_INTERNAL_VERSIONS(CallOnCertificateRenewCallback);
KAVRO_INTERNAL_VERSIONS(CertificateRenewOnConnectCallback);
KAVRO_INTERNAL_VERSIONS(ProcessNewCertificateCommand);
