// SPDX-License-Identifier: MIT
// Test keys and certificates, made at run time with OpenSSL (nothing of the
// kind is committed). Every function returns PEM text, or "" after reporting a
// test failure.
#ifndef KAVRO_TEST_PKI_H
#define KAVRO_TEST_PKI_H

#include <string>
#include <utility>
#include <vector>

namespace kavro_test {

// Subject entries in order, e.g. {{"O", "Test"}, {"CN", "device-1"}}; values are UTF-8.
using Subject = std::vector<std::pair<std::string, std::string>>;

// A certificate authority for tests: its key and its self-signed certificate.
struct TestAuthority {
    std::string keyPem;
    std::string certPem;
};

// Validity as offsets in seconds from now (negative: in the past).
struct Validity {
    long notBeforeOffset = -3600;
    long notAfterOffset = 365L * 24 * 3600;
};

// A fresh RSA private key (unencrypted PKCS#8 PEM), 2048 bits unless told otherwise.
std::string MakePrivateKeyPem(int bits = 2048);

// A fresh authority with its own key and a CA certificate of the given subject.
TestAuthority MakeAuthority(const Subject& subject = {{"CN", "Kavro Test Authority"}}, Validity validity = {});

// A certificate for the public key of `keyOrRequestPem` (a PEM private key or a PEM
// certificate request), signed by `issuer`, or self-signed when `issuer` is null
// (which needs a private key).
std::string IssueCertificate(const std::string& keyOrRequestPem, const Subject& subject, const TestAuthority* issuer,
                             Validity validity = {});

}  // namespace kavro_test

#endif
