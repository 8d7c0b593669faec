// SPDX-License-Identifier: MIT
// Renewal: the new key and request, the replacement of the credentials (or of
// the authority certificate) with the reconnection that puts them to use, the
// renewal's reports, and the completion of a replacement that an interruption
// cut off.
#ifndef KAVRO_FLOWS_RENEWAL_H
#define KAVRO_FLOWS_RENEWAL_H

#include <sys/types.h>

#include "core/client_state.h"
#include "core/export.h"
#include "kavro_client.h"

#ifdef __cplusplus
extern "C" {
#endif

// The agent's reply on "renewCertificate" (with the topic's levels): the new
// client certificate, registered as a handler of the dispatch.
KAVRO_EXPORT KAVRO_Error ProcessNewCertificateCommand(KAVRO_Client* client, char** topics, int topicCount,
                                                      const char* message, const char* topic);
// Hands `err` to OnCertificateRenew; a failure is also logged.
KAVRO_EXPORT void CallOnCertificateRenewCallback(KAVRO_Client* client, KAVRO_Error err);
// The outcome of a renewal's reconnection: reported to OnCertificateRenew.
KAVRO_EXPORT void CertificateRenewOnConnectCallback(KAVRO_Client* client, void* callbackParameter, KAVRO_Error err);

#ifdef __cplusplus
}

namespace kavro {

// The agent answers a request on its topic with one more level, "inbox".
// Anything else on the request's topic (a message that is not the device's
// own request handed back, an "error" level, more levels) is no answer.
bool IsReplyTopic(char** topics, int topicCount, const char* command);

// Hands `err` to OnCertificateRenew (CallOnCertificateRenewCallback) and
// returns it: the renewal's and the expiry checks' reports.
KAVRO_Error ReportRenewal(KAVRO_Client* client, KAVRO_Error err);

// The new files of a renewal before they take the place of the old ones; the
// names are fixed so that the next start finds what an interruption left.
extern const char kNewKeyFileName[];
extern const char kNewCertFileName[];
// Appended to the authority certificate's path for its replacement.
extern const char kNewFileSuffix[];

// The main connection hears the client's own requests back. NoteOwnRequest
// records one just before it is sent (its echo may come before the publish
// returns), ForgetOwnRequest takes back one that did not go out, and
// HeardOwnRequest is true, once per request, for a message that is exactly
// one of them: same topic, same payload.
void NoteOwnRequest(KAVRO_Client* client, const char* topic, const char* payload);
void ForgetOwnRequest(KAVRO_Client* client, const char* topic, const char* payload);
bool HeardOwnRequest(KAVRO_Client* client, const char* topic, const char* payload);

// Makes a new key and request and sends the request on "renewCertificate";
// reports a failure through the renewal callback and returns it.
KAVRO_Error RenewClientCertificate(KAVRO_Client* client);
// Writes `content` as the new file `filePath` with exactly the permissions
// `mode`, flushed to the disk before it returns; on failure nothing is left
// at `filePath`. The renewal writes its new files this way beside the old
// ones and renames them over the old ones only once all are written.
KAVRO_Error WriteToCertificateFile(const char* filePath, const char* content, mode_t mode);

// The new client certificate for the pending key: refused unless it matches
// that key, else both new files are written beside the old ones, replace them
// and the main connection is replaced (ReplaceMainConnection under the phase
// ReplacingForRenewal); while the main connection holds messages, the
// replacement waits for them (see SettleWaitingRenewal). Reports its outcome
// (the reconnection's when it comes).
KAVRO_Error InstallClientCertificate(KAVRO_Client* client, const char* certificate);
// The same for a new authority certificate, which replaces the file caFile.
KAVRO_Error InstallAuthorityCertificate(KAVRO_Client* client, const char* newCa);
// The renewal timer's work: a renewal whose new files wait for the main
// connection to hold nothing puts them in place and replaces the connection
// once nothing is held, or once its bound has passed (what is still held then
// is dropped with the old connection, logged). Runs on the checking thread,
// whose timer the last confirmation brings forward (transport/delivery.cpp),
// or on a thread that stops the checks while a renewal waits.
void SettleWaitingRenewal(KAVRO_Client* client);
// Under ClientLock: a disconnection or deletion takes over a renewal that
// waits (phase RenewalWaiting): the phase goes
// to `next` and the wait's record is moved to *taken. False, nothing
// changed, when no renewal waits.
bool TakeOverWaitingRenewalLocked(KAVRO_Client* client, Phase next, ClientState::WaitingRenewal* taken);
// Once the taker has closed the main connection: the taken renewal's files go
// in place (key first, certificate last) for the next connection, and the
// renewal reports, once. Nothing for an empty record.
void PutTakenRenewalInPlace(KAVRO_Client* client, ClientState::WaitingRenewal* taken);
// Forgets a renewal whose certificate has not arrived yet: after a
// deprovisioning, a late certificate must not bring the credentials back. A
// renewal waiting for held messages is forgotten too, its new files removed.
void DropPendingRenewal(KAVRO_Client* client);

// At the start of provisioning, before anything reads the credentials:
// completes a renewal whose last step an interruption cut off (a new
// certificate beside the new key in place) and removes other leftovers.
// Does nothing while a replacement runs: its files are not leftovers.
void CompleteInterruptedRenewal(KAVRO_Client* client);

}  // namespace kavro
#endif

#endif
