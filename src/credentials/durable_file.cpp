// SPDX-License-Identifier: MIT
#include "credentials/durable_file.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

#include "core/string_utils.h"

namespace kavro {

// Each step hands its result on through two members: fd_ is the open descriptor and path_ the name
// still to be removed. Create or CreateBeside sets both, Finish gives up the descriptor, and
// RenameTo or Keep gives up the name. The destructor closes and unlinks whatever is left, so
// callers can simply return on a failure. PutFilesInPlace works on files already finished this
// way.
NewFile::~NewFile() {
    if (fd_ >= 0) {
        close(fd_);
    }
    if (path_) {
        unlink(path_.get());
    }
}

const char kTemporarySuffix[] = ".tmp-";

bool NewFile::Create(const char* path, mode_t mode) {
    // Copied before the file exists, so running out of memory cannot leave a file without an
    // owner.
    UniqueText copy = Format("%s", path);
    if (!copy) {
        errno = ENOMEM;
        return false;
    }
    // O_EXCL refuses an existing file, and path_ is still empty then, so the destructor does not
    // unlink it.
    int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) {
        return false;
    }
    fd_ = fd;
    path_ = std::move(copy);
    return true;
}

bool NewFile::CreateBeside(const char* finalPath, mode_t mode) {
    // Shared by all threads; process 812 tries "key.pem.tmp-812-0", and a name already taken moves
    // on to the next number.
    static std::atomic<unsigned> counter{0};
    for (int attempt = 0; attempt < 100; ++attempt) {
        UniqueText path = Format("%s%s%ld-%u", finalPath, kTemporarySuffix, static_cast<long>(getpid()),
                                 counter.fetch_add(1, std::memory_order_relaxed));
        if (!path) {
            errno = ENOMEM;
            return false;
        }
        if (Create(path.get(), mode)) {
            return true;
        }
        if (errno != EEXIST) {
            return false;
        }
    }
    errno = EEXIST;
    return false;
}

bool NewFile::SetMode(mode_t mode) { return fchmod(fd_, mode) == 0; }

bool NewFile::Write(const char* content, size_t length) {
    while (length > 0) {
        ssize_t written = write(fd_, content, length);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        // A short write continues: after 600 of 1000 bytes, 400 remain.
        content += written;
        length -= static_cast<size_t>(written);
    }
    return true;
}

bool NewFile::Finish() {
    if (SyncFile(fd_) != 0) {
        return false;
    }
    int fd = fd_;
    // Cleared before close, so the destructor cannot close a reused descriptor number.
    fd_ = -1;
    return close(fd) == 0;
}

bool NewFile::RenameTo(const char* finalPath) {
    if (RenameFile(path_.get(), finalPath) != 0) {
        return false;
    }
    path_.reset();
    return true;
}

void NewFile::Keep() { path_.reset(); }

bool WriteNewFile(const char* path, const char* content, size_t length, mode_t mode) {
    (void)unlink(path);
    NewFile file;
    if (!file.Create(path, mode) || !file.SetMode(mode) || !file.Write(content, length) || !file.Finish()) {
        return false;
    }
    file.Keep();
    return true;
}

// The rename is durable only once the folder's entry is on disk too.
void SyncFolderOf(const char* path) {
    const char* slash = strrchr(path, '/');
    // "/a.pem" gives "/", "certs/a.pem" gives "certs", "a.pem" gives ".".
    UniqueText folder =
        slash == nullptr ? Format(".") : Format("%.*s", slash == path ? 1 : static_cast<int>(slash - path), path);
    if (!folder) {
        return;
    }
    int fd = open(folder.get(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        (void)SyncFile(fd);
        (void)close(fd);
    }
}

int PutFilesInPlace(const FileMove* moves, int count) {
    int renamed = 0;
    while (renamed < count && RenameFile(moves[renamed].from, moves[renamed].to) == 0) {
        ++renamed;
    }
    // If the second of two renames fails, the result is 1 and the second source file stays.
    if (renamed > 0) {
        SyncFolderOf(moves[0].to);
    } else {
        for (int i = 0; i < count; ++i) {
            (void)unlink(moves[i].from);
        }
    }
    return renamed;
}

}  // namespace kavro
