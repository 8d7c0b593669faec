// SPDX-License-Identifier: MIT
// The one durable file writer (over the file table of storage/durable_calls.h): a new file is written completely,
// flushed to the disk, and only then takes its final name; a failure leaves nothing behind.
#ifndef KAVRO_CREDENTIALS_DURABLE_FILE_H
#define KAVRO_CREDENTIALS_DURABLE_FILE_H

#include <stddef.h>
#include <sys/types.h>

#include "core/client_state.h"
#include "core/owners.h"
#include "storage/durable_calls.h"

namespace kavro {

// What follows a final file's name in the name of its temporary.
extern const char kTemporarySuffix[];

// A file made for writing; removed on destruction unless kept or renamed.
class NewFile {
public:
    NewFile() = default;
    ~NewFile();
    NewFile(const NewFile&) = delete;
    NewFile& operator=(const NewFile&) = delete;

    // Creates `path` (it must not exist) with `mode` (the umask applies);
    // false with errno set when it cannot.
    bool Create(const char* path, mode_t mode);
    // Creates a file of a new name beside `finalPath`, as Create does.
    bool CreateBeside(const char* finalPath, mode_t mode);
    // Gives the file exactly the permissions `mode`.
    bool SetMode(mode_t mode);
    // Writes every byte; false with errno set on the first failing write.
    bool Write(const char* content, size_t length);
    // Flushes the file to the disk and closes it.
    bool Finish();
    // After Finish: renames the file over `finalPath`.
    bool RenameTo(const char* finalPath);
    // After Finish: leaves the file where it is.
    void Keep();

private:
    int fd_ = -1;
    UniqueText path_;
};

// Writes `content` as the new file `path` (an earlier file of that name is
// removed first) with exactly the permissions `mode`, flushed to the disk;
// leaves nothing at `path` on failure. For files that are renamed later.
bool WriteNewFile(const char* path, const char* content, size_t length, mode_t mode);

// Makes renames in the folder that holds `path` durable; failures are ignored
// (the new file is in place either way).
void SyncFolderOf(const char* path);

// Renames each file (already written and flushed) over the one it replaces,
// in the given order, up to the first that fails, and makes the renames
// durable; when none took its place, the new files are removed. The number
// renamed.
int PutFilesInPlace(const FileMove* moves, int count);

}  // namespace kavro

#endif
