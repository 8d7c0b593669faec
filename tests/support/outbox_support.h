// SPDX-License-Identifier: MIT
// What the outbox's tests share: opening one with a captured log, reading
// everything that waits, numbered payloads, the segment files of a folder.
#ifndef KAVRO_TEST_OUTBOX_SUPPORT_H
#define KAVRO_TEST_OUTBOX_SUPPORT_H

#include <stdint.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "storage/outbox.h"

namespace outbox_test {

// Keeps every line the outbox logs.
class CapturedLog {
public:
    static void Take(void* context, KAVRO_LogLevel level, const char* text);
    // How many lines contain `part`.
    size_t Count(const std::string& part) const;
    std::string All() const;

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

kavro::OutboxOptions Options(const std::string& folder, uint32_t syncMs, uint64_t limit = 64ull << 20,
                             CapturedLog* log = nullptr);
// Null when it cannot be opened (the test fails with the code).
std::unique_ptr<kavro::Outbox> OpenOutbox(const std::string& folder, uint32_t syncMs, uint64_t limit = 64ull << 20,
                                          CapturedLog* log = nullptr);

// Everything that waits, read in windows of `window` as a sender does.
std::vector<kavro::OutboxRecord> ReadAll(kavro::Outbox& box, size_t window);

// The payload of value `i`: its number in words and some bytes that vary.
std::string Payload(int i);

// The names of the segment files in `folder`, sorted.
std::vector<std::string> SegmentFiles(const std::string& folder);

}  // namespace outbox_test

#endif
