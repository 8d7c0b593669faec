// SPDX-License-Identifier: MIT
#include "storage/durable_calls.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kavro {

// Routes file operations through a table of function pointers and falls back to the system call
// where an entry is null. The table is a function-local static that starts with all entries null.
// Each wrapper reads its entry anew at the call, without a lock, so entries must be in place
// before threads use them. SyncFolder is built on the wrappers and so follows replaced entries
// too.
DurableCalls& TheDurableCalls() {
    static DurableCalls calls{};
    return calls;
}

int SyncFile(int fd) {
    auto call = TheDurableCalls().sync;
    return call ? call(fd) : fsync(fd);
}

int RenameFile(const char* from, const char* to) {
    auto call = TheDurableCalls().rename;
    return call ? call(from, to) : rename(from, to);
}

int OpenFile(const char* path, int flags, mode_t mode) {
    auto call = TheDurableCalls().open;
    return call ? call(path, flags, mode) : open(path, flags, mode);
}

int CloseFile(int fd) {
    auto call = TheDurableCalls().close;
    return call ? call(fd) : close(fd);
}

ssize_t WriteAt(int fd, const void* data, size_t length, off_t offset) {
    auto call = TheDurableCalls().pwrite;
    return call ? call(fd, data, length, offset) : pwrite(fd, data, length, offset);
}

ssize_t ReadAt(int fd, void* data, size_t length, off_t offset) {
    auto call = TheDurableCalls().pread;
    return call ? call(fd, data, length, offset) : pread(fd, data, length, offset);
}

int TruncateFile(int fd, off_t length) {
    auto call = TheDurableCalls().truncate;
    return call ? call(fd, length) : ftruncate(fd, length);
}

int RemoveFile(const char* path) {
    auto call = TheDurableCalls().unlink;
    return call ? call(path) : unlink(path);
}

int MakeFolder(const char* path, mode_t mode) {
    auto call = TheDurableCalls().mkdir;
    return call ? call(path, mode) : mkdir(path, mode);
}

// Opens the folder read-only just to have a descriptor to sync. A failed open returns -1 with its
// errno untouched.
int SyncFolder(const char* folder) {
    int fd = OpenFile(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    int result = SyncFile(fd);
    // Closing may overwrite errno, and the caller needs the one from the sync.
    int saved = errno;
    (void)CloseFile(fd);
    errno = saved;
    return result;
}

}  // namespace kavro
