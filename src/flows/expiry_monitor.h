// SPDX-License-Identifier: MIT
// Certificate expiry monitoring: the daily checking thread, the two expiry
// checks, and the handlers of the agent's replies (the replacements they lead
// to are the renewal's). CheckClientCertificateExpirationDate and
// CheckCAExpirationDate are declared with the public interface.
#ifndef KAVRO_FLOWS_EXPIRY_MONITOR_H
#define KAVRO_FLOWS_EXPIRY_MONITOR_H

#include <time.h>

#include "core/export.h"
#include "kavro_client.h"

#ifdef __cplusplus
extern "C" {
#endif

// Starts the client's checking thread unless it runs; 1 when it runs.
KAVRO_EXPORT int StartCertificateCheckingThread(KAVRO_Client* client);
// Stops the checking thread and waits for it to end; a later start makes a
// new one. A renewal waiting for held messages goes on at once.
KAVRO_EXPORT void StopCertificateCheckingThread(KAVRO_Client* client);
// The checking thread: a check cycle every kCertificateCheckPeriodSeconds.
KAVRO_EXPORT void* CertificateCheckingThread(void* param);
// Sends the certificate file's content on "checkExpireDate".
KAVRO_EXPORT KAVRO_Error SendCertificateContentToCheckExpireDate(KAVRO_Client* client, const char* fileName);
// The agent's reply on "checkExpireDate" (with the topic's levels),
// registered as a handler of the dispatch.
KAVRO_EXPORT KAVRO_Error ProcessCheckExpireDateCommand(KAVRO_Client* client, char** topics, int topicCount,
                                                       const char* message, const char* topic);

#ifdef __cplusplus
}

namespace kavro {

// The agent's own authority certificate: never sent for a check, never replaced.
extern const char kOriginalPathOfCA[];
// How long the checking thread waits between two check cycles.
constexpr int kCertificateCheckPeriodSeconds = 86400;
// A certificate is renewed this many days before it expires.
constexpr int kRenewalThresholdDays = 30;

// What a stop of the checks does with a renewal that waits for held messages
// (phase RenewalWaiting), whose timer the checking thread keeps: Settle puts
// its files in place and replaces the connection now, as at its bound;
// Leave leaves it to the caller, which drops or takes it over.
enum class WaitingRenewalAtStop { Settle, Leave };
// StopCertificateCheckingThread (which settles) with the choice.
void StopCertificateChecks(KAVRO_Client* client, WaitingRenewalAtStop renewal);

// Called by KAVRO_DeleteClient first: stops the checking thread for good, so
// that none runs or starts from then on (a renewal under way is waited for
// through the phase).
void EndCertificateChecks(KAVRO_Client* client);

// One check cycle of the checking thread: the client certificate, then, when
// that check went out, the authority certificate; neither with a callback.
void CheckCertificatesExpirationDates(KAVRO_Client* client);

// The decimal number in the `sizeOfPart` characters of `dateStr` from offset
// `from`; what lies beyond the end of the text is not there, and an empty
// part reads as 0.
int ParseDatePartsFromString(const char* dateStr, int sizeOfPart, int from);
// 1 when the expiry time `dateStr` ("YYYYMMDD?hhmmss", local time) minus
// `days` days lies before now; 0 otherwise, and when the time is not
// representable.
int WillDateExpireInDays(const char* dateStr, int days);
// 1 when the local broken-down time `date` lies before now, to the second.
int IsDateExpired(const struct tm* date);

}  // namespace kavro
#endif

#endif
