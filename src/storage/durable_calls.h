// SPDX-License-Identifier: MIT
// The one replaceable file table: every open, write, read, sync, truncation,
// rename and removal of a file that must survive a crash or a power cut goes
// through it (the certificate folder's files and the outbox's segments), so a
// test can watch the order of the calls, fail any of them, or keep the writes
// since the last sync apart and lose them at a chosen moment. It is set once,
// before any client exists; a null entry means the system's own call.
#ifndef KAVRO_STORAGE_DURABLE_CALLS_H
#define KAVRO_STORAGE_DURABLE_CALLS_H

#include <stddef.h>
#include <sys/types.h>

namespace kavro {

struct DurableCalls {
    int (*sync)(int fd);
    int (*rename)(const char* from, const char* to);
    int (*open)(const char* path, int flags, mode_t mode);
    int (*close)(int fd);
    ssize_t (*pwrite)(int fd, const void* data, size_t length, off_t offset);
    ssize_t (*pread)(int fd, void* data, size_t length, off_t offset);
    int (*truncate)(int fd, off_t length);
    int (*unlink)(const char* path);
    int (*mkdir)(const char* path, mode_t mode);
};
DurableCalls& TheDurableCalls();

// The calls through the table, each with the system call's contract (a
// result of -1 with errno set on failure). EINTR is retried by the callers
// that loop, not here.
int SyncFile(int fd);
int RenameFile(const char* from, const char* to);
int OpenFile(const char* path, int flags, mode_t mode);
int CloseFile(int fd);
ssize_t WriteAt(int fd, const void* data, size_t length, off_t offset);
ssize_t ReadAt(int fd, void* data, size_t length, off_t offset);
int TruncateFile(int fd, off_t length);
int RemoveFile(const char* path);
int MakeFolder(const char* path, mode_t mode);

// Makes the entries of `folder` (creations, renames, removals) durable:
// 0, or -1 with errno set.
int SyncFolder(const char* folder);

}  // namespace kavro

#endif
