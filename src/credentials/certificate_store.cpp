// SPDX-License-Identifier: MIT
// The certificate folder: the private key and the client certificate beside
// the authority certificate that the configuration names.
//
// A file of the folder is never rewritten in place. A device whose key or
// certificate is half-written can no longer connect yet still counts as
// provisioned, so new content goes to a temporary file next to the final one
// and is renamed over it only once it is complete and on disk.
#include "credentials/certificate_store.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>

#include "core/client_record.h"
#include "core/client_state.h"
#include "core/file_check.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/string_utils.h"
#include "credentials/durable_file.h"

namespace {

const mode_t kFolderMode = 0700;
const mode_t kKeyFileMode = 0600;
const mode_t kFileMode = 0644;

}  // namespace

namespace kavro {

bool WriteFolderFile(KAVRO_Client* client, const char* fileName, const char* content, int contentLen,
                     UniqueText* failure) {
    // A negative length is as meaningless as 0 and would wrap to a huge write.
    if (client == nullptr || fileName == nullptr || content == nullptr || contentLen <= 0 ||
        client->certFolder == nullptr) {
        return false;
    }
    const char* folder = client->certFolder;
    struct stat folderStat {};
    if (stat(folder, &folderStat) != 0) {
        if (mkdir(folder, kFolderMode) != 0) {
            int error = errno;
            // A missing parent is not made: a typo in the path would grow a
            // tree of folders that nothing else reads.
            *failure = kavro::Format("WriteCertificateFile failed. mkdir, errno - %d (%s): the folder \"%s\"", error,
                                     kavro::SystemText(error).text, folder);
            return false;
        }
    } else if (!S_ISDIR(folderStat.st_mode)) {
        *failure = kavro::Format("WriteCertificateFile failed. There is a file with name \"%s\"", folder);
        return false;
    }
    kavro::UniqueText path = kavro::CertificateFolderPath(client, fileName);
    if (!path) {
        return false;
    }

    // The key is owner-only whatever its old file allowed; any other file keeps
    // the permissions its old version had, as a write in place would.
    const bool isKey = strcmp(fileName, KAVRO_KEY_FILE_NAME) == 0;
    mode_t mode = isKey ? kKeyFileMode : kFileMode;
    struct stat oldStat {};
    const bool keepOldMode = !isKey && lstat(path.get(), &oldStat) == 0 && S_ISREG(oldStat.st_mode);

    kavro::NewFile file;
    if (!file.CreateBeside(path.get(), mode) || (keepOldMode && !file.SetMode(oldStat.st_mode & 0777))) {
        int error = errno;
        *failure = kavro::Format("WriteCertificateFile failed. Could not open file \"%s\" for writing. errno %d (%s)",
                                 path.get(), error, kavro::SystemText(error).text);
        return false;
    }
    bool written = file.Write(content, static_cast<size_t>(contentLen)) && file.Finish();
    bool renameFailed = written && !file.RenameTo(path.get());
    if (!written || renameFailed) {
        int error = errno;
        if (renameFailed) {
            // The final name could not be taken over: for the usual causes (a
            // folder of that name, a read-only file system) a write in place
            // would have failed to open it with the same errno.
            *failure =
                kavro::Format("WriteCertificateFile failed. Could not open file \"%s\" for writing. errno %d (%s)",
                              path.get(), error, kavro::SystemText(error).text);
        } else {
            *failure = kavro::Format("WriteCertificateFile failed. Could not write in file \"%s\", errno %d (%s)",
                                     path.get(), error, kavro::SystemText(error).text);
        }
        return false;
    }
    kavro::SyncFolderOf(path.get());
    return true;
}

int FolderCountsAsProvisioned(KAVRO_Client* client, const char** failure) {
    if (client == nullptr || client->certFolder == nullptr || client->caFile == nullptr) {
        return 0;
    }
    struct stat folderStat {};
    if (stat(client->certFolder, &folderStat) != 0) {
        return 0;
    }
    if (access(client->caFile, F_OK) != 0) {
        return 0;
    }
    UniqueText keyPath = CertificateFolderPath(client, KAVRO_KEY_FILE_NAME);
    if (!keyPath) {
        *failure = "CheckCertificates: Failed to create key file path";
        return 0;
    }
    if (access(keyPath.get(), F_OK) != 0) {
        return 0;
    }
    UniqueText certPath = CertificateFolderPath(client, KAVRO_CERT_FILE_NAME);
    if (!certPath) {
        *failure = "CheckCertificates: Failed to create certificate file path";
        return 0;
    }
    return access(certPath.get(), F_OK) == 0 ? 1 : 0;
}

namespace {

FolderReport Refuse(UniqueText line) {
    FolderReport report;
    report.finding = FolderFinding::Refused;
    report.refusal = KAVRO_Error_TlsSetFailed;
    report.line = std::move(line);
    return report;
}

FolderReport RefuseUnreadable(const char* what, const char* path, int error) {
    return Refuse(Format("KAVRO_ProvisionClient: %s \"%s\" cannot be read: %s; nothing is written", what, path,
                         SystemText(error).text));
}

}  // namespace

FolderReport InspectFolder(KAVRO_Client* client) {
    FolderReport report;
    if (client == nullptr || client->certFolder == nullptr || client->caFile == nullptr) {
        return report;
    }
    // A typo in CaFile must not read as a new device: provisioning would set
    // the certificate aside and write a new key over the one it belongs to.
    if (int error = ReadError(client->caFile)) {
        return RefuseUnreadable("the authority certificate (CaFile)", client->caFile, error);
    }
    const char* folder = client->certFolder;
    int folderError = LookUpError(folder);
    if (folderError == ENOENT) {
        return report;  // a new device: the first write makes the folder
    }
    if (folderError != 0) {
        return RefuseUnreadable("the certificate folder (CertFolder)", folder, folderError);
    }
    struct stat folderStat {};
    if (stat(folder, &folderStat) == 0 && !S_ISDIR(folderStat.st_mode)) {
        return report;  // no credentials there; the write of the key says why it cannot be made
    }
    UniqueText keyPath = CertificateFolderPath(client, KAVRO_KEY_FILE_NAME);
    UniqueText certPath = CertificateFolderPath(client, KAVRO_CERT_FILE_NAME);
    if (!keyPath || !certPath) {
        report.finding = FolderFinding::Refused;
        report.refusal = KAVRO_Error_NoMemory;
        return report;
    }
    bool present[2] = {false, false};
    const char* const paths[2] = {keyPath.get(), certPath.get()};
    const char* const names[2] = {"the key", "the certificate"};
    for (int i = 0; i < 2; ++i) {
        int error = LookUpError(paths[i]);
        if (error == 0) {
            error = ReadError(paths[i]);
            present[i] = true;
        } else if (error == ENOENT) {
            error = 0;
        }
        // A file there that cannot be read may be the device's identity:
        // a new key is never written over it or beside it.
        if (error != 0) {
            return RefuseUnreadable(names[i], paths[i], error);
        }
    }
    report.finding = present[0] && present[1] ? FolderFinding::Provisioned : FolderFinding::Unprovisioned;
    return report;
}

void RemoveLeftoverTemporaries(KAVRO_Client* client) {
    static const char* const kWritten[] = {KAVRO_KEY_FILE_NAME, KAVRO_CERT_FILE_NAME};
    if (client == nullptr || client->certFolder == nullptr) {
        return;
    }
    // Every write of these files holds the exchange lock: none is under way.
    std::lock_guard<std::mutex> exchange(client->state->exchangeLock);
    DIR* entries = opendir(client->certFolder);
    if (entries == nullptr) {
        return;
    }
    while (struct dirent* entry = readdir(entries)) {
        for (const char* written : kWritten) {
            UniqueText prefix = Format("%s%s", written, kTemporarySuffix);
            if (prefix && strncmp(entry->d_name, prefix.get(), strlen(prefix.get())) == 0) {
                UniqueText path = CertificateFolderPath(client, entry->d_name);
                if (path) {
                    (void)unlink(path.get());
                }
            }
        }
    }
    closedir(entries);
}

}  // namespace kavro

int WriteCertificateFile(KAVRO_Client* client, const char* fileName, const char* content, int contentLen) {
    kavro::UniqueText failure;
    if (kavro::WriteFolderFile(client, fileName, content, contentLen, &failure)) {
        return 1;
    }
    if (failure) {
        LogMessage(client, KAVRO_LogLevel_Error, failure.get());
    }
    return 0;
}

int CheckCertificates(KAVRO_Client* client) {
    const char* failure = nullptr;
    int provisioned = kavro::FolderCountsAsProvisioned(client, &failure);
    if (failure != nullptr) {
        LogMessage(client, KAVRO_LogLevel_Error, failure);
    }
    return provisioned;
}

int DeleteCertificates(KAVRO_Client* client) {
    if (client == nullptr || client->certFolder == nullptr) {
        return 0;
    }
    kavro::UniqueText keyPath = kavro::CertificateFolderPath(client, KAVRO_KEY_FILE_NAME);
    if (!keyPath) {
        LogMessage(client, KAVRO_LogLevel_Error, "DeleteCertificates: Failed to create key file path");
        return 0;
    }
    kavro::UniqueText certPath = kavro::CertificateFolderPath(client, KAVRO_CERT_FILE_NAME);
    // Files that stay make the next start count as provisioned, with an id
    // the agent has deleted: each is named with the reason. A file already
    // gone is what a removal wants, and only its result says so.
    if (remove(keyPath.get()) != 0) {
        int error = errno;
        if (error != ENOENT) {
            kavro::LogFormatted(client, KAVRO_LogLevel_Error,
                                "DeleteCertificates: the key \"%s\" cannot be removed: %s; the certificate \"%s\" is "
                                "left beside it",
                                keyPath.get(), kavro::SystemText(error).text, certPath ? certPath.get() : "");
        }
        return error;
    }
    if (!certPath) {
        LogMessage(client, KAVRO_LogLevel_Error, "DeleteCertificates: Failed to create certificate file path");
        return 0;
    }
    if (remove(certPath.get()) != 0) {
        int error = errno;
        if (error != ENOENT) {
            kavro::LogFormatted(client, KAVRO_LogLevel_Error,
                                "DeleteCertificates: the certificate \"%s\" cannot be removed: %s", certPath.get(),
                                kavro::SystemText(error).text);
        }
        return error;
    }
    return 0;
}

char* GetFileContent(const char* fileName) {
    if (fileName == nullptr) {
        return nullptr;
    }
    int fd = -1;
    if (kavro::OpenStoredFile(fileName, &fd) != 0) {
        return nullptr;
    }
    char* text = nullptr;
    size_t length = 0;
    char chunk[1024];
    for (;;) {
        ssize_t n = read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        // The file may grow while it is read: what is read stays bounded.
        if (length + static_cast<size_t>(n) > static_cast<size_t>(kavro::kMaxStoredFileSize)) {
            free(text);
            close(fd);
            return nullptr;
        }
        auto* grown = static_cast<char*>(realloc(text, length + static_cast<size_t>(n) + 1));
        if (grown == nullptr) {
            free(text);
            close(fd);
            return nullptr;
        }
        text = grown;
        memcpy(text + length, chunk, static_cast<size_t>(n));
        length += static_cast<size_t>(n);
    }
    if (text != nullptr) {
        text[length] = '\0';
    }
    close(fd);
    return text;
}

// Exported beside the interface, and still under 1.0.0's version (core/export.h).
KAVRO_INTERNAL_VERSIONS(CheckCertificates);
KAVRO_INTERNAL_VERSIONS(DeleteCertificates);
KAVRO_INTERNAL_VERSIONS(GetFileContent);
KAVRO_INTERNAL_VERSIONS(WriteCertificateFile);
