// SPDX-License-Identifier: MIT
// One owner type for each resource that a C library hands out: malloc'ed
// texts, private key texts (wiped before they are released), json-c objects,
// and the OpenSSL objects the library keeps across more than one call.
#ifndef KAVRO_CORE_OWNERS_H
#define KAVRO_CORE_OWNERS_H

#include <openssl/types.h>

#include <memory>

struct json_object;

namespace kavro {

struct FreeDeleter {
    void operator()(void* p) const noexcept;
};
// A malloc'ed text owned by the scope.
using UniqueText = std::unique_ptr<char, FreeDeleter>;

// A private key text: wiped before it is released.
struct SecretDeleter {
    void operator()(char* text) const noexcept;
};
using SecretText = std::unique_ptr<char, SecretDeleter>;

struct JsonDeleter {
    void operator()(struct json_object* object) const noexcept;
};
// A json-c object owned by the scope (released with json_object_put).
using UniqueJson = std::unique_ptr<struct json_object, JsonDeleter>;

struct BioDeleter {
    void operator()(BIO* bio) const noexcept;
};
using UniqueBio = std::unique_ptr<BIO, BioDeleter>;

struct X509Deleter {
    void operator()(X509* certificate) const noexcept;
};
using UniqueX509 = std::unique_ptr<X509, X509Deleter>;

struct PkeyDeleter {
    void operator()(EVP_PKEY* key) const noexcept;
};
using UniquePkey = std::unique_ptr<EVP_PKEY, PkeyDeleter>;

}  // namespace kavro

#endif
