// SPDX-License-Identifier: MIT
// The one maker of test keys and certificates, made at run time with
// OpenSSL (nothing of the kind is committed): the development stack's PKI
// (kavro-agent-sim make-pki), the certificates the simulator issues, and
// those the tests and benchmarks make (tests/support/test_pki.h).
#ifndef KAVRO_AGENT_SIM_CERTIFICATE_MAKER_H
#define KAVRO_AGENT_SIM_CERTIFICATE_MAKER_H

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace agent_sim {

// Owners of the OpenSSL objects made and read here.
struct OpenSslFree {
    void operator()(X509* certificate) const { X509_free(certificate); }
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
    void operator()(BIO* bio) const { BIO_free(bio); }
    void operator()(X509_REQ* request) const { X509_REQ_free(request); }
    void operator()(BIGNUM* number) const { BN_free(number); }
};
using X509Ptr = std::unique_ptr<X509, OpenSslFree>;
using KeyPtr = std::unique_ptr<EVP_PKEY, OpenSslFree>;
using BioPtr = std::unique_ptr<BIO, OpenSslFree>;
using RequestPtr = std::unique_ptr<X509_REQ, OpenSslFree>;
using BignumPtr = std::unique_ptr<BIGNUM, OpenSslFree>;

// Subject entries in order, e.g. {{"O", "Test"}, {"CN", "device-1"}}; UTF-8.
using Subject = std::vector<std::pair<std::string, std::string>>;

// What a certificate is for, and so its extensions.
enum class Usage {
    Authority,  // CA:TRUE, keyCertSign and cRLSign
    Server,     // serverAuth, with the subject's alternative names
    Client,     // clientAuth
    Plain,      // CA:FALSE and nothing else
};

struct CertificatePlan {
    Subject subject;
    Usage usage = Usage::Plain;
    // Seconds from now (negative: in the past).
    long notBeforeOffset = -3600;
    long notAfterOffset = 365L * 24 * 3600;
    // subjectAltName entries of a server ("DNS:localhost", "IP:127.0.0.1").
    std::vector<std::string> altNames;
};

// A fresh key: RSA of `rsaBits`, or EC P-256 when `rsaBits` is 0.
KeyPtr NewKey(int rsaBits);
// Unencrypted PKCS#8 PEM of a private key; "" on failure.
std::string PrivateKeyPem(EVP_PKEY* key);
// The private key in `pem`, or null.
KeyPtr ReadPrivateKeyPem(const std::string& pem);
// The public key of a PEM private key or PEM certificate request, or null.
KeyPtr PublicKeyOf(const std::string& keyOrRequestPem);
// The first PEM certificate in `pem`, or null.
X509Ptr ReadCertificatePem(const std::string& pem);
std::string CertificatePem(X509* certificate);

// A version 3 certificate for `subjectKey` with a random 128-bit serial,
// signed by `issuerKey` as `issuer`, or self-signed when `issuer` is null
// (`issuerKey` then belongs to the subject). Null and the reason on failure.
X509Ptr MakeCertificate(EVP_PKEY* subjectKey, const CertificatePlan& plan, X509* issuer, EVP_PKEY* issuerKey,
                        std::string* error);

// The development stack's PKI in `dir` (made 0700; keys 0600): ca.key and
// ca.crt (the authority), ca-renewed.crt (the same authority renewed: same
// key and subject, later expiry), other-ca.key and other-ca.crt (an
// unrelated authority), broker.key and broker.crt (localhost, 127.0.0.1),
// sim.key and sim.crt (the simulator, common name `simCommonName`).
bool MakeStackPki(const std::string& dir, const std::string& simCommonName, std::string* error);

}  // namespace agent_sim

#endif
