// SPDX-License-Identifier: MIT
// Any bytes as a configuration file.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include "api/client_life.h"

namespace {

// The one file every input is written to, removed when the run exits.
struct InputFile {
    char path[32] = "/tmp/kavro-config-fuzz-XXXXXX";
    int fd = mkstemp(path);
    ~InputFile() {
        if (fd >= 0) {
            close(fd);
            unlink(path);
        }
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static InputFile file;
    const char* path = file.path;
    const int fd = file.fd;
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
