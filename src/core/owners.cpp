// SPDX-License-Identifier: MIT
#include "core/owners.h"

#include <json-c/json.h>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <stdlib.h>
#include <string.h>

namespace kavro {

// Pairs each owner type with the release function of the library that made its resource.
void FreeDeleter::operator()(void* p) const noexcept { free(p); }

void SecretDeleter::operator()(char* text) const noexcept {
    if (text != nullptr) {
        // A plain memset before free could be optimised away; OPENSSL_cleanse is not.
        OPENSSL_cleanse(text, strlen(text));
        free(text);
    }
}

void JsonDeleter::operator()(json_object* object) const noexcept { json_object_put(object); }

// Frees the whole chain, so filters pushed onto a BIO go with it.
void BioDeleter::operator()(BIO* bio) const noexcept { BIO_free_all(bio); }

void X509Deleter::operator()(X509* certificate) const noexcept { X509_free(certificate); }

void PkeyDeleter::operator()(EVP_PKEY* key) const noexcept { EVP_PKEY_free(key); }

}  // namespace kavro
