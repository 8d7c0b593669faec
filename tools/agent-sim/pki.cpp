// SPDX-License-Identifier: MIT
#include "pki.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <cstdio>

namespace agent_sim {
namespace {

// Acts as a small certificate authority on OpenSSL: it loads a certificate and key, signs PEM
// requests into client certificates, and reads facts out of existing certificates. Load must
// succeed before Sign is used, because Sign issues with the pair that Load stored. Signing checks
// the request, builds a certificate for the requester's key under a name chosen by the caller, and
// returns the PEM with its serial, fingerprint and expiry. The helpers for DER, hex, hashes and
// times report failure with an empty string or false.
BioPtr MemoryReader(const std::string& text) {
    return BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

// Two lower-case digits per byte, high half first, so the byte 0xaf becomes "af".
std::string Hex(const unsigned char* bytes, size_t length) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(length * 2);
    for (size_t i = 0; i < length; ++i) {
        out.push_back(digits[bytes[i] >> 4]);
        out.push_back(digits[bytes[i] & 0x0f]);
    }
    return out;
}

std::string Der(X509* certificate) {
    unsigned char* der = nullptr;
    // Given a null pointer, i2d_X509 allocates the buffer itself, and the caller must release it
    // with OPENSSL_free once the bytes are copied.
    int length = i2d_X509(certificate, &der);
    if (length <= 0) {
        return std::string();
    }
    std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(length));
    OPENSSL_free(der);
    return out;
}

// Certificate times are in UTC, hence timegm; mktime would shift the result by the local time
// zone. On failure the output is left untouched.
bool NotAfter(X509* certificate, time_t* out) {
    struct tm broken {};
    if (ASN1_TIME_to_tm(X509_get0_notAfter(certificate), &broken) != 1) {
        return false;
    }
    *out = timegm(&broken);
    return true;
}

// The subject's "O" entry, when the request has one.
std::string Organisation(X509_NAME* subject) {
    // Starting from -1 searches from the beginning, so the first entry counts if there are
    // several.
    int index = X509_NAME_get_index_by_NID(subject, NID_organizationName, -1);
    if (index < 0) {
        return std::string();
    }
    // The entry and its data belong to the subject name and must not be freed. The bytes are
    // copied by length, without any change of encoding.
    ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index));
    return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(data)),
                       static_cast<size_t>(ASN1_STRING_length(data)));
}

}  // namespace

bool Authority::Load(const std::string& certificatePath, const std::string& keyPath, std::string* error) {
    BioPtr certificateFile(BIO_new_file(certificatePath.c_str(), "rb"));
    if (certificateFile != nullptr) {
        certificate_.reset(PEM_read_bio_X509(certificateFile.get(), nullptr, nullptr, nullptr));
    }
    if (certificate_ == nullptr) {
        *error = "cannot read the authority certificate " + certificatePath;
        return false;
    }
    BioPtr keyFile(BIO_new_file(keyPath.c_str(), "rb"));
    if (keyFile != nullptr) {
        key_.reset(PEM_read_bio_PrivateKey(keyFile.get(), nullptr, nullptr, nullptr));
    }
    if (key_ == nullptr) {
        *error = "cannot read the authority key " + keyPath;
        return false;
    }
    // Compares the key with the public key in the certificate. With a mismatched pair, signatures
    // made by the key would not verify against the authority certificate.
    if (X509_check_private_key(certificate_.get(), key_.get()) != 1) {
        *error = "the authority key does not belong to its certificate";
        return false;
    }
    return true;
}

// The checks run from cheapest to most specific, and each has its own return code and reason. The
// fields of the issued certificate are to be used only when kRequestOk is returned, since a late
// failure can leave some of them filled in.
RequestProblem Authority::Sign(const std::string& requestPem, const std::string& commonName, int days,
                               IssuedCertificate* issued, std::string* reason) const {
    // A refused request leaves an entry on this thread's OpenSSL error
    // queue, and libmosquitto reads the same queue after its next SSL_read:
    // a stale entry there drops the broker connection.
    struct ClearErrors {
        // As a destructor it covers every return path, successful or not.
        ~ClearErrors() { ERR_clear_error(); }
    } clearErrors;
    if (requestPem.empty()) {
        *reason = "empty certificate request";
        return kRequestEmpty;
    }
    // The reader works on the string's own bytes without copying them, so the request text must
    // outlive it.
    BioPtr reader = MemoryReader(requestPem);
    RequestPtr request(reader ? PEM_read_bio_X509_REQ(reader.get(), nullptr, nullptr, nullptr) : nullptr);
    if (request == nullptr) {
        *reason = "payload is not a PEM certificate request";
        return kRequestMalformed;
    }
    // The key is borrowed from the request and is not freed here; the request must stay alive
    // until the certificate is made. Verifying the signature with it shows that the requester
    // holds the matching private key.
    EVP_PKEY* requestKey = X509_REQ_get0_pubkey(request.get());
    if (requestKey == nullptr || X509_REQ_verify(request.get(), requestKey) != 1) {
        *reason = "certificate request signature does not verify";
        return kRequestMalformed;
    }
    X509_NAME* requestSubject = X509_REQ_get_subject_name(request.get());
    // A common name must be present, but its value is not used: the certificate carries the name
    // passed in by the caller.
    if (X509_NAME_get_index_by_NID(requestSubject, NID_commonName, -1) < 0) {
        *reason = "certificate request has no common name";
        return kRequestWithoutCommonName;
    }

    *reason = "cannot build the certificate";
    // From here on the reason already holds a general text, so the failures below just return
    // kRequestInternal. Success clears it at the end.
    CertificatePlan plan;
    std::string organisation = Organisation(requestSubject);
    if (!organisation.empty()) {
        plan.subject.push_back({"O", organisation});
    }
    plan.subject.push_back({"CN", commonName});
    plan.usage = Usage::Client;
    // A minute of slack for clocks that disagree by a little.
    plan.notBeforeOffset = -60;
    // Days to seconds: 365 days give 31,536,000. The cast comes first so that the multiplication
    // is done in long.
    plan.notAfterOffset = static_cast<long>(days) * 24 * 3600;
    std::string error;
    X509Ptr certificate = MakeCertificate(requestKey, plan, certificate_.get(), key_.get(), &error);
    if (certificate == nullptr) {
        return kRequestInternal;
    }
    BignumPtr serial(ASN1_INTEGER_to_BN(X509_get_serialNumber(certificate.get()), nullptr));
    if (serial == nullptr) {
        return kRequestInternal;
    }

    BioPtr writer(BIO_new(BIO_s_mem()));
    if (writer == nullptr || PEM_write_bio_X509(writer.get(), certificate.get()) != 1) {
        return kRequestInternal;
    }
    char* data = nullptr;
    // The pointer leads into the writer's own buffer, which has no terminating null, so the text
    // is copied by length while the writer is alive.
    long length = BIO_get_mem_data(writer.get(), &data);
    time_t notAfter = 0;
    if (length <= 0 || !NotAfter(certificate.get(), &notAfter)) {
        return kRequestInternal;
    }
    issued->pem.assign(data, static_cast<size_t>(length));
    issued->commonName = commonName;
    // Gives upper-case digits, two per byte, unlike the lower-case fingerprint, so compare the two
    // styles with care. The string is allocated by OpenSSL and must be freed by it.
    char* serialHex = BN_bn2hex(serial.get());
    if (serialHex == nullptr) {
        return kRequestInternal;
    }
    issued->serial = serialHex;
    OPENSSL_free(serialHex);
    // The hash is taken over the DER bytes, so PEM line breaks or surrounding text do not affect
    // it.
    issued->fingerprint = Sha256Hex(Der(certificate.get()));
    issued->notAfter = CompactUtc(notAfter);
    issued->notAfterTime = notAfter;
    reason->clear();
    return kRequestOk;
}

// Reads a certificate without checking who signed it or whether it has expired. The facts are
// complete only when it returns true.
bool Authority::Inspect(const std::string& pem, CertificateFacts* facts) const {
    struct ClearErrors {
        ~ClearErrors() { ERR_clear_error(); }
    } clearErrors;
    X509Ptr certificate = ReadCertificatePem(pem);
    if (certificate == nullptr || !NotAfter(certificate.get(), &facts->notAfter)) {
        return false;
    }
    facts->der = Der(certificate.get());
    // X509_check_ca returns 0 for a certificate that is no authority and several positive values
    // for the kinds that are. Our own authority certificate counts even if it lacks the CA
    // marking, provided one has been loaded.
    facts->isAuthority = X509_check_ca(certificate.get()) >= 1 ||
                         (certificate_ != nullptr && X509_cmp(certificate.get(), certificate_.get()) == 0);
    return true;
}

// Time 0 gives "19700101T000000Z". A time that cannot be broken down gives an empty string.
std::string CompactUtc(time_t when) {
    struct tm broken {};
    if (gmtime_r(&when, &broken) == nullptr) {
        return std::string();
    }
    char text[32];
    size_t length = strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &broken);
    return std::string(text, length);
}

// The digest is 32 bytes, so the result has 64 digits.
std::string Sha256Hex(const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
        return std::string();
    }
    return Hex(digest, length);
}

// The argument counts bytes, not digits: 16 gives 32 characters. An empty result for a non-zero
// count means the random generator failed, and callers must not take it for an identifier.
std::string RandomHex(size_t bytes) {
    std::string raw(bytes, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&raw[0]), static_cast<int>(bytes)) != 1) {
        return std::string();
    }
    return Hex(reinterpret_cast<const unsigned char*>(raw.data()), bytes);
}

}  // namespace agent_sim
