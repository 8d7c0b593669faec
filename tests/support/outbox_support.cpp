// SPDX-License-Identifier: MIT
#include "outbox_support.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>

namespace outbox_test {

// Gives the outbox tests their shared steps: building options, opening a box, draining it, making
// payloads and listing segments. Options() hands Take to the outbox together with the CapturedLog
// as its context, so logged lines land in that object, under its mutex, and Count() and All() read
// them back.
void CapturedLog::Take(void* context, KAVRO_LogLevel level, const char* text) {
    (void)level;
    auto* log = static_cast<CapturedLog*>(context);
    std::lock_guard<std::mutex> lock(log->mutex_);
    log->lines_.emplace_back(text);
}

// Counts lines, not occurrences: a line holding the part twice adds one.
size_t CapturedLog::Count(const std::string& part) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<size_t>(std::count_if(
        lines_.begin(), lines_.end(), [&](const std::string& line) { return line.find(part) != std::string::npos; }));
}

std::string CapturedLog::All() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string all = "the lines:\n";
    for (const std::string& line : lines_) {
        all += "  " + line + "\n";
    }
    return all;
}

kavro::OutboxOptions Options(const std::string& folder, uint32_t syncMs, uint64_t limit, CapturedLog* log) {
    kavro::OutboxOptions options;
    options.folder = folder.c_str();
    options.syncMs = syncMs;
    options.limit = limit;
    // The outbox gets a bare pointer, so the log must live as long as the outbox may write to it.
    if (log != nullptr) {
        options.log = CapturedLog::Take;
        options.logContext = log;
    }
    return options;
}

std::unique_ptr<kavro::Outbox> OpenOutbox(const std::string& folder, uint32_t syncMs, uint64_t limit,
                                          CapturedLog* log) {
    std::unique_ptr<kavro::Outbox> box;
    KAVRO_Error err = kavro::Outbox::Open(Options(folder, syncMs, limit, log), &box);
    // EXPECT marks the test failed but does not stop it, so the caller still gets the pointer.
    EXPECT_EQ(err, KAVRO_Error_Success) << "opening " << folder;
    return box;
}

std::vector<kavro::OutboxRecord> ReadAll(kavro::Outbox& box, size_t window) {
    std::vector<kavro::OutboxRecord> all;
    std::vector<kavro::OutboxRecord> part;
    uint64_t after = 0;
    for (;;) {
        KAVRO_Error err = box.Read(after, window, 1u << 20, &part);
        EXPECT_EQ(err, KAVRO_Error_Success);
        // Also stops on an error, since EXPECT lets the loop go on.
        if (err != KAVRO_Error_Success || part.empty()) {
            return all;
        }
        EXPECT_LE(part.size(), window);
        for (auto& r : part) {
            EXPECT_GT(r.sequence, after) << "a value came back out of order";
            // The next read starts after the last record seen, which is what moves the window on.
            after = r.sequence;
            all.push_back(std::move(r));
        }
    }
}

std::string Payload(int i) {
    std::string p = "{\"value\":" + std::to_string(i) + ",\"pad\":\"";
    // Value 100 gets 40 + 3 = 43 letters 'w'; the length runs from 40 to 136 for values from zero
    // up, and the same value gives the same payload.
    p.append(static_cast<size_t>(40 + i % 97), static_cast<char>('a' + i % 26));
    return p + "\"}";
}

std::vector<std::string> SegmentFiles(const std::string& folder) {
    std::vector<std::string> names;
    if (DIR* dir = opendir(folder.c_str())) {
        while (struct dirent* e = readdir(dir)) {
            std::string name = e->d_name;
            if (name.rfind("seg-", 0) == 0) {
                names.push_back(name);
            }
        }
        closedir(dir);
    }
    // readdir promises no order.
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace outbox_test
