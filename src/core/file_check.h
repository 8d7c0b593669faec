// SPDX-License-Identifier: MIT
// The system's reasons, in words, for a file that cannot be read: every
// refusal about a configured file names the file and says why.
#ifndef KAVRO_CORE_FILE_CHECK_H
#define KAVRO_CORE_FILE_CHECK_H

#include <stddef.h>

#include "kavro_client.h"

namespace kavro {

// The errors of a stored file beside the system's errno values: something
// that is no regular file (a FIFO, a device, a socket), or a file larger
// than any key or certificate (a whole authority bundle included).
constexpr int kNotARegularFile = -1;
constexpr int kFileTooLarge = -2;
constexpr long long kMaxStoredFileSize = 1 << 20;

// The text for an errno value (strerror is not thread-safe) or for one of
// the stored file's errors above.
struct SystemText {
    explicit SystemText(int err);
    char buffer[128];
    const char* text;
};

// Opens a stored file (a key, a certificate, the authority certificate, a
// renewal's new file) for reading without ever waiting: a FIFO would block
// the open until a writer came, a device would never end. On success the
// descriptor of a regular file of at most kMaxStoredFileSize bytes is in *fd
// and the result is 0; else an errno value, EISDIR (a folder),
// kNotARegularFile or kFileTooLarge, and *fd is -1.
int OpenStoredFile(const char* path, int* fd);

// 0 when the stored file can be opened and read (an empty file can), else
// OpenStoredFile's error or the errno of the first read.
int ReadError(const char* path);

// Before a path goes to the TLS set-up, which opens it and may wait on it:
// an error line naming each of the files (a null one is skipped) that exists
// and is neither a folder nor a regular file of a bounded size (a FIFO, a
// device, a socket, a file too large). True when one is; what is missing, a
// folder or unreadable is left to the set-up to refuse.
bool RefuseUnusableTlsFiles(KAVRO_Client* client, const char* caFile, const char* certFile, const char* keyFile);

// What a stat of the path says: 0 when it exists, ENOENT when nothing is
// there, any other errno when the system cannot tell (a folder that cannot be
// searched, a loop of links, a file where a folder of the path should be).
int LookUpError(const char* path);

// After the TLS set-up refused its files: an error line for each of them
// (a null one is skipped) that cannot be read, naming it and the reason, or
// one line saying that all of them can be read.
void LogUnreadableTlsFiles(KAVRO_Client* client, const char* caFile, const char* certFile, const char* keyFile);

}  // namespace kavro

#endif
