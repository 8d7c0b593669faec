// SPDX-License-Identifier: MIT
#include "device_files.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>

namespace kavro_device {
namespace {

// Answers questions about the device from its files alone. ReadDeviceFiles takes the folder and
// authority file from the configuration, DeviceFiles derives the key and certificate paths from
// them, and Inspect and Provisioned test what lies there. ReadCertificateValidity decodes one PEM
// file with OpenSSL. Nothing is cached: each call looks at the disk again, so calls before and
// after a renewal can be compared. The file test follows symbolic links, so a link to a regular
// file counts as one.
bool IsFile(const std::string& path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// One configuration line: its key and value, or false for a comment, a
// blank line or a key without value.
bool SplitLine(const std::string& line, std::string* key, std::string* value) {
    size_t at = 0;
    while (at < line.size() && isspace(static_cast<unsigned char>(line[at]))) {
        ++at;
    }
    size_t keyStart = at;
    while (at < line.size() && isalnum(static_cast<unsigned char>(line[at]))) {
        ++at;
    }
    // Any other first character ends here, which also rejects a '#' that stands after leading
    // blanks.
    if (at == keyStart) {
        return false;
    }
    *key = line.substr(keyStart, at - keyStart);
    // The key ends at the first character that is no letter or digit, and the blanks after it are
    // optional: "CaFile/a.pem" splits into "CaFile" and "/a.pem".
    while (at < line.size() && isspace(static_cast<unsigned char>(line[at]))) {
        ++at;
    }
    size_t end = line.size();
    // Trailing white space includes the '\r' of a file with Windows line ends, which would
    // otherwise become part of a path. Blanks inside the value stay.
    while (end > at && isspace(static_cast<unsigned char>(line[end - 1]))) {
        --end;
    }
    if (end == at) {
        return false;
    }
    *value = line.substr(at, end - at);
    return true;
}

struct X509Free {
    void operator()(X509* certificate) const { X509_free(certificate); }
};

std::string IsoTime(const ASN1_TIME* time) {
    struct tm broken = {};
    // OpenSSL gives the time in GMT, which is what makes the literal Z in the format right.
    if (ASN1_TIME_to_tm(time, &broken) != 1) {
        return "";
    }
    char text[32];
    strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &broken);
    return text;
}

}  // namespace

FolderState DeviceFiles::Inspect(std::string* problem) const {
    // Without this test the paths would become "/priv_key.key" and "/cert.crt" and be looked up in
    // the root folder.
    if (certFolder.empty()) {
        return FolderState::NotProvisioned;
    }
    const struct {
        const char* what;
        std::string path;
    } items[] = {
        {"the certificate folder", certFolder}, {"the key", KeyFile()}, {"the certificate", CertificateFile()}};
    struct stat folder;
    // Comes before the loop because a path below a regular file fails with ENOTDIR, which would
    // blame the key's folder less clearly.
    if (stat(certFolder.c_str(), &folder) == 0 && !S_ISDIR(folder.st_mode)) {
        *problem = "the certificate folder " + certFolder + " is not a folder";
        return FolderState::Unreadable;
    }
    for (const auto& item : items) {
        struct stat info;
        // ENOENT is the ordinary state before provisioning and no problem. Any other reason, such
        // as EACCES, means the answer is unknown. The folder is tried first, so it is named ahead
        // of the files in it.
        if (stat(item.path.c_str(), &info) != 0 && errno != ENOENT) {
            *problem = std::string("cannot read ") + item.what + " " + item.path + ": " + strerror(errno);
            return FolderState::Unreadable;
        }
    }
    return Provisioned() ? FolderState::Provisioned : FolderState::NotProvisioned;
}

bool DeviceFiles::Provisioned() const { return !certFolder.empty() && IsFile(KeyFile()) && IsFile(CertificateFile()); }

bool ReadDeviceFiles(const std::string& configFile, DeviceFiles* files) {
    std::ifstream in(configFile);
    if (!in) {
        return false;
    }
    std::string line;
    std::string key;
    std::string value;
    while (std::getline(in, line)) {
        if (line.rfind('#', 0) != 0 && SplitLine(line, &key, &value)) {
            if (key == "CertFolder") {
                files->certFolder = value;
            } else if (key == "CaFile") {
                files->caFile = value;
            }
        }
    }
    return true;
}

CertificateValidity ReadCertificateValidity(const std::string& pemFile) {
    CertificateValidity validity;
    FILE* file = fopen(pemFile.c_str(), "r");
    if (file == nullptr) {
        return validity;
    }
    std::unique_ptr<X509, X509Free> certificate(PEM_read_X509(file, nullptr, nullptr, nullptr));
    // Closed before the result is looked at, so both outcomes leave no open file.
    fclose(file);
    if (certificate == nullptr) {
        return validity;
    }
    // A get0 pointer still belongs to the certificate: it must not be freed, nor used after the
    // certificate is gone.
    const ASN1_TIME* notAfter = X509_get0_notAfter(certificate.get());
    int days = 0;
    int seconds = 0;
    // A null start means now. Days and seconds carry the same sign: 1 day and 3600 seconds give
    // 90000, and the same span past expiry gives -90000. The cast comes before the multiplication
    // because 24856 days already overflow a 32-bit int.
    if (ASN1_TIME_diff(&days, &seconds, nullptr, notAfter) == 1) {
        validity.secondsLeft = static_cast<long long>(days) * 86400 + seconds;
    }
    validity.notAfter = IsoTime(notAfter);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (X509_digest(certificate.get(), EVP_sha256(), digest, &length) == 1) {
        static const char kHex[] = "0123456789abcdef";
        for (unsigned int i = 0; i < length; ++i) {
            // High half first, so the byte 0xa7 becomes "a7".
            validity.fingerprint += kHex[digest[i] >> 4];
            validity.fingerprint += kHex[digest[i] & 15];
        }
    }
    // Says only that a certificate was parsed; a failed date or digest step leaves its own field
    // at the default.
    validity.valid = true;
    return validity;
}

}  // namespace kavro_device
