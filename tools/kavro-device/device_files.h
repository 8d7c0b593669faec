// SPDX-License-Identifier: MIT
// What the tool reads from the device's files without the library: the
// certificate folder and authority file named in the configuration, whether
// the folder holds credentials, and the validity of a certificate.
#ifndef KAVRO_DEVICE_DEVICE_FILES_H
#define KAVRO_DEVICE_DEVICE_FILES_H

#include <string>

namespace kavro_device {

enum class FolderState { Provisioned, NotProvisioned, Unreadable };

struct DeviceFiles {
    std::string certFolder;  // "CertFolder"
    std::string caFile;      // "CaFile"

    std::string KeyFile() const { return certFolder + "/priv_key.key"; }
    std::string CertificateFile() const { return certFolder + "/cert.crt"; }
    // Both the key and the certificate are there: the library then takes the
    // client id from the certificate and sends no provisioning request.
    bool Provisioned() const;
    // Provisioned(), told apart from a folder or file that the system will
    // not show: then *problem names it and gives the system's reason.
    FolderState Inspect(std::string* problem) const;
};

// Reads the two keys the way the library reads its configuration (a key of
// letters and digits at the start of a line, white space, the value to the
// end of the line; the last line of a key wins). False when the file cannot
// be read; a key that is absent stays empty.
bool ReadDeviceFiles(const std::string& configFile, DeviceFiles* files);

struct CertificateValidity {
    bool valid = false;         // the file holds a PEM certificate
    std::string notAfter;       // "2027-12-18T20:30:00Z"
    long long secondsLeft = 0;  // until notAfter; negative once expired
    std::string fingerprint;    // lower-case hex SHA-256 of the DER form
};

CertificateValidity ReadCertificateValidity(const std::string& pemFile);

}  // namespace kavro_device

#endif
