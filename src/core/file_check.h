// SPDX-License-Identifier: MIT
// The system's reasons, in words, for a file that cannot be read: every
// refusal about a configured file names the file and says why.
#ifndef KAVRO_CORE_FILE_CHECK_H
#define KAVRO_CORE_FILE_CHECK_H

#include <stddef.h>

#include "kavro_client.h"

namespace kavro {

// The system's text for an errno value (strerror is not thread-safe).
struct SystemText {
    explicit SystemText(int err);
    char buffer[128];
    const char* text;
};

// 0 when the file can be opened and read (an empty file can), else the errno
// of the open or of the first read: a folder in the file's place opens and
// fails to read (EISDIR).
int ReadError(const char* path);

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
