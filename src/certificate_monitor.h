// The certificate monitor's helpers (certificate_monitor.cpp: the thread, the
// checks, the replies; certificate_renewal.cpp: the replacements) that the
// two files share with each other, with other modules of the library (client
// deletion, provisioning, deprovisioning) and with the tests. They stay
// inside the shared object; the monitor's named functions are declared in
// kavro_internal.h and kavro_client.h.
#ifndef KAVRO_CERTIFICATE_MONITOR_H
#define KAVRO_CERTIFICATE_MONITOR_H

#include <sys/types.h>
#include <time.h>

#include "kavro_internal.h"

namespace kavro {

// The agent's own authority certificate: never sent for a check, never replaced.
extern const char kOriginalPathOfCA[];
// How long the checking thread waits between two check cycles.
constexpr int kCertificateCheckPeriodSeconds = 86400;
// A certificate is renewed this many days before it expires.
constexpr int kRenewalThresholdDays = 30;
// The new files of a renewal before they take the place of the old ones; the
// names are fixed so that the next start finds what an interruption left.
extern const char kNewKeyFileName[];
extern const char kNewCertFileName[];
// Appended to the authority certificate's path for its replacement.
extern const char kNewFileSuffix[];

// One check cycle of the checking thread: the client certificate, then, when
// that check went out, the authority certificate; neither with a callback.
void CheckCertificatesExpirationDates(KAVRO_Client* client);

// The value of `key` in the JSON object, in json-c's text form (valid while
// the object lives), or null when the key is absent or its value is null.
const char* GetStringValueForKeyFromJson(struct json_object* objJson, const char* key);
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
// Makes a new key and request and sends the request on "renewCertificate";
// reports a failure through the renewal callback and returns it.
KAVRO_Error RenewClientCertificate(KAVRO_Client* client);
// Writes `content` as the new file `filePath` with exactly the permissions
// `mode`, flushed to the disk before it returns; on failure nothing is left
// at `filePath`. The renewal writes its new files this way beside the old
// ones and renames them over the old ones only once all are written.
KAVRO_Error WriteToCertificateFile(const char* filePath, const char* content, mode_t mode);

// The new client certificate for the pending key: refused unless it matches
// that key, else both new files replace the old ones and the main connection
// is made again. Reports its outcome (the reconnection's through the hook).
KAVRO_Error InstallClientCertificate(KAVRO_Client* client, const char* certificate);
// The same for a new authority certificate, which replaces the file caFile.
KAVRO_Error InstallAuthorityCertificate(KAVRO_Client* client, const char* newCa);
// Forgets a renewal whose certificate has not arrived yet: after a
// deprovisioning, a late certificate must not bring the credentials back.
void DropPendingRenewal(KAVRO_Client* client);

// Called by KAVRO_DeleteClient before it stops the thread and ends the
// connections: lets a renewal under way finish its reconnection (so that the
// connection it makes is ended with the others) and refuses any later one.
void EndRenewals(KAVRO_Client* client);
// Releases the checking thread's mutex and condition; the last use of the
// monitor on a record that is about to be freed.
void ReleaseCertificateChecking(KAVRO_Client* client);
// At the start of provisioning, before anything reads the credentials:
// completes a renewal whose last step an interruption cut off (a new
// certificate beside the new key in place) and removes other leftovers.
// Does nothing while a replacement runs: its files are not leftovers.
void CompleteInterruptedRenewal(KAVRO_Client* client);

}  // namespace kavro

#endif
