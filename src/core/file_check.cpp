// SPDX-License-Identifier: MIT
#include "core/file_check.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/log.h"

namespace kavro {

namespace {

const char* TextOf(int err, char* buffer, size_t size) {
    if (err == kNotARegularFile) {
        return "not a regular file";
    }
    if (err == kFileTooLarge) {
        return "larger than a key or certificate can be";
    }
    return strerror_r(err, buffer, size);
}

// Why what `info` describes is no stored file, or 0.
int StoredFileError(const struct stat& info) {
    if (S_ISDIR(info.st_mode)) {
        return EISDIR;
    }
    if (!S_ISREG(info.st_mode)) {
        return kNotARegularFile;
    }
    return info.st_size > kMaxStoredFileSize ? kFileTooLarge : 0;
}

}  // namespace

SystemText::SystemText(int err) : text(TextOf(err, buffer, sizeof buffer)) {}

int OpenStoredFile(const char* path, int* fd) {
    *fd = -1;
    if (path == nullptr || path[0] == '\0') {
        return ENOENT;
    }
    // O_NONBLOCK: a FIFO opens at once instead of waiting for a writer, and is
    // then refused by its type; on a regular file the flag changes nothing.
    int opened = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (opened < 0) {
        return errno;
    }
    struct stat info {};
    int error = fstat(opened, &info) != 0 ? errno : StoredFileError(info);
    if (error != 0) {
        close(opened);
        return error;
    }
    *fd = opened;
    return 0;
}

int ReadError(const char* path) {
    int fd = -1;
    if (int error = OpenStoredFile(path, &fd)) {
        return error;
    }
    char byte;
    ssize_t n;
    do {
        n = read(fd, &byte, 1);
    } while (n < 0 && errno == EINTR);
    int error = n < 0 ? errno : 0;
    close(fd);
    return error;
}

bool RefuseUnusableTlsFiles(KAVRO_Client* client, const char* caFile, const char* certFile, const char* keyFile) {
    const struct {
        const char* what;
        const char* path;
    } files[] = {{"the authority certificate (CaFile)", caFile}, {"the certificate", certFile}, {"the key", keyFile}};
    bool refused = false;
    for (const auto& file : files) {
        struct stat info {};
        // stat never waits on what it finds; a missing file is the set-up's to refuse.
        if (file.path == nullptr || stat(file.path, &info) != 0) {
            continue;
        }
        // A folder neither blocks nor is read for ever: the set-up refuses it
        // itself, and LogUnreadableTlsFiles names it.
        int error = StoredFileError(info);
        if (error != 0 && error != EISDIR) {
            LogFormatted(client, KAVRO_LogLevel_Error, "TLS set-up: %s \"%s\" cannot be read: %s", file.what, file.path,
                         SystemText(error).text);
            refused = true;
        }
    }
    return refused;
}

int LookUpError(const char* path) {
    if (path == nullptr || path[0] == '\0') {
        return ENOENT;
    }
    struct stat info {};
    return stat(path, &info) == 0 ? 0 : errno;
}

void LogUnreadableTlsFiles(KAVRO_Client* client, const char* caFile, const char* certFile, const char* keyFile) {
    const struct {
        const char* what;
        const char* path;
    } files[] = {{"the authority certificate (CaFile)", caFile}, {"the certificate", certFile}, {"the key", keyFile}};
    bool told = false;
    for (const auto& file : files) {
        if (file.path == nullptr) {
            continue;
        }
        if (int error = ReadError(file.path)) {
            LogFormatted(client, KAVRO_LogLevel_Error, "TLS set-up: %s \"%s\" cannot be read: %s", file.what, file.path,
                         SystemText(error).text);
            told = true;
        }
    }
    // Without this line a refusal for some other reason, such as wrong content, would leave no
    // trace.
    if (!told) {
        LogMessage(client, KAVRO_LogLevel_Error, "TLS set-up: the files of the configuration were refused");
    }
}

}  // namespace kavro
