// SPDX-License-Identifier: MIT
#include "test_pki.h"

#include "openssl_owned.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

namespace kavro_test {
namespace {

int NoPassphrase(char*, int, int, void*) { return -1; }

Owned<BIO> Reader(const std::string& pem) {
    return Owned<BIO>(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
}

std::string Drain(BIO* bio) {
    char* data = nullptr;
    long length = BIO_get_mem_data(bio, &data);
    return length > 0 ? std::string(data, static_cast<size_t>(length)) : std::string();
}

Owned<EVP_PKEY> ReadKey(const std::string& pem) {
    Owned<BIO> bio = Reader(pem);
    return Owned<EVP_PKEY>(PEM_read_bio_PrivateKey(bio.get(), nullptr, NoPassphrase, nullptr));
}

bool AddExtension(X509* cert, X509V3_CTX* ctx, int nid, const char* value) {
    Owned<X509_EXTENSION> ext(X509V3_EXT_conf_nid(nullptr, ctx, nid, value));
    return ext && X509_add_ext(cert, ext.get(), -1) == 1;
}

// Builds and signs a version 3 certificate; "" on failure.
std::string Build(EVP_PKEY* publicKey, const Subject& subject, X509* issuer, EVP_PKEY* signingKey, Validity validity,
                  bool authority) {
    Owned<X509> cert(X509_new());
    uint64_t serial = 0;
    if (!cert || RAND_bytes(reinterpret_cast<unsigned char*>(&serial), sizeof serial) != 1) {
        return "";
    }
    serial >>= 1;  // positive
    bool ok = X509_set_version(cert.get(), X509_VERSION_3) == 1 &&
              ASN1_INTEGER_set_uint64(X509_get_serialNumber(cert.get()), serial) == 1 &&
              X509_gmtime_adj(X509_getm_notBefore(cert.get()), validity.notBeforeOffset) != nullptr &&
              X509_gmtime_adj(X509_getm_notAfter(cert.get()), validity.notAfterOffset) != nullptr &&
              X509_set_pubkey(cert.get(), publicKey) == 1;
    X509_NAME* name = X509_get_subject_name(cert.get());
    for (const auto& entry : subject) {
        ok = ok && X509_NAME_add_entry_by_txt(name, entry.first.c_str(), MBSTRING_UTF8,
                                              reinterpret_cast<const unsigned char*>(entry.second.c_str()),
                                              static_cast<int>(entry.second.size()), -1, 0) == 1;
    }
    ok = ok && X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name) == 1;
    X509V3_CTX ctx;
    X509V3_set_ctx(&ctx, issuer ? issuer : cert.get(), cert.get(), nullptr, nullptr, 0);
    if (authority) {
        ok = ok && AddExtension(cert.get(), &ctx, NID_basic_constraints, "critical,CA:TRUE") &&
             AddExtension(cert.get(), &ctx, NID_key_usage, "critical,keyCertSign,cRLSign") &&
             AddExtension(cert.get(), &ctx, NID_subject_key_identifier, "hash");
    } else {
        ok = ok && AddExtension(cert.get(), &ctx, NID_basic_constraints, "CA:FALSE");
    }
    ok = ok && X509_sign(cert.get(), signingKey, EVP_sha256()) > 0;
    Owned<BIO> out(BIO_new(BIO_s_mem()));
    if (!ok || !out || PEM_write_bio_X509(out.get(), cert.get()) != 1) {
        return "";
    }
    return Drain(out.get());
}

}  // namespace

std::string MakePrivateKeyPem(int bits) {
    Owned<EVP_PKEY> key(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(bits)));
    Owned<BIO> out(BIO_new(BIO_s_mem()));
    if (!key || !out || PEM_write_bio_PrivateKey(out.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
        ADD_FAILURE() << "cannot make an RSA key";
        return "";
    }
    return Drain(out.get());
}

TestAuthority MakeAuthority(const Subject& subject, Validity validity) {
    TestAuthority authority;
    authority.keyPem = MakePrivateKeyPem();
    Owned<EVP_PKEY> key = ReadKey(authority.keyPem);
    if (!key) {
        ADD_FAILURE() << "cannot read the authority key";
        return {};
    }
    authority.certPem = Build(key.get(), subject, nullptr, key.get(), validity, true);
    if (authority.certPem.empty()) {
        ADD_FAILURE() << "cannot make the authority certificate";
    }
    return authority;
}

std::string IssueCertificate(const std::string& keyOrRequestPem, const Subject& subject, const TestAuthority* issuer,
                             Validity validity) {
    Owned<EVP_PKEY> ownKey = ReadKey(keyOrRequestPem);
    Owned<EVP_PKEY> publicKey;
    if (!ownKey) {
        Owned<BIO> bio = Reader(keyOrRequestPem);
        Owned<X509_REQ> request(PEM_read_bio_X509_REQ(bio.get(), nullptr, NoPassphrase, nullptr));
        publicKey.reset(request ? X509_REQ_get_pubkey(request.get()) : nullptr);
    }
    EVP_PKEY* subjectKey = ownKey ? ownKey.get() : publicKey.get();
    if (subjectKey == nullptr) {
        ADD_FAILURE() << "neither a private key nor a certificate request:\n" << keyOrRequestPem;
        return "";
    }
    std::string pem;
    if (issuer == nullptr) {
        if (!ownKey) {
            ADD_FAILURE() << "a self-signed certificate needs the private key";
            return "";
        }
        pem = Build(subjectKey, subject, nullptr, ownKey.get(), validity, false);
    } else {
        Owned<EVP_PKEY> issuerKey = ReadKey(issuer->keyPem);
        Owned<BIO> bio = Reader(issuer->certPem);
        Owned<X509> issuerCert(PEM_read_bio_X509(bio.get(), nullptr, NoPassphrase, nullptr));
        if (!issuerKey || !issuerCert) {
            ADD_FAILURE() << "unreadable test authority";
            return "";
        }
        pem = Build(subjectKey, subject, issuerCert.get(), issuerKey.get(), validity, false);
    }
    if (pem.empty()) {
        ADD_FAILURE() << "cannot issue the certificate";
    }
    return pem;
}

}  // namespace kavro_test
