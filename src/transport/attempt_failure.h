// SPDX-License-Identifier: MIT
// What the default table saw of a connection attempt that failed before the
// broker answered, and the cause that the device program is told. The one
// file of the transport that asks OpenSSL: libmosquitto does the TLS, and
// its TLS object alone still holds why a handshake failed.
#ifndef KAVRO_TRANSPORT_ATTEMPT_FAILURE_H
#define KAVRO_TRANSPORT_ATTEMPT_FAILURE_H

#include <string>

#include "kavro_client.h"

namespace kavro {

// OpenSSL's X509_V_OK: no verification failed.
constexpr long kTlsVerified = 0;

struct AttemptEvidence {
    // The first failing result: of the connect call, or of the loop pass
    // that ended the attempt; with the errno (or the lookup's code) it left.
    int result = 0;
    int error = 0;
    // The socket's own error, taken right after the connect call (a refused
    // connection shows only there when TLS is on).
    int connectError = 0;
    std::string tlsReason;    // OpenSSL's reason, as libmosquitto logged it
    long verifyResult = 0;    // kTlsVerified unless the broker's certificate failed
    bool tlsStarted = false;  // the broker had answered the TLS handshake
};

// The cause of the failed attempt: KAVRO_Error_TlsConnection when the TLS
// handshake or a certificate check failed, else KAVRO_Error_ServerUnavailable
// (refused, unreachable, not resolved, closed before any answer). `why` gets
// the cause in words, naming the broker's host and port.
KAVRO_Error DescribeFailedAttempt(const AttemptEvidence& evidence, const std::string& host, int port, std::string* why);

// The result of the peer verification of libmosquitto's TLS object (an SSL*,
// from mosquitto_ssl_get; may be null, which reads as kTlsVerified), and
// whether its handshake has got as far as the device's side being done.
long TlsVerifyResult(void* ssl);
bool TlsHandshakeDone(void* ssl);

// The reason of one of libmosquitto's "OpenSSL Error[n]: error:...:reason"
// lines, or "" for any other line.
std::string TlsReasonOfLogLine(const char* line);

}  // namespace kavro

#endif
