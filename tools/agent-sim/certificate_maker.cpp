// SPDX-License-Identifier: MIT
#include "certificate_maker.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace agent_sim {
namespace {

// Makes and reads keys and certificates in memory with OpenSSL, and can write a whole set of them
// to a directory. PEM text goes in through Reader and comes out through Drain, while unique_ptr
// owners free the OpenSSL objects on every return path. MakeCertificate turns a plan into a
// certificate in a fixed order: key, validity and names, then AddExtensions, which reads them, and
// the signature last because it covers all the rest. MakeStackPki makes the authorities before the
// certificates they sign, and has everything built before WriteFile touches the first file.
struct ExtensionFree {
    void operator()(X509_EXTENSION* extension) const { X509_EXTENSION_free(extension); }
};

// Returning -1 makes OpenSSL give up on an encrypted PEM. With no callback at all it would prompt
// for a passphrase on the terminal and block.
int NoPassphrase(char*, int, int, void*) { return -1; }

// The BIO reads the string's own memory without copying it, so `text` must outlive the returned
// BIO.
BioPtr Reader(const std::string& text) { return BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size()))); }

std::string Drain(BIO* bio) {
    char* data = nullptr;
    long length = BIO_get_mem_data(bio, &data);
    // `data` points into the BIO's buffer, so the bytes are copied before the caller frees the
    // BIO.
    return length > 0 ? std::string(data, static_cast<size_t>(length)) : std::string();
}

bool AddExtension(X509* certificate, X509V3_CTX* context, int nid, const std::string& value) {
    std::unique_ptr<X509_EXTENSION, ExtensionFree> extension(X509V3_EXT_conf_nid(nullptr, context, nid, value.c_str()));
    // X509_add_ext stores a copy, so the extension made here still has to be freed by its owner.
    // The position -1 appends it.
    return extension != nullptr && X509_add_ext(certificate, extension.get(), -1) == 1;
}

bool AddExtensions(X509* certificate, X509* issuer, const CertificatePlan& plan) {
    X509V3_CTX context;
    // Without an issuer the certificate stands in as its own. The context is where "hash" finds
    // the subject's public key and "keyid:always" finds the issuer's key identifier, so the public
    // key must be set before this runs.
    X509V3_set_ctx(&context, issuer != nullptr ? issuer : certificate, certificate, nullptr, nullptr, 0);
    switch (plan.usage) {
        case Usage::Authority:
            // The subject key identifier is what the certificates signed by this authority later
            // copy into their authority key identifier.
            return AddExtension(certificate, &context, NID_basic_constraints, "critical,CA:TRUE") &&
                   AddExtension(certificate, &context, NID_key_usage, "critical,keyCertSign,cRLSign") &&
                   AddExtension(certificate, &context, NID_subject_key_identifier, "hash");
        case Usage::Server: {
            std::string names;
            for (const auto& name : plan.altNames) {
                names += (names.empty() ? "" : ",") + name;
            }
            return AddExtension(certificate, &context, NID_basic_constraints, "critical,CA:FALSE") &&
                   AddExtension(certificate, &context, NID_key_usage, "critical,digitalSignature,keyEncipherment") &&
                   AddExtension(certificate, &context, NID_ext_key_usage, "serverAuth") &&
                   (names.empty() || AddExtension(certificate, &context, NID_subject_alt_name, names)) &&
                   AddExtension(certificate, &context, NID_subject_key_identifier, "hash") &&
                   AddExtension(certificate, &context, NID_authority_key_identifier, "keyid:always");
        }
        case Usage::Client:
            return AddExtension(certificate, &context, NID_basic_constraints, "critical,CA:FALSE") &&
                   AddExtension(certificate, &context, NID_key_usage, "critical,digitalSignature,keyEncipherment") &&
                   AddExtension(certificate, &context, NID_ext_key_usage, "clientAuth") &&
                   AddExtension(certificate, &context, NID_subject_key_identifier, "hash") &&
                   AddExtension(certificate, &context, NID_authority_key_identifier, "keyid:always");
        case Usage::Plain: return AddExtension(certificate, &context, NID_basic_constraints, "CA:FALSE");
    }
    // Reached only by a value outside the enumerators; the caller then treats the certificate as
    // failed.
    return false;
}

bool WriteFile(const std::string& path, const std::string& content, mode_t mode, std::string* error) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    // Empty content counts as a failure because the PEM functions here return "" when they fail. A
    // short write is a failure too.
    bool ok = fd >= 0 && !content.empty() &&
              write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
    if (fd >= 0) {
        // close comes first in the condition so that the descriptor is released even after a
        // failed write, and an error reported by close also fails the call.
        ok = close(fd) == 0 && ok;
    }
    if (!ok) {
        *error = "cannot write " + path + (errno != 0 ? std::string(": ") + strerror(errno) : std::string());
    }
    return ok;
}

}  // namespace

KeyPtr NewKey(int rsaBits) {
    // The key size travels through variable arguments, where OpenSSL reads a size_t; without the
    // cast the wrong width could be read. Zero or less selects the elliptic curve.
    return KeyPtr(rsaBits > 0 ? EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(rsaBits))
                              : EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
}

std::string PrivateKeyPem(EVP_PKEY* key) {
    BioPtr out(BIO_new(BIO_s_mem()));
    // A null key is accepted and gives "", so a failed NewKey can be passed straight in.
    if (key == nullptr || out == nullptr ||
        PEM_write_bio_PrivateKey(out.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
        return "";
    }
    return Drain(out.get());
}

KeyPtr ReadPrivateKeyPem(const std::string& pem) {
    BioPtr in = Reader(pem);
    KeyPtr key(in != nullptr ? PEM_read_bio_PrivateKey(in.get(), nullptr, NoPassphrase, nullptr) : nullptr);
    // A failed parse leaves entries in the thread's OpenSSL error queue, where later code could
    // take them for its own failure.
    ERR_clear_error();
    return key;
}

KeyPtr PublicKeyOf(const std::string& keyOrRequestPem) {
    // The private key is tried first, and a match returns the whole key object, private part
    // included. Only text that is no private key is parsed as a certificate request.
    KeyPtr key = ReadPrivateKeyPem(keyOrRequestPem);
    if (key != nullptr) {
        return key;
    }
    BioPtr in = Reader(keyOrRequestPem);
    RequestPtr request(in != nullptr ? PEM_read_bio_X509_REQ(in.get(), nullptr, NoPassphrase, nullptr) : nullptr);
    ERR_clear_error();
    return KeyPtr(request != nullptr ? X509_REQ_get_pubkey(request.get()) : nullptr);
}

X509Ptr ReadCertificatePem(const std::string& pem) {
    BioPtr in = Reader(pem);
    X509Ptr certificate(in != nullptr ? PEM_read_bio_X509(in.get(), nullptr, NoPassphrase, nullptr) : nullptr);
    ERR_clear_error();
    return certificate;
}

std::string CertificatePem(X509* certificate) {
    BioPtr out(BIO_new(BIO_s_mem()));
    if (certificate == nullptr || out == nullptr || PEM_write_bio_X509(out.get(), certificate) != 1) {
        return "";
    }
    return Drain(out.get());
}

X509Ptr MakeCertificate(EVP_PKEY* subjectKey, const CertificatePlan& plan, X509* issuer, EVP_PKEY* issuerKey,
                        std::string* error) {
    X509Ptr certificate(X509_new());
    BignumPtr serial(BN_new());
    unsigned char serialBytes[16];
    *error = "cannot build the certificate";
    // The error text is already set at this point, so each early return carries it; it is cleared
    // only once the certificate is signed.
    if (certificate == nullptr || serial == nullptr || subjectKey == nullptr || issuerKey == nullptr ||
        RAND_bytes(serialBytes, sizeof serialBytes) != 1) {
        return nullptr;
    }
    // DER integers are signed, so a set top bit would make the serial negative. A first byte of
    // 0xC4 becomes 0x44 and then 0x45, and 0x80 becomes 0x01, so it ends up between 0x01 and 0x7f
    // and all 16 bytes count.
    serialBytes[0] &= 0x7f;  // a positive serial
    serialBytes[0] |= 0x01;  // of full length
    bool ok = BN_bin2bn(serialBytes, sizeof serialBytes, serial.get()) != nullptr &&
              BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(certificate.get())) != nullptr &&
              X509_set_version(certificate.get(), X509_VERSION_3) == 1 &&
              X509_gmtime_adj(X509_getm_notBefore(certificate.get()), plan.notBeforeOffset) != nullptr &&
              X509_gmtime_adj(X509_getm_notAfter(certificate.get()), plan.notAfterOffset) != nullptr &&
              X509_set_pubkey(certificate.get(), subjectKey) == 1;
    // This points into the certificate, which keeps ownership: entries added to it land in the
    // certificate directly, and it must not be freed.
    X509_NAME* name = X509_get_subject_name(certificate.get());
    for (const auto& entry : plan.subject) {
        // The arguments -1 and 0 append each entry as a new component, which keeps the plan's
        // order. After a failure `ok` skips the remaining entries.
        ok = ok && X509_NAME_add_entry_by_txt(name, entry.first.c_str(), MBSTRING_UTF8,
                                              reinterpret_cast<const unsigned char*>(entry.second.c_str()),
                                              static_cast<int>(entry.second.size()), -1, 0) == 1;
    }
    // A self-signed certificate copies its own subject as issuer, so this must follow the loop
    // that fills the name. X509_sign returns the signature's length, hence the test for more than
    // zero.
    ok = ok && X509_set_issuer_name(certificate.get(), issuer != nullptr ? X509_get_subject_name(issuer) : name) == 1 &&
         AddExtensions(certificate.get(), issuer, plan) && X509_sign(certificate.get(), issuerKey, EVP_sha256()) > 0;
    ERR_clear_error();
    if (!ok) {
        return nullptr;
    }
    error->clear();
    return certificate;
}

bool MakeStackPki(const std::string& dir, const std::string& simCommonName, std::string* error) {
    // An existing directory is accepted, so the PKI can be made again in the same place.
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        *error = "cannot make " + dir + ": " + strerror(errno);
        return false;
    }
    // mkdir leaves the mode of an existing directory alone, so it is set here for both cases.
    chmod(dir.c_str(), 0700);
    const long day = 24L * 3600;
    auto subject = [](const std::string& commonName) { return Subject{{"O", "Kavro Test"}, {"CN", commonName}}; };
    KeyPtr caKey = NewKey(0);
    KeyPtr otherKey = NewKey(0);
    KeyPtr brokerKey = NewKey(0);
    KeyPtr simKey = NewKey(0);
    if (caKey == nullptr || otherKey == nullptr || brokerKey == nullptr || simKey == nullptr) {
        *error = "cannot make the keys";
        return false;
    }
    // Starting 60 seconds in the past lets a peer whose clock runs up to a minute behind accept
    // the certificate at once.
    CertificatePlan authority{subject("Kavro Test Authority"), Usage::Authority, -60, 3650 * day, {}};
    // Copying the plan and signing with the same key means certificates issued under one of the
    // two also verify against the other. The copy runs 7300 days instead of 3650.
    CertificatePlan renewed = authority;
    renewed.notAfterOffset = 7300 * day;
    CertificatePlan other{subject("Unrelated Test Authority"), Usage::Authority, -60, 3650 * day, {}};
    X509Ptr ca = MakeCertificate(caKey.get(), authority, nullptr, caKey.get(), error);
    X509Ptr caRenewed = MakeCertificate(caKey.get(), renewed, nullptr, caKey.get(), error);
    X509Ptr otherCa = MakeCertificate(otherKey.get(), other, nullptr, otherKey.get(), error);
    if (ca == nullptr || caRenewed == nullptr || otherCa == nullptr) {
        return false;
    }
    CertificatePlan broker{subject("localhost"), Usage::Server, -60, 825 * day, {"DNS:localhost", "IP:127.0.0.1"}};
    CertificatePlan sim{subject(simCommonName), Usage::Client, -60, 825 * day, {}};
    // `ca` supplies the issuer name and key identifier and `caKey` the signature; the two must
    // belong together or the chain does not verify.
    X509Ptr brokerCert = MakeCertificate(brokerKey.get(), broker, ca.get(), caKey.get(), error);
    X509Ptr simCert = MakeCertificate(simKey.get(), sim, ca.get(), caKey.get(), error);
    if (brokerCert == nullptr || simCert == nullptr) {
        return false;
    }
    // WriteFile adds the errno text only when errno is set. Clearing it keeps an old value, such
    // as EEXIST from mkdir, out of a message about empty content.
    errno = 0;
    // The chain stops at the first failure, so `error` names that file and the later ones are not
    // written.
    return WriteFile(dir + "/ca.key", PrivateKeyPem(caKey.get()), 0600, error) &&
           WriteFile(dir + "/ca.crt", CertificatePem(ca.get()), 0644, error) &&
           WriteFile(dir + "/ca-renewed.crt", CertificatePem(caRenewed.get()), 0644, error) &&
           WriteFile(dir + "/other-ca.key", PrivateKeyPem(otherKey.get()), 0600, error) &&
           WriteFile(dir + "/other-ca.crt", CertificatePem(otherCa.get()), 0644, error) &&
           WriteFile(dir + "/broker.key", PrivateKeyPem(brokerKey.get()), 0600, error) &&
           WriteFile(dir + "/broker.crt", CertificatePem(brokerCert.get()), 0644, error) &&
           WriteFile(dir + "/sim.key", PrivateKeyPem(simKey.get()), 0600, error) &&
           WriteFile(dir + "/sim.crt", CertificatePem(simCert.get()), 0644, error);
}

}  // namespace agent_sim
