// SPDX-License-Identifier: MIT
// Any bytes as a configuration file.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include "api/client_life.h"

// Writes the input over one temporary file that all runs share, creates a client from that path,
// and deletes the client if creation succeeded.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static char path[] = "/tmp/kavro-config-fuzz-XXXXXX";
    static int fd = mkstemp(path);
    // Truncating first keeps the tail of a longer earlier input out of this one.
    if (fd < 0 || ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) {
        return 0;
    }
    KAVRO_Error err = KAVRO_Error_Success;
    KAVRO_Client* client = NewClientInternal(path, nullptr, &err, nullptr, nullptr);
    if (client != nullptr) {
        KAVRO_DeleteClient(client);
    }
    return 0;
}
