// SPDX-License-Identifier: MIT
// The test authority: checks certificate requests, issues client
// certificates under a common name of the simulator's choosing, and reads
// the facts that an expiry check needs from a certificate.
#ifndef KAVRO_AGENT_SIM_PKI_H
#define KAVRO_AGENT_SIM_PKI_H

#include <ctime>
#include <string>

#include "certificate_maker.h"

namespace agent_sim {

// What was handed out for one request.
struct IssuedCertificate {
    std::string pem;
    std::string commonName;
    std::string serial;       // upper-case hex
    std::string fingerprint;  // lower-case hex SHA-256 of the DER form
    std::string notAfter;     // compact UTC time
    time_t notAfterTime = 0;
};

// The agent's codes for a request that cannot be signed.
enum RequestProblem {
    kRequestOk = 0,
    kRequestInternal = 3,
    kRequestMalformed = 20,  // not a PEM request, or its signature does not verify
    kRequestEmpty = 21,
    kRequestWithoutCommonName = 22,
};

// Facts about a certificate sent for an expiry check.
struct CertificateFacts {
    bool isAuthority = false;  // a CA certificate (basic constraints), or our own authority
    time_t notAfter = 0;
    std::string der;
};

class Authority {
public:
    // Loads the authority's PEM certificate and private key.
    bool Load(const std::string& certificatePath, const std::string& keyPath, std::string* error);

    // Checks `requestPem` and signs its key for `commonName`, valid for `days`.
    // Gives kRequestOk and fills `issued`, or the problem with a reason.
    RequestProblem Sign(const std::string& requestPem, const std::string& commonName, int days,
                        IssuedCertificate* issued, std::string* reason) const;

    // Reads the first PEM certificate of `pem`; false when there is none.
    bool Inspect(const std::string& pem, CertificateFacts* facts) const;

private:
    X509Ptr certificate_;
    KeyPtr key_;
};

// "YYYYMMDDTHHMMSSZ" in UTC.
std::string CompactUtc(time_t when);
// Lower-case hex SHA-256 of the bytes.
std::string Sha256Hex(const std::string& bytes);
// `bytes` random bytes as lower-case hex.
std::string RandomHex(size_t bytes);

}  // namespace agent_sim

#endif
