// SPDX-License-Identifier: MIT
// Any bytes as the segments of an outbox folder: the first byte says how
// many segment files (1-3) the rest is cut into. Recovery must open it,
// and what it hands out must be values in increasing order; nothing may
// crash, leak or read out of bounds.
#include <dirent.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "storage/durable_calls.h"
#include "storage/outbox.h"

namespace {

// The disk plays no part in what is fuzzed: syncs cost nothing here.
int NoSync(int) { return 0; }

void Empty(const std::string& folder) {
    if (DIR* dir = opendir(folder.c_str())) {
        while (struct dirent* e = readdir(dir)) {
            if (e->d_name[0] != '.') {
                unlink((folder + "/" + e->d_name).c_str());
            }
        }
        closedir(dir);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static char base[] = "/tmp/kavro-outbox-fuzz-XXXXXX";
    static const char* made = mkdtemp(base);
    if (made == nullptr || size == 0) {
        return 0;
    }
    kavro::TheDurableCalls().sync = NoSync;
    std::string folder = std::string(base) + "/outbox";
    Empty(folder);
    size_t files = 1 + data[0] % 3;
    size_t rest = size - 1;
    const uint8_t* bytes = data + 1;
    (void)mkdir(folder.c_str(), 0700);
    for (size_t i = 0; i < files; ++i) {
        size_t from = rest * i / files;
        size_t to = rest * (i + 1) / files;
        char name[64];
        snprintf(name, sizeof name, "/seg-%016zx.log", i * 100 + 1);
        FILE* f = fopen((folder + name).c_str(), "wb");
        if (f == nullptr) {
            return 0;
        }
        fwrite(bytes + from, 1, to - from, f);
        fclose(f);
    }
    kavro::OutboxOptions options;
    options.folder = folder.c_str();
    options.syncMs = 0;
    options.limit = 1u << 20;
    std::unique_ptr<kavro::Outbox> box;
    if (kavro::Outbox::Open(options, &box) != KAVRO_Error_Success) {
        abort();  // recovery always starts
    }
    box->SetClientId("dev-1");
    std::vector<kavro::OutboxRecord> window;
    uint64_t after = 0;
    for (int round = 0; round < 1000; ++round) {
        if (box->Read(after, 16, 1u << 16, &window) != KAVRO_Error_Success || window.empty()) {
            break;
        }
        for (const auto& r : window) {
            if (r.sequence <= after || r.qos < 0 || r.qos > 2) {
                abort();
            }
            after = r.sequence;
            if (r.sequence % 2 == 0) {
                box->Confirm(r.sequence);
            }
        }
    }
    box->Append("dev-1", "t", "v", 1, 2, nullptr);
    kavro::OutboxCounters counters;
    box->Counters(&counters);
    return 0;
}
