// SPDX-License-Identifier: MIT
// The tests' face of the one maker of test certificates
// (tools/agent-sim/certificate_maker.h): the same keys and certificates,
// with a test failure in place of an error text.
#include "test_pki.h"

#include <gtest/gtest.h>

#include "certificate_maker.h"

namespace kavro_test {
namespace {

// Makes RSA keys and certificates as PEM text through agent_sim, and turns an empty result into a
// test failure. Plan gathers subject, usage and validity offsets for both certificate makers. The
// key and certificate texts that MakeAuthority returns can be given to IssueCertificate as issuer,
// which reads them back from PEM before signing. Failures go through ADD_FAILURE, which does not
// stop the test, so a caller still gets a value back and may have to check it for "".
agent_sim::CertificatePlan Plan(const Subject& subject, Validity validity, agent_sim::Usage usage) {
    agent_sim::CertificatePlan plan;
    plan.subject = subject;
    plan.usage = usage;
    plan.notBeforeOffset = validity.notBeforeOffset;
    plan.notAfterOffset = validity.notAfterOffset;
    return plan;
}

}  // namespace

std::string MakePrivateKeyPem(int bits) {
    agent_sim::KeyPtr key = agent_sim::NewKey(bits);
    std::string pem = agent_sim::PrivateKeyPem(key.get());
    if (pem.empty()) {
        ADD_FAILURE() << "cannot make an RSA key";
    }
    return pem;
}

TestAuthority MakeAuthority(const Subject& subject, Validity validity) {
    TestAuthority authority;
    authority.keyPem = MakePrivateKeyPem();
    // The key is read back from the text to be returned, so the certificate and keyPem belong to
    // the same pair.
    agent_sim::KeyPtr key = agent_sim::ReadPrivateKeyPem(authority.keyPem);
    std::string error;
    // No issuer certificate, and one key as both subject and signer: that makes the authority
    // self-signed.
    agent_sim::X509Ptr certificate = agent_sim::MakeCertificate(
        key.get(), Plan(subject, validity, agent_sim::Usage::Authority), nullptr, key.get(), &error);
    authority.certPem = agent_sim::CertificatePem(certificate.get());
    if (authority.certPem.empty()) {
        ADD_FAILURE() << "cannot make the authority certificate: " << error;
    }
    return authority;
}

std::string IssueCertificate(const std::string& keyOrRequestPem, const Subject& subject, const TestAuthority* issuer,
                             Validity validity) {
    // Only the public half is needed for the subject, which is why a certificate request serves as
    // well as a private key.
    agent_sim::KeyPtr subjectKey = agent_sim::PublicKeyOf(keyOrRequestPem);
    if (subjectKey == nullptr) {
        ADD_FAILURE() << "neither a private key nor a certificate request:\n" << keyOrRequestPem;
        return "";
    }
    agent_sim::KeyPtr signingKey;
    agent_sim::X509Ptr issuerCertificate;
    if (issuer == nullptr) {
        signingKey = agent_sim::ReadPrivateKeyPem(keyOrRequestPem);
        if (signingKey == nullptr) {
            ADD_FAILURE() << "a self-signed certificate needs the private key";
            return "";
        }
    } else {
        signingKey = agent_sim::ReadPrivateKeyPem(issuer->keyPem);
        issuerCertificate = agent_sim::ReadCertificatePem(issuer->certPem);
        if (signingKey == nullptr || issuerCertificate == nullptr) {
            ADD_FAILURE() << "unreadable test authority";
            return "";
        }
    }
    std::string error;
    // issuerCertificate is still null in the self-signed case, the same convention MakeAuthority
    // uses; only the usage differs, Plain instead of Authority.
    agent_sim::X509Ptr certificate =
        agent_sim::MakeCertificate(subjectKey.get(), Plan(subject, validity, agent_sim::Usage::Plain),
                                   issuerCertificate.get(), signingKey.get(), &error);
    std::string pem = agent_sim::CertificatePem(certificate.get());
    if (pem.empty()) {
        ADD_FAILURE() << "cannot issue the certificate: " << error;
    }
    return pem;
}

}  // namespace kavro_test
