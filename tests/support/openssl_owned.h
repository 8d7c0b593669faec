// SPDX-License-Identifier: MIT
// One owner type for the OpenSSL objects the tests make: Owned<X509>,
// Owned<EVP_PKEY>, ... free them with the matching function on every path.
#ifndef KAVRO_TEST_OPENSSL_OWNED_H
#define KAVRO_TEST_OPENSSL_OWNED_H

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdlib.h>

#include <memory>

namespace kavro_test {

struct OpenSslFree {
    void operator()(BIO* p) const { BIO_free_all(p); }
    void operator()(BIGNUM* p) const { BN_free(p); }
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
    void operator()(X509* p) const { X509_free(p); }
    void operator()(X509_REQ* p) const { X509_REQ_free(p); }
    void operator()(X509_CRL* p) const { X509_CRL_free(p); }
    void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
    // ASN1_TIME, ASN1_INTEGER and ASN1_BIT_STRING are all ASN1_STRING.
    void operator()(ASN1_STRING* p) const { ASN1_STRING_free(p); }
    void operator()(STACK_OF(X509_EXTENSION) * p) const { sk_X509_EXTENSION_pop_free(p, X509_EXTENSION_free); }
    void operator()(char* p) const { free(p); }
};

template <typename T>
using Owned = std::unique_ptr<T, OpenSslFree>;

}  // namespace kavro_test

#endif
