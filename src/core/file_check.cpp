// SPDX-License-Identifier: MIT
#include "core/file_check.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/log.h"

namespace kavro {

// Turns a file's failure into an errno value and that value into words for a log line. ReadError
// tries the file itself, LookUpError asks only whether the path exists, and LogUnreadableTlsFiles
// runs ReadError over the configured files.
SystemText::SystemText(int err) : text(strerror_r(err, buffer, sizeof buffer)) {}

int ReadError(const char* path) {
    if (path == nullptr || path[0] == '\0') {
        return ENOENT;
    }
    // O_NONBLOCK keeps a FIFO that has no writer from blocking the open.
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        return errno;
    }
    char byte;
    ssize_t n;
    do {
        n = read(fd, &byte, 1);
    } while (n < 0 && errno == EINTR);
    // EAGAIN means no data yet, not an unreadable file, so it counts as success. The value is
    // taken before close, which may change errno.
    int error = n < 0 && errno != EAGAIN ? errno : 0;
    close(fd);
    return error;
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
