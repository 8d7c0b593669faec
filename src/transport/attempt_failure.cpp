// SPDX-License-Identifier: MIT
// The cause of a failed connection attempt, in the device program's terms
// and in words for the log.
#include "transport/attempt_failure.h"

#include <errno.h>
#include <mosquitto.h>
#include <netdb.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <string.h>

namespace kavro {

namespace {

// OpenSSL's words for a peer that closed the connection under it.
bool IsEndOfConnection(const std::string& reason) {
    const char* eof = ERR_reason_error_string(ERR_PACK(ERR_LIB_SSL, 0, SSL_R_UNEXPECTED_EOF_WHILE_READING));
    return eof != nullptr && reason == eof;
}

// libmosquitto turns every TLS failure of a read or write into EPROTO. A
// connection closed before the broker's side of TLS got anywhere is no TLS
// failure, though: nothing that speaks TLS answered.
bool IsTlsFailure(const AttemptEvidence& e) {
    if (e.verifyResult != X509_V_OK || e.tlsStarted) {
        return true;
    }
    if (IsEndOfConnection(e.tlsReason)) {
        return false;
    }
    return e.result == MOSQ_ERR_TLS || (e.result == MOSQ_ERR_ERRNO && e.error == EPROTO) || !e.tlsReason.empty();
}

}  // namespace

KAVRO_Error DescribeFailedAttempt(const AttemptEvidence& e, const std::string& host, int port, std::string* why) {
    const std::string where = host + ":" + std::to_string(port);
    if (e.result == MOSQ_ERR_EAI) {
        *why = "the host " + host + " was not resolved (" + gai_strerror(e.error) + ")";
        return KAVRO_Error_ServerUnavailable;
    }
    if (IsTlsFailure(e)) {
        std::string reason = e.tlsReason;
        if (reason.empty()) {
            // Over TLS 1.3 a broker that refuses the device's certificate
            // says so after the device has finished its side of the
            // handshake, and the alert is often lost with the connection.
            reason = e.tlsStarted ? "the broker closed the connection after the handshake, before it answered "
                                    "(it may not accept the device certificate)"
                                  : "the broker closed the connection during the handshake";
        }
        if (e.verifyResult != X509_V_OK) {
            reason += std::string(" (") + X509_verify_cert_error_string(e.verifyResult) + ")";
        }
        *why = "TLS with " + where + " failed: " + reason;
        return KAVRO_Error_TlsConnection;
    }
    int error = e.result == MOSQ_ERR_ERRNO && e.error != EPROTO ? e.error : e.connectError;
    if (IsEndOfConnection(e.tlsReason)) {
        *why = where + ": the connection closed before the TLS handshake got an answer (" + e.tlsReason + ")";
    } else if (error != 0) {
        *why = where + ": " + strerror(error);
    } else if (e.result != MOSQ_ERR_SUCCESS && e.result != MOSQ_ERR_NO_CONN) {
        *why = where + ": " + mosquitto_strerror(e.result);
    } else {
        *why = where + ": the connection closed before the broker answered";
    }
    return KAVRO_Error_ServerUnavailable;
}

static_assert(kTlsVerified == X509_V_OK, "the verification results are OpenSSL's");

long TlsVerifyResult(void* ssl) { return ssl != nullptr ? SSL_get_verify_result(static_cast<SSL*>(ssl)) : X509_V_OK; }

bool TlsHandshakeDone(void* ssl) { return ssl != nullptr && SSL_is_init_finished(static_cast<SSL*>(ssl)) != 0; }

std::string TlsReasonOfLogLine(const char* line) {
    static const char kPrefix[] = "OpenSSL Error[";
    if (line == nullptr || strncmp(line, kPrefix, sizeof kPrefix - 1) != 0) {
        return "";
    }
    // "OpenSSL Error[0]: error:0A000086:SSL routines::certificate verify failed"
    const char* reason = strrchr(line, ':');
    return reason != nullptr && reason[1] != '\0' ? std::string(reason + 1) : std::string(line);
}

}  // namespace kavro
