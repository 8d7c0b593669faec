// SPDX-License-Identifier: MIT
// Key pair and certificate request, digests, and certificate reading.
//
// Nothing here knows the client record: every failing step returns a constant
// message and the callers pick the error code. Every OpenSSL object has one
// owner (a unique_ptr with its free function) so that each early return
// releases what was made so far.
#include "credentials/open_ssl_connector.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <memory>

#include "core/owners.h"
#include "core/string_utils.h"
#include "credentials/certificate_store.h"

namespace {

struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX* ctx) const noexcept { EVP_PKEY_CTX_free(ctx); }
};
struct ExtensionsFree {
    void operator()(STACK_OF(X509_EXTENSION) * exts) const noexcept {
        sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
    }
};
using kavro::UniqueBio;
using kavro::UniquePkey;
using kavro::UniqueX509;
using UniquePkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
using UniqueExtensions = std::unique_ptr<STACK_OF(X509_EXTENSION), ExtensionsFree>;

// OpenSSL queues an error for every failed step on the calling thread. A
// failure here is reported through the result, so the queue is put back as it
// was: stale entries would otherwise surface in the TLS layer's own reports on
// the same thread.
class ErrorQueueMark {
public:
    ErrorQueueMark() { ERR_set_mark(); }
    ~ErrorQueueMark() { ERR_pop_to_mark(); }
    ErrorQueueMark(const ErrorQueueMark&) = delete;
    ErrorQueueMark& operator=(const ErrorQueueMark&) = delete;
};

const char* const kNullArguments = "NULL Argument/s are passed to the function";

// A PEM block may announce encryption in its headers; without a pass-phrase
// callback OpenSSL would then prompt on the controlling terminal. Nothing this
// library reads is encrypted, so such a block simply fails to decode.
int NoPassphrase(char*, int, int, void*) { return -1; }

// Copies the memory buffer's bytes into a new NUL-terminated heap text.
// Failures: 1 no data, 2 no memory.
int CopyMemoryBuffer(BIO* bio, char** text, long* length) {
    char* data = nullptr;
    long dataLength = BIO_get_mem_data(bio, &data);
    if (dataLength <= 0 || data == nullptr) {
        return 1;
    }
    auto* copy = static_cast<char*>(malloc(static_cast<size_t>(dataLength) + 1));
    if (copy == nullptr) {
        return 2;
    }
    memcpy(copy, data, static_cast<size_t>(dataLength));
    copy[dataLength] = '\0';
    *text = copy;
    *length = dataLength;
    return 0;
}

UniqueX509 ReadCertificate(BIO* bio) { return UniqueX509(PEM_read_bio_X509(bio, nullptr, NoPassphrase, nullptr)); }

// A memory buffer over exactly `length` bytes; a negative length would make
// OpenSSL measure the bytes with strlen, so it is refused.
UniqueBio ReadOnlyBuffer(const char* bytes, int length) {
    if (bytes == nullptr || length <= 0) {
        return UniqueBio();
    }
    return UniqueBio(BIO_new_mem_buf(bytes, length));
}

}  // namespace

static const char* AddExt(STACK_OF(X509_EXTENSION) * exts, int nid, const char* value) {
    if (exts == nullptr || value == nullptr) {
        return kNullArguments;
    }
    // OpenSSL only reads the text, but older releases declared it writable;
    // it gets a private copy so that the caller's constant is never exposed.
    kavro::UniqueText copy(strdup(value));
    if (!copy) {
        return "Could not set extension";
    }
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, nullptr, nid, copy.get());
    if (ext == nullptr) {
        return "Could not set extension";
    }
    if (sk_X509_EXTENSION_push(exts, ext) <= 0) {
        X509_EXTENSION_free(ext);
        return "Could not set extension";
    }
    return nullptr;
}

static const char* ConvertPrivateKeyToPemEncodedString(EVP_PKEY* pKey, char** privatekeyString) {
    const char* const failed = "Could not transform private key into PEM format";
    if (pKey == nullptr || privatekeyString == nullptr) {
        return failed;
    }
    UniqueBio bio(BIO_new(BIO_s_mem()));
    if (!bio) {
        return failed;
    }
    // No cipher and no pass phrase: the key file is protected by its mode.
    if (PEM_write_bio_PrivateKey(bio.get(), pKey, nullptr, nullptr, 0, nullptr, nullptr) <= 0) {
        return failed;
    }
    long length = 0;
    if (CopyMemoryBuffer(bio.get(), privatekeyString, &length) != 0) {
        return failed;
    }
    return nullptr;
}

static const char* ConvertCertificateRequestToPemEncodedString(X509_REQ* x509_req, char** certBuffer, long* buffLen) {
    UniqueBio bio(BIO_new(BIO_s_mem()));
    if (!bio) {
        return "Could not create certificate request buffer";
    }
    if (PEM_write_bio_X509_REQ(bio.get(), x509_req) <= 0) {
        return "Could not transform certificate request into buffer";
    }
    switch (CopyMemoryBuffer(bio.get(), certBuffer, buffLen)) {
        case 0: return nullptr;
        case 1: return "No Data avaiaible after transformation";
        // The text exists but cannot be handed out: the transformation failed.
        default: return "Could not transform certificate request into buffer";
    }
}

static void FreeRessources(X509_REQ* x509_req, EVP_PKEY* evpOut, BIGNUM* bne) {
    if (x509_req != nullptr) {
        X509_REQ_free(x509_req);
    }
    if (evpOut != nullptr) {
        EVP_PKEY_free(evpOut);
    }
    if (bne != nullptr) {
        BN_clear_free(bne);
    }
}

namespace {

// Owns what CreateCSR builds and releases it through FreeRessources on every
// path; a private key text already made is wiped unless handed out.
struct CsrParts {
    X509_REQ* request = nullptr;
    EVP_PKEY* key = nullptr;
    BIGNUM* exponent = nullptr;
    // The private key text must not linger in freed heap memory.
    kavro::SecretText keyText;
    ~CsrParts() { FreeRessources(request, key, exponent); }
};

}  // namespace

const char* CreateCSR(const char* commonName, const char* organization, char** certRequest, long* certRequestLen,
                      char** privatekeyString) {
    const int RsaKeyLength = 2048;
    const unsigned long publicExponent = RSA_F4;
    const long CertVersion = X509_REQ_VERSION_1;
    const char* const OrganisationIdentifier = "O";
    const char* const CommonNameIdentifier = "CN";
    const char* const KeyRightDigitalSignature = "digitalSignature";
    const char* const KeyRightKeyEncipherment = "keyEncipherment";
    const char* const KeyRightKeyAgreement = "keyAgreement";

    if (commonName == nullptr || organization == nullptr || certRequest == nullptr || certRequestLen == nullptr ||
        privatekeyString == nullptr) {
        return kNullArguments;
    }
    if (*commonName == '\0' || *organization == '\0') {
        return "Empty Argument/s are passed to the function";
    }
    *certRequest = nullptr;
    *certRequestLen = 0;
    *privatekeyString = nullptr;

    ErrorQueueMark mark;
    CsrParts parts;
    parts.exponent = BN_new();
    if (parts.exponent == nullptr || BN_set_word(parts.exponent, publicExponent) != 1) {
        return "Could not set RSA options";
    }

    UniquePkeyCtx keyContext(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    if (!keyContext || EVP_PKEY_keygen_init(keyContext.get()) <= 0 ||
        EVP_PKEY_CTX_set_rsa_keygen_bits(keyContext.get(), RsaKeyLength) <= 0 ||
        EVP_PKEY_CTX_set1_rsa_keygen_pubexp(keyContext.get(), parts.exponent) <= 0 ||
        EVP_PKEY_keygen(keyContext.get(), &parts.key) <= 0) {
        return "Could not generate RSA-key pair";
    }

    parts.request = X509_REQ_new();
    if (parts.request == nullptr) {
        return "X509_REQ_new failed";
    }
    if (X509_REQ_set_version(parts.request, CertVersion) != 1) {
        return "Could not set certificate version";
    }
    X509_NAME* subject = X509_REQ_get_subject_name(parts.request);
    if (X509_NAME_add_entry_by_txt(subject, OrganisationIdentifier, MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>(organization), -1, -1, 0) != 1) {
        return "Could not set organisation";
    }
    if (X509_NAME_add_entry_by_txt(subject, CommonNameIdentifier, MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0) != 1) {
        return "Could not set Common Name";
    }

    kavro::UniqueText keyRightString =
        kavro::Format("%s,%s,%s", KeyRightDigitalSignature, KeyRightKeyEncipherment, KeyRightKeyAgreement);
    if (!keyRightString) {
        return "Could not set key right string";
    }
    UniqueExtensions exts(sk_X509_EXTENSION_new_null());
    if (!exts) {
        return kNullArguments;
    }
    if (const char* message = AddExt(exts.get(), NID_key_usage, keyRightString.get())) {
        return message;
    }
    keyRightString.reset();
    if (X509_REQ_add_extensions(parts.request, exts.get()) != 1) {
        return "Could not set the extensions";
    }
    exts.reset();

    char* keyText = nullptr;
    const char* keyFailure = ConvertPrivateKeyToPemEncodedString(parts.key, &keyText);
    parts.keyText.reset(keyText);
    if (keyFailure != nullptr) {
        return keyFailure;
    }
    if (X509_REQ_set_pubkey(parts.request, parts.key) != 1) {
        return "Could not set the public key";
    }
    if (X509_REQ_sign(parts.request, parts.key, EVP_sha256()) <= 0) {
        return "Could not sign the request with the CA key";
    }
    char* requestText = nullptr;
    long requestLength = 0;
    if (const char* message =
            ConvertCertificateRequestToPemEncodedString(parts.request, &requestText, &requestLength)) {
        return message;
    }

    *certRequest = requestText;
    *certRequestLen = requestLength;
    *privatekeyString = parts.keyText.release();
    return nullptr;
}

void sha256(const char* string, char* outputBuffer) {
    if (string == nullptr || outputBuffer == nullptr) {
        return;
    }
    ErrorQueueMark mark;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLength = 0;
    if (EVP_Digest(string, strlen(string), digest, &digestLength, EVP_sha256(), nullptr) != 1 || digestLength != 32) {
        // Never leave the caller a buffer of stale bytes to send as a topic.
        outputBuffer[0] = '\0';
        return;
    }
    for (unsigned int i = 0; i < digestLength; ++i) {
        snprintf(outputBuffer + 2 * i, 3, "%02x", digest[i]);
    }
    outputBuffer[64] = '\0';
}

X509* openPemFile(const char* filename) {
    if (filename == nullptr) {
        return nullptr;
    }
    // Read by the library, never opened by OpenSSL: a FIFO or a device in the
    // file's place is refused instead of blocking or being read for ever.
    kavro::UniqueText content(GetFileContent(filename));
    size_t length = content ? strlen(content.get()) : 0;
    if (length == 0) {
        return nullptr;
    }
    ErrorQueueMark mark;
    UniqueBio bio = ReadOnlyBuffer(content.get(), static_cast<int>(length));
    if (!bio) {
        return nullptr;
    }
    return ReadCertificate(bio.get()).release();
}

namespace {

// The client id goes into every topic as one level: a wildcard, a separator
// or a NUL in it would subscribe to, or publish on, topics of other devices
// (the broker takes "/v1.0/a/+/#/#" as a filter), and an empty one to
// "/v1.0//#". Only the string types whose bytes are the text are taken; a
// BMPString's bytes are UTF-16 and would be cut at the first zero byte.
const char* CommonNameOf(X509* cert, char** commonName) {
    X509_NAME* subject = X509_get_subject_name(cert);
    int index = subject != nullptr ? X509_NAME_get_index_by_NID(subject, NID_commonName, -1) : -1;
    if (index < 0) {
        return "No CommonName subject included in certificate";
    }
    X509_NAME_ENTRY* entry = X509_NAME_get_entry(subject, index);
    if (entry == nullptr) {
        return "Could not retrieve the common name entry";
    }
    ASN1_STRING* data = X509_NAME_ENTRY_get_data(entry);
    const unsigned char* bytes = data != nullptr ? ASN1_STRING_get0_data(data) : nullptr;
    int length = data != nullptr ? ASN1_STRING_length(data) : -1;
    if (bytes == nullptr || length < 0) {
        return "Could not transform CN field to C string";
    }
    const int type = ASN1_STRING_type(data);
    if (type != V_ASN1_UTF8STRING && type != V_ASN1_PRINTABLESTRING && type != V_ASN1_IA5STRING) {
        return "The common name is in a string type that cannot be a client id";
    }
    if (length == 0) {
        return "The common name is empty";
    }
    for (int i = 0; i < length; ++i) {
        if (bytes[i] == '/' || bytes[i] == '+' || bytes[i] == '#' || bytes[i] == '\0') {
            return "The common name holds \"/\", \"+\", \"#\" or a NUL and cannot be a topic level";
        }
    }
    auto* copy = static_cast<char*>(malloc(static_cast<size_t>(length) + 1));
    if (copy == nullptr) {
        return "Could not transform CN field to C string";
    }
    memcpy(copy, bytes, static_cast<size_t>(length));
    copy[length] = '\0';
    *commonName = copy;
    return nullptr;
}

}  // namespace

const char* ReadCertificateCN(const char* certPath, char** commonName) {
    if (certPath == nullptr || *certPath == '\0' || commonName == nullptr) {
        return "NULL or empty Argument/s are passed to the function";
    }
    *commonName = nullptr;
    UniqueX509 cert(openPemFile(certPath));
    if (!cert) {
        return "Could not load certificate";
    }
    return CommonNameOf(cert.get(), commonName);
}

int64_t kavro::CertificateNotAfter(const char* certPath) {
    UniqueX509 cert(openPemFile(certPath));
    const ASN1_TIME* notAfter = cert ? X509_get0_notAfter(cert.get()) : nullptr;
    struct tm when {};
    if (notAfter == nullptr || ASN1_TIME_to_tm(notAfter, &when) != 1) {
        return 0;
    }
    return static_cast<int64_t>(timegm(&when));
}

int CertificateMatchesPrivateKey(const char* certificatePem, int certificateLen, const char* privateKeyPem,
                                 int privateKeyLen) {
    ErrorQueueMark mark;
    UniqueBio certBio = ReadOnlyBuffer(certificatePem, certificateLen);
    UniqueBio keyBio = ReadOnlyBuffer(privateKeyPem, privateKeyLen);
    if (!certBio || !keyBio) {
        return 0;
    }
    UniqueX509 cert = ReadCertificate(certBio.get());
    if (!cert) {
        return 0;
    }
    UniquePkey key(PEM_read_bio_PrivateKey(keyBio.get(), nullptr, NoPassphrase, nullptr));
    EVP_PKEY* certificateKey = X509_get0_pubkey(cert.get());
    if (!key || certificateKey == nullptr) {
        return 0;
    }
    // 0 is a different key, negative a different type or one that cannot be compared.
    return EVP_PKEY_eq(certificateKey, key.get()) == 1 ? 1 : 0;
}

namespace kavro {

const char* CommonNameOfPem(const char* certificatePem, int certificateLen, char** commonName) {
    if (certificatePem == nullptr || certificateLen <= 0 || commonName == nullptr) {
        return "NULL or empty Argument/s are passed to the function";
    }
    *commonName = nullptr;
    ErrorQueueMark mark;
    UniqueBio bio = ReadOnlyBuffer(certificatePem, certificateLen);
    UniqueX509 cert = bio ? ReadCertificate(bio.get()) : nullptr;
    if (!cert) {
        return "Could not load certificate";
    }
    return CommonNameOf(cert.get(), commonName);
}

bool IsPemCertificate(const char* text) {
    size_t length = text != nullptr ? strlen(text) : 0;
    if (length == 0 || length > INT32_MAX) {
        return false;
    }
    ErrorQueueMark mark;
    UniqueBio bio = ReadOnlyBuffer(text, static_cast<int>(length));
    return bio && ReadCertificate(bio.get()) != nullptr;
}

}  // namespace kavro

// Exported beside the interface, and still under 1.0.0's version (core/export.h).
KAVRO_INTERNAL_VERSIONS(CertificateMatchesPrivateKey);
KAVRO_INTERNAL_VERSIONS(CreateCSR);
KAVRO_INTERNAL_VERSIONS(ReadCertificateCN);
KAVRO_INTERNAL_VERSIONS(openPemFile);
KAVRO_INTERNAL_VERSIONS(sha256);
