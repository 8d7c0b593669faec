// The certificate folder: the private key and the client certificate beside
// the authority certificate that the configuration names.
//
// A file of the folder is never rewritten in place. A device whose key or
// certificate is half-written can no longer connect yet still counts as
// provisioned, so new content goes to a temporary file next to the final one
// and is renamed over it only once it is complete and on disk.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

#include "connector_provision.h"

namespace {

const mode_t kFolderMode = 0700;
const mode_t kKeyFileMode = 0600;
const mode_t kFileMode = 0644;

// Closes the descriptor and removes the temporary file unless committed.
class TemporaryFile {
public:
    TemporaryFile() = default;
    ~TemporaryFile() {
        if (fd_ >= 0) {
            close(fd_);
        }
        if (path_) {
            unlink(path_.get());
        }
    }
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;

    // Creates a new file beside `finalPath` with `mode` (the umask applies);
    // false with errno set when none could be created.
    bool Create(const char* finalPath, mode_t mode) {
        static std::atomic<unsigned> counter{0};
        for (int attempt = 0; attempt < 100; ++attempt) {
            kavro::UniqueText path = kavro::Format("%s.tmp-%ld-%u", finalPath, static_cast<long>(getpid()),
                                                   counter.fetch_add(1, std::memory_order_relaxed));
            if (!path) {
                errno = ENOMEM;
                return false;
            }
            int fd = open(path.get(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
            if (fd >= 0) {
                fd_ = fd;
                path_ = std::move(path);
                return true;
            }
            if (errno != EEXIST) {
                return false;
            }
        }
        errno = EEXIST;
        return false;
    }

    int fd() const { return fd_; }

    bool WriteAll(const char* content, size_t length) { return kavro::WriteAll(fd_, content, length); }

    // Flushes, closes and renames the file over `finalPath`. The step that
    // failed comes back in *renameFailed (true: the rename, false: the flush).
    bool Commit(const char* finalPath, bool* renameFailed) {
        *renameFailed = false;
        if (fsync(fd_) != 0) {
            return false;
        }
        int fd = fd_;
        fd_ = -1;
        if (close(fd) != 0) {
            return false;
        }
        if (rename(path_.get(), finalPath) != 0) {
            *renameFailed = true;
            return false;
        }
        path_.reset();
        return true;
    }

private:
    int fd_ = -1;
    kavro::UniqueText path_;
};

}  // namespace

namespace kavro {

bool WriteAll(int fd, const char* content, size_t length) {
    while (length > 0) {
        ssize_t written = write(fd, content, length);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        content += written;
        length -= static_cast<size_t>(written);
    }
    return true;
}

bool WriteNewFile(const char* path, const char* content, size_t length, mode_t mode) {
    (void)unlink(path);
    int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) {
        return false;
    }
    bool written = fchmod(fd, mode) == 0 && WriteAll(fd, content, length) && fsync(fd) == 0;
    if (close(fd) != 0) {
        written = false;
    }
    if (!written) {
        (void)unlink(path);
    }
    return written;
}

// The rename is durable only once the folder's entry is on disk too.
void SyncFolderOf(const char* path) {
    const char* slash = strrchr(path, '/');
    kavro::UniqueText folder = slash == nullptr
                                   ? kavro::Format(".")
                                   : kavro::Format("%.*s", slash == path ? 1 : static_cast<int>(slash - path), path);
    if (!folder) {
        return;
    }
    int fd = open(folder.get(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        (void)fsync(fd);
        (void)close(fd);
    }
}

}  // namespace kavro

int WriteCertificateFile(KAVRO_Client* client, const char* fileName, const char* content, int contentLen) {
    // A negative length is as meaningless as 0 and would wrap to a huge write.
    if (client == nullptr || fileName == nullptr || content == nullptr || contentLen <= 0 ||
        client->certFolder == nullptr) {
        return 0;
    }
    const char* folder = client->certFolder;
    struct stat folderStat {};
    if (stat(folder, &folderStat) != 0) {
        if (mkdir(folder, kFolderMode) != 0) {
            kavro::LogFormatted(client, "WriteCertificateFile failed. mkdir, errno - %d", errno);
            return 0;
        }
    } else if (!S_ISDIR(folderStat.st_mode)) {
        kavro::LogFormatted(client, "WriteCertificateFile failed. There is a file with name \"%s\"", folder);
        return 0;
    }
    kavro::UniqueText path = kavro::Format("%s/%s", folder, fileName);
    if (!path) {
        return 0;
    }

    // The key is owner-only whatever its old file allowed; any other file keeps
    // the permissions its old version had, as a write in place would.
    const bool isKey = strcmp(fileName, KAVRO_KEY_FILE_NAME) == 0;
    mode_t mode = isKey ? kKeyFileMode : kFileMode;
    struct stat oldStat {};
    const bool keepOldMode = !isKey && lstat(path.get(), &oldStat) == 0 && S_ISREG(oldStat.st_mode);

    TemporaryFile file;
    if (!file.Create(path.get(), mode) || (keepOldMode && fchmod(file.fd(), oldStat.st_mode & 0777) != 0)) {
        int error = errno;
        kavro::LogFormatted(client, "WriteCertificateFile failed. Could not open file \"%s\" for writing. errno %d",
                            path.get(), error);
        return 0;
    }
    bool renameFailed = false;
    if (!file.WriteAll(content, static_cast<size_t>(contentLen)) || !file.Commit(path.get(), &renameFailed)) {
        int error = errno;
        if (renameFailed) {
            // The final name could not be taken over: for the usual causes (a
            // folder of that name, a read-only file system) a write in place
            // would have failed to open it with the same errno.
            kavro::LogFormatted(client, "WriteCertificateFile failed. Could not open file \"%s\" for writing. errno %d",
                                path.get(), error);
        } else {
            kavro::LogFormatted(client, "WriteCertificateFile failed. Could not write in file \"%s\", errno %d",
                                path.get(), error);
        }
        return 0;
    }
    kavro::SyncFolderOf(path.get());
    return 1;
}

int CheckCertificates(KAVRO_Client* client) {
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
    kavro::UniqueText keyPath = kavro::Format("%s/%s", client->certFolder, KAVRO_KEY_FILE_NAME);
    if (!keyPath) {
        LogMessage(client, "CheckCertificates: Failed to create key file path");
        return 0;
    }
    if (access(keyPath.get(), F_OK) != 0) {
        return 0;
    }
    kavro::UniqueText certPath = kavro::Format("%s/%s", client->certFolder, KAVRO_CERT_FILE_NAME);
    if (!certPath) {
        LogMessage(client, "CheckCertificates: Failed to create certificate file path");
        return 0;
    }
    return access(certPath.get(), F_OK) == 0 ? 1 : 0;
}

int DeleteCertificates(KAVRO_Client* client) {
    if (client == nullptr || client->certFolder == nullptr) {
        return 0;
    }
    kavro::UniqueText keyPath = kavro::Format("%s/%s", client->certFolder, KAVRO_KEY_FILE_NAME);
    if (!keyPath) {
        LogMessage(client, "DeleteCertificates: Failed to create key file path");
        return 0;
    }
    if (remove(keyPath.get()) != 0) {
        return errno;
    }
    kavro::UniqueText certPath = kavro::Format("%s/%s", client->certFolder, KAVRO_CERT_FILE_NAME);
    if (!certPath) {
        LogMessage(client, "DeleteCertificates: Failed to create certificate file path");
        return 0;
    }
    return remove(certPath.get()) == 0 ? 0 : errno;
}

char* GetFileContent(const char* fileName) {
    if (fileName == nullptr) {
        return nullptr;
    }
    int fd = open(fileName, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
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
