// SPDX-License-Identifier: MIT
// Certificate requests, digests, reading certificates and the key match, all
// checked by parsing the results back with OpenSSL.
#include "credentials/open_ssl_connector.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "openssl_owned.h"
#include "test_pki.h"
#include "test_support.h"

namespace {

using kavro_test::IssueCertificate;
using kavro_test::MakeAuthority;
using kavro_test::MakePrivateKeyPem;
using kavro_test::Owned;
using kavro_test::Subject;
using kavro_test::TempDir;
using kavro_test::TestAuthority;
using kavro_test::WriteFile;

int NoPassphrase(char*, int, int, void*) { return -1; }

Owned<BIO> Reader(const std::string& pem) {
    return Owned<BIO>(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
}

Owned<X509_REQ> ParseRequest(const std::string& pem) {
    return Owned<X509_REQ>(PEM_read_bio_X509_REQ(Reader(pem).get(), nullptr, NoPassphrase, nullptr));
}

Owned<EVP_PKEY> ParseKey(const std::string& pem) {
    return Owned<EVP_PKEY>(PEM_read_bio_PrivateKey(Reader(pem).get(), nullptr, NoPassphrase, nullptr));
}

std::string EntryText(X509_NAME_ENTRY* entry) {
    ASN1_STRING* data = X509_NAME_ENTRY_get_data(entry);
    return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(data)),
                       static_cast<size_t>(ASN1_STRING_length(data)));
}

// Runs a shell command; its exit status, with stdout and stderr in *output.
int RunCommand(const std::string& command, std::string* output) {
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) {
        return -1;
    }
    char buffer[4096];
    size_t n = 0;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) {
        output->append(buffer, n);
    }
    int status = pclose(pipe);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// One request made for the whole suite: key generation is the slow part.
class CreateCsrTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        message_ = CreateCSR("IOT-Client", "QuillmountCorp", &request_, &requestLength_, &key_);
    }
    static void TearDownTestSuite() {
        free(request_);
        free(key_);
        request_ = key_ = nullptr;
    }
    void SetUp() override {
        ASSERT_EQ(message_, nullptr) << message_;
        ASSERT_NE(request_, nullptr);
        ASSERT_NE(key_, nullptr);
    }
    static std::string RequestText() { return request_; }
    static std::string KeyText() { return key_; }

    static const char* message_;
    static char* request_;
    static long requestLength_;
    static char* key_;
};
const char* CreateCsrTest::message_ = nullptr;
char* CreateCsrTest::request_ = nullptr;
long CreateCsrTest::requestLength_ = 0;
char* CreateCsrTest::key_ = nullptr;

TEST_F(CreateCsrTest, RequestIsVersion0WithOrganisationThenCommonName) {
    const std::string text = RequestText();
    EXPECT_EQ(requestLength_, static_cast<long>(text.size()));
    EXPECT_EQ(text.rfind("-----BEGIN CERTIFICATE REQUEST-----\n", 0), 0u) << text;
    EXPECT_EQ(text.find("-----BEGIN", 1), std::string::npos) << "more than one block:\n" << text;

    Owned<X509_REQ> request = ParseRequest(text);
    ASSERT_TRUE(request) << text;
    EXPECT_EQ(X509_REQ_get_version(request.get()), 0);

    X509_NAME* subject = X509_REQ_get_subject_name(request.get());
    ASSERT_EQ(X509_NAME_entry_count(subject), 2);
    X509_NAME_ENTRY* first = X509_NAME_get_entry(subject, 0);
    X509_NAME_ENTRY* second = X509_NAME_get_entry(subject, 1);
    EXPECT_EQ(OBJ_obj2nid(X509_NAME_ENTRY_get_object(first)), NID_organizationName);
    EXPECT_EQ(EntryText(first), "QuillmountCorp");
    EXPECT_EQ(OBJ_obj2nid(X509_NAME_ENTRY_get_object(second)), NID_commonName);
    EXPECT_EQ(EntryText(second), "IOT-Client");
    // Two separate name components, not one multi-valued one.
    EXPECT_NE(X509_NAME_ENTRY_set(first), X509_NAME_ENTRY_set(second));
}

TEST_F(CreateCsrTest, RequestCarriesAnRsa2048KeyAndVerifiesWithSha256) {
    Owned<X509_REQ> request = ParseRequest(RequestText());
    ASSERT_TRUE(request);
    Owned<EVP_PKEY> publicKey(X509_REQ_get_pubkey(request.get()));
    ASSERT_TRUE(publicKey);
    EXPECT_EQ(EVP_PKEY_get_base_id(publicKey.get()), EVP_PKEY_RSA);
    EXPECT_EQ(EVP_PKEY_get_bits(publicKey.get()), 2048);
    BIGNUM* exponent = nullptr;
    ASSERT_EQ(EVP_PKEY_get_bn_param(publicKey.get(), OSSL_PKEY_PARAM_RSA_E, &exponent), 1);
    Owned<BIGNUM> ownedExponent(exponent);
    EXPECT_EQ(BN_get_word(exponent), 65537u);

    EXPECT_EQ(X509_REQ_get_signature_nid(request.get()), NID_sha256WithRSAEncryption);
    EXPECT_EQ(X509_REQ_verify(request.get(), publicKey.get()), 1);
}

TEST_F(CreateCsrTest, OnlyRequestedExtensionIsANonCriticalKeyUsage) {
    Owned<X509_REQ> request = ParseRequest(RequestText());
    ASSERT_TRUE(request);
    ASSERT_EQ(X509_REQ_get_attr_count(request.get()), 1);
    EXPECT_EQ(OBJ_obj2nid(X509_ATTRIBUTE_get0_object(X509_REQ_get_attr(request.get(), 0))), NID_ext_req);

    Owned<STACK_OF(X509_EXTENSION)> extensions(X509_REQ_get_extensions(request.get()));
    ASSERT_TRUE(extensions);
    ASSERT_EQ(sk_X509_EXTENSION_num(extensions.get()), 1);
    X509_EXTENSION* extension = sk_X509_EXTENSION_value(extensions.get(), 0);
    EXPECT_EQ(OBJ_obj2nid(X509_EXTENSION_get_object(extension)), NID_key_usage);
    EXPECT_EQ(X509_EXTENSION_get_critical(extension), 0);

    Owned<ASN1_BIT_STRING> usage(static_cast<ASN1_BIT_STRING*>(X509V3_EXT_d2i(extension)));
    ASSERT_TRUE(usage);
    // Bits 0 digitalSignature, 2 keyEncipherment, 4 keyAgreement; nothing else.
    for (int bit = 0; bit < 16; ++bit) {
        EXPECT_EQ(ASN1_BIT_STRING_get_bit(usage.get(), bit), bit == 0 || bit == 2 || bit == 4 ? 1 : 0)
            << "key usage bit " << bit;
    }
}

TEST_F(CreateCsrTest, KeyTextIsUnencryptedPkcs8OfTheRequestKey) {
    const std::string key = KeyText();
    EXPECT_EQ(key.rfind("-----BEGIN PRIVATE KEY-----\n", 0), 0u) << "not an unencrypted PKCS#8 block";
    EXPECT_NE(key.find("-----END PRIVATE KEY-----\n"), std::string::npos);
    Owned<EVP_PKEY> privateKey = ParseKey(key);
    ASSERT_TRUE(privateKey) << "the key text needs a pass phrase or does not decode";
    Owned<X509_REQ> request = ParseRequest(RequestText());
    ASSERT_TRUE(request);
    EXPECT_EQ(EVP_PKEY_eq(X509_REQ_get0_pubkey(request.get()), privateKey.get()), 1);

    // A certificate that an authority issues for the request fits this key.
    TestAuthority authority = MakeAuthority();
    std::string cert = IssueCertificate(RequestText(), {{"CN", "issued"}}, &authority);
    EXPECT_EQ(CertificateMatchesPrivateKey(cert.data(), static_cast<int>(cert.size()), key.data(),
                                           static_cast<int>(key.size())),
              1);
}

TEST_F(CreateCsrTest, OpensslCommandLineVerifiesTheRequest) {
    TempDir dir;
    const std::string path = dir / "request.csr";
    WriteFile(path, std::string(request_, static_cast<size_t>(requestLength_)));

    std::string verify;
    EXPECT_EQ(RunCommand("openssl req -in '" + path + "' -noout -verify", &verify), 0) << verify;
    EXPECT_NE(verify.find("verify OK"), std::string::npos) << verify;

    std::string text;
    ASSERT_EQ(RunCommand("openssl req -in '" + path + "' -noout -text", &text), 0) << text;
    EXPECT_NE(text.find("Subject: O = QuillmountCorp, CN = IOT-Client\n"), std::string::npos) << text;
    // A critical extension would read "X509v3 Key Usage: critical".
    size_t usage = text.find("X509v3 Key Usage:");
    ASSERT_NE(usage, std::string::npos) << text;
    size_t lineEnd = text.find('\n', usage);
    EXPECT_EQ(text.substr(usage, lineEnd - usage), "X509v3 Key Usage: ") << text;
    size_t valueEnd = text.find('\n', lineEnd + 1);
    std::string value = text.substr(lineEnd + 1, valueEnd - lineEnd - 1);
    value.erase(0, value.find_first_not_of(' '));
    EXPECT_EQ(value, "Digital Signature, Key Encipherment, Key Agreement");
    EXPECT_NE(text.find("Signature Algorithm: sha256WithRSAEncryption"), std::string::npos) << text;
}

TEST_F(CreateCsrTest, EveryCallMakesAFreshKeyAndRequest) {
    char* request = nullptr;
    long length = 0;
    char* key = nullptr;
    ASSERT_EQ(CreateCSR("IOT-Client", "QuillmountCorp", &request, &length, &key), nullptr);
    Owned<char> ownedRequest(request);
    Owned<char> ownedKey(key);
    EXPECT_STRNE(request, request_);
    EXPECT_STRNE(key, key_);
    char first[65];
    char second[65];
    sha256(request, first);
    sha256(request_, second);
    EXPECT_STRNE(first, second);
}

TEST(CreateCsr, ArgumentErrorsLeaveTheOutputsUntouched) {
    const char* const nullArguments = "NULL Argument/s are passed to the function";
    const char* const emptyArguments = "Empty Argument/s are passed to the function";
    const struct {
        const char* commonName;
        const char* organization;
        bool request, length, key;
        const char* message;
    } cases[] = {
        {nullptr, "Org", true, true, true, nullArguments}, {"CN", nullptr, true, true, true, nullArguments},
        {"CN", "Org", false, true, true, nullArguments},   {"CN", "Org", true, false, true, nullArguments},
        {"CN", "Org", true, true, false, nullArguments},   {nullptr, "", true, true, true, nullArguments},
        {"", "Org", true, true, true, emptyArguments},     {"CN", "", true, true, true, emptyArguments},
        {"", "", true, true, true, emptyArguments},
    };
    for (const auto& c : cases) {
        char requestSentinel[] = "request";
        char keySentinel[] = "key";
        char* request = requestSentinel;
        long length = 42;
        char* key = keySentinel;
        const char* message = CreateCSR(c.commonName, c.organization, c.request ? &request : nullptr,
                                        c.length ? &length : nullptr, c.key ? &key : nullptr);
        SCOPED_TRACE(std::string("commonName ") + (c.commonName ? c.commonName : "(null)") + ", organization " +
                     (c.organization ? c.organization : "(null)"));
        EXPECT_STREQ(message, c.message);
        EXPECT_EQ(request, requestSentinel);
        EXPECT_EQ(length, 42);
        EXPECT_EQ(key, keySentinel);
    }
}

TEST(Sha256, WritesSixtyFourLowerCaseDigitsAndANul) {
    const struct {
        const char* text;
        const char* digest;
    } cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    };
    for (const auto& c : cases) {
        char buffer[80];
        memset(buffer, 'X', sizeof buffer);
        sha256(c.text, buffer);
        EXPECT_STREQ(buffer, c.digest) << "text \"" << c.text << "\"";
        EXPECT_EQ(buffer[65], 'X') << "wrote past the digest";
    }
}

// Certificates of several subjects over one key, made once.
class CertificateReadingTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        key_ = new std::string(MakePrivateKeyPem());
        authority_ = new TestAuthority(MakeAuthority());
    }
    static void TearDownTestSuite() {
        delete key_;
        delete authority_;
        key_ = nullptr;
        authority_ = nullptr;
    }
    static std::string Issue(const Subject& subject) { return IssueCertificate(*key_, subject, authority_); }
    std::string Write(const std::string& name, const std::string& content) {
        std::string path = dir / name;
        WriteFile(path, content);
        return path;
    }

    // The results of the three readers for `bytes` standing where a certificate belongs.
    void ExpectRejectedAsCertificate(const std::string& bytes) {
        const std::string path = Write("bad.crt", bytes);
        Owned<X509> cert(openPemFile(path.c_str()));
        EXPECT_FALSE(cert);
        char* commonName = reinterpret_cast<char*>(&dir);
        EXPECT_STREQ(ReadCertificateCN(path.c_str(), &commonName), "Could not load certificate");
        EXPECT_EQ(commonName, nullptr);
        std::vector<char> certificate(bytes.begin(), bytes.end());
        std::vector<char> key(key_->begin(), key_->end());
        EXPECT_EQ(CertificateMatchesPrivateKey(certificate.data(), static_cast<int>(certificate.size()), key.data(),
                                               static_cast<int>(key.size())),
                  0);
    }

    static std::string* key_;
    static TestAuthority* authority_;
    TempDir dir;
};
std::string* CertificateReadingTest::key_ = nullptr;
TestAuthority* CertificateReadingTest::authority_ = nullptr;

TEST_F(CertificateReadingTest, CommonNameIsTheFirstCnOfTheSubject) {
    const struct {
        Subject subject;
        const char* message;
        const char* commonName;
    } cases[] = {
        {{{"O", "QuillmountCorp"}, {"CN", "device-42"}}, nullptr, "device-42"},
        {{{"CN", "first"}, {"OU", "between"}, {"CN", "second"}}, nullptr, "first"},
        // Raw bytes of the entry, no character-set conversion.
        {{{"CN", "Ger\xc3\xa4t-\xc3\xbc"}}, nullptr, "Ger\xc3\xa4t-\xc3\xbc"},
        {{{"O", "QuillmountCorp"}, {"OU", "no common name"}}, "No CommonName subject included in certificate", nullptr},
        {{}, "No CommonName subject included in certificate", nullptr},
        // The client id is one topic level.
        {{{"CN", "a/+/#"}}, "The common name holds \"/\", \"+\", \"#\" or a NUL and cannot be a topic level", nullptr},
    };
    for (const auto& c : cases) {
        std::string pem = Issue(c.subject);
        ASSERT_FALSE(pem.empty());
        const std::string path = Write("cert.crt", pem);
        Owned<X509> cert(openPemFile(path.c_str()));
        EXPECT_TRUE(cert);
        char* commonName = nullptr;
        const char* message = ReadCertificateCN(path.c_str(), &commonName);
        Owned<char> owned(commonName);
        SCOPED_TRACE(c.commonName ? c.commonName : "(no common name)");
        EXPECT_STREQ(message, c.message);
        EXPECT_STREQ(commonName, c.commonName);
    }
}

TEST_F(CertificateReadingTest, FirstCertificateOfTheFileCounts) {
    const std::string path =
        Write("chain.crt", "leading text\n" + Issue({{"CN", "one"}}) + Issue({{"CN", "two"}}) + authority_->certPem);
    char* commonName = nullptr;
    EXPECT_EQ(ReadCertificateCN(path.c_str(), &commonName), nullptr);
    Owned<char> owned(commonName);
    EXPECT_STREQ(commonName, "one");
}

TEST_F(CertificateReadingTest, ArgumentErrors) {
    const char* const message = "NULL or empty Argument/s are passed to the function";
    char sentinel[] = "untouched";
    char* commonName = sentinel;
    EXPECT_STREQ(ReadCertificateCN(nullptr, &commonName), message);
    EXPECT_STREQ(ReadCertificateCN("", &commonName), message);
    EXPECT_EQ(commonName, sentinel);
    EXPECT_STREQ(ReadCertificateCN((dir / "any.crt").c_str(), nullptr), message);
    EXPECT_EQ(openPemFile(nullptr), nullptr);

    commonName = sentinel;
    EXPECT_STREQ(ReadCertificateCN((dir / "missing.crt").c_str(), &commonName), "Could not load certificate");
    EXPECT_EQ(commonName, nullptr);
    EXPECT_EQ(openPemFile((dir / "missing.crt").c_str()), nullptr);
    EXPECT_EQ(openPemFile(dir.path().c_str()), nullptr) << "a folder";
}

TEST_F(CertificateReadingTest, AnythingButACertificateIsRejected) {
    const std::string cert = Issue({{"CN", "device"}});
    const std::string begin = "-----BEGIN CERTIFICATE-----\n";
    const std::string end = "-----END CERTIFICATE-----\n";
    const std::string body = cert.substr(begin.size(), cert.size() - begin.size() - end.size());
    ASSERT_EQ(cert, begin + body + end);

    std::mt19937 random(20240611);
    std::string noise(4096, '\0');
    for (char& c : noise) {
        c = static_cast<char>(random());
    }
    std::string withNul = cert;
    withNul[begin.size() + body.size() / 2] = '\0';
    const struct {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"empty file", ""},
        {"random bytes", noise},
        {"random bytes inside the armour", begin + noise + "\n" + end},
        {"cut in the middle", cert.substr(0, cert.size() / 2)},
        {"cut before the end line", cert.substr(0, cert.size() - end.size())},
        {"body cut short inside the armour", begin + body.substr(0, body.size() / 2) + "\n" + end},
        {"a NUL inside the body", withNul},
        {"not base64 inside the armour", begin + "!!!! not base64 !!!!\n" + end},
        {"a private key", *key_},
        {"an authority key", authority_->keyPem},
        {"an encrypted-looking block",
         begin + "Proc-Type: 4,ENCRYPTED\nDEK-Info: AES-128-CBC,00112233445566778899AABBCCDDEEFF\n\n" + body + end},
        {"an end line only", end},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ExpectRejectedAsCertificate(c.bytes);
    }
}

TEST_F(CertificateReadingTest, CertificateMatchesOnlyItsOwnPrivateKey) {
    Owned<EVP_PKEY> ecKey(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    ASSERT_TRUE(ecKey);
    Owned<BIO> ecOut(BIO_new(BIO_s_mem()));
    ASSERT_EQ(PEM_write_bio_PrivateKey(ecOut.get(), ecKey.get(), nullptr, nullptr, 0, nullptr, nullptr), 1);
    char* ecData = nullptr;
    long ecLength = BIO_get_mem_data(ecOut.get(), &ecData);
    const std::string ecPem(ecData, static_cast<size_t>(ecLength));

    const std::string issued = Issue({{"CN", "device"}});
    const std::string selfSigned = IssueCertificate(*key_, {{"CN", "self"}}, nullptr);
    const std::string ecCert = IssueCertificate(ecPem, {{"CN", "ec"}}, nullptr);
    const struct {
        const char* name;
        const std::string& cert;
        const std::string& key;
        int expected;
    } cases[] = {
        {"issued for the key", issued, *key_, 1},
        {"self-signed with the key", selfSigned, *key_, 1},
        {"authority and its key", authority_->certPem, authority_->keyPem, 1},
        {"EC certificate and its key", ecCert, ecPem, 1},
        {"another RSA key", issued, authority_->keyPem, 0},
        {"an EC key for an RSA certificate", issued, ecPem, 0},
        {"an RSA key for an EC certificate", ecCert, *key_, 0},
        {"certificate and key swapped", *key_, issued, 0},
        {"certificate given as the key", issued, issued, 0},
        {"key given as the certificate", *key_, *key_, 0},
    };
    for (const auto& c : cases) {
        // Unterminated copies: only the given bytes may be read.
        std::vector<char> cert(c.cert.begin(), c.cert.end());
        std::vector<char> key(c.key.begin(), c.key.end());
        EXPECT_EQ(CertificateMatchesPrivateKey(cert.data(), static_cast<int>(cert.size()), key.data(),
                                               static_cast<int>(key.size())),
                  c.expected)
            << c.name;
    }

    const int certLength = static_cast<int>(issued.size());
    const int keyLength = static_cast<int>(key_->size());
    EXPECT_EQ(CertificateMatchesPrivateKey(nullptr, certLength, key_->data(), keyLength), 0);
    EXPECT_EQ(CertificateMatchesPrivateKey(issued.data(), certLength, nullptr, keyLength), 0);
    EXPECT_EQ(CertificateMatchesPrivateKey(issued.data(), 0, key_->data(), keyLength), 0);
    EXPECT_EQ(CertificateMatchesPrivateKey(issued.data(), certLength, key_->data(), 0), 0);
    EXPECT_EQ(CertificateMatchesPrivateKey(issued.data(), -1, key_->data(), keyLength), 0);
    EXPECT_EQ(CertificateMatchesPrivateKey(issued.data(), certLength, key_->data(), -1), 0);
    EXPECT_EQ(CertificateMatchesPrivateKey(issued.data(), certLength - 40, key_->data(), keyLength), 0);
    EXPECT_EQ(CertificateMatchesPrivateKey(issued.data(), certLength, key_->data(), keyLength - 40), 0);
    // The key text handed to the TLS layer may be followed by its terminator.
    EXPECT_EQ(CertificateMatchesPrivateKey(issued.c_str(), certLength + 1, key_->c_str(), keyLength + 1), 1);
}

TEST_F(CertificateReadingTest, RandomBytesAsKeyOrCertificateNeverMatch) {
    const std::string cert = Issue({{"CN", "device"}});
    std::mt19937 random(7);
    for (int round = 0; round < 200; ++round) {
        std::vector<char> bytes(random() % 3000);
        for (char& c : bytes) {
            c = static_cast<char>(random());
        }
        if (round % 2 == 0) {
            const std::string prefix =
                round % 4 == 0 ? "-----BEGIN PRIVATE KEY-----\n" : "-----BEGIN CERTIFICATE-----\n";
            bytes.insert(bytes.begin(), prefix.begin(), prefix.end());
        }
        EXPECT_EQ(CertificateMatchesPrivateKey(bytes.data(), static_cast<int>(bytes.size()), key_->data(),
                                               static_cast<int>(key_->size())),
                  0);
        EXPECT_EQ(CertificateMatchesPrivateKey(cert.data(), static_cast<int>(cert.size()), bytes.data(),
                                               static_cast<int>(bytes.size())),
                  0);
    }
}

}  // namespace
