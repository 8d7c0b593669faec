// SPDX-License-Identifier: MIT
// The library's use of OpenSSL: key pair and certificate request, SHA-256
// digests, and reading certificates. Failing operations return a constant
// English message (never freed), null on success.
#ifndef KAVRO_OPEN_SSL_CONNECTOR_H
#define KAVRO_OPEN_SSL_CONNECTOR_H

#include <openssl/x509.h>
#include <stdint.h>

#include "core/export.h"

#ifdef __cplusplus
extern "C" {
#endif

// A fresh RSA-2048 key pair and a PKCS#10 request with subject O, CN signed
// with it. Outputs are malloc'ed; on failure they are null, 0, null.
KAVRO_EXPORT const char* CreateCSR(const char* commonName, const char* organization, char** certRequest,
                                   long* certRequestLen, char** privatekeyString);
// Lower-case hex SHA-256 of the text's bytes into outputBuffer (at least 65 bytes).
KAVRO_EXPORT void sha256(const char* string, char* outputBuffer);
// The first PEM certificate of the file, or null; release with X509_free.
KAVRO_EXPORT X509* openPemFile(const char* filename);
// The subject's first common name as a new heap text in *commonName; refused
// when it cannot be a client id (empty, a wildcard, "/" or NUL in it, or a
// string type other than UTF8String, PrintableString and IA5String).
KAVRO_EXPORT const char* ReadCertificateCN(const char* certPath, char** commonName);
// 1 when `certificatePem` holds a PEM certificate whose public key is the one of
// the PEM private key `privateKeyPem`; 0 for anything else, any bytes included.
KAVRO_EXPORT int CertificateMatchesPrivateKey(const char* certificatePem, int certificateLen, const char* privateKeyPem,
                                              int privateKeyLen);

#ifdef __cplusplus
}

namespace kavro {

// ReadCertificateCN of a PEM certificate in memory: the common name that
// becomes the client id, refused (with the message) when it cannot be one
// topic level.
const char* CommonNameOfPem(const char* certificatePem, int certificateLen, char** commonName);

// Whether `text` holds a PEM certificate.
bool IsPemCertificate(const char* text);

// When the first PEM certificate of the file expires, in seconds since 1970
// (UTC); 0 when the file holds none or its time cannot be read.
int64_t CertificateNotAfter(const char* certPath);

}  // namespace kavro
#endif

#endif
