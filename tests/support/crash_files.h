// SPDX-License-Identifier: MIT
// A file layer for the file table that plays the disk under a power cut,
// the way SQLite's crash tests do: every call still reaches the real file
// (so the process sees what it wrote, as through the page cache), and the
// layer keeps, per file, what its last sync made durable and the writes
// since. At the crash point (the n-th write) it stops every further call
// with EIO; Settle() then leaves on disk what a power cut could: the synced
// content and, by the mode, none of the later writes, all of them, a prefix
// of them, the last one torn at a 512-byte boundary, or the second half of
// the last one garbled. Files created, or removed, since their folder's
// last sync vanish, or come back, when the later writes are dropped.
//
// It also fails chosen calls with a chosen errno, for the fault tests.
#ifndef KAVRO_TEST_CRASH_FILES_H
#define KAVRO_TEST_CRASH_FILES_H

#include <stdint.h>
#include <sys/types.h>

#include <string>

#include "storage/durable_calls.h"

namespace crash_test {

enum class CrashMode { DropUnsynced, KeepAll, KeepPrefix, TearLast, GarbleLast };
const char* ModeName(CrashMode mode);

enum class Call { Write, Sync, Open, Truncate, Unlink };

// Installs itself in the file table for its life; one at a time.
class CrashFiles {
public:
    CrashFiles();
    ~CrashFiles();
    CrashFiles(const CrashFiles&) = delete;
    CrashFiles& operator=(const CrashFiles&) = delete;

    // Crashes just after the n-th write (1 is the first); 0: never.
    void CrashAfterWrite(uint64_t n);
    bool Crashed() const;
    uint64_t Writes() const;
    // Writes that landed below the end of what the file held: rewrites in
    // place, which an append-only store never makes.
    uint64_t Rewrites() const;
    uint64_t Syncs() const;
    // Leaves on disk what the mode keeps; the layer then passes every call
    // through unrecorded, and a sync does nothing.
    void Settle(CrashMode mode, uint32_t seed);

    // Fails every call of `call` with `err` from now on (0: no more).
    void Fail(Call call, int err);

    struct Impl;

private:
    Impl* impl_;
};

}  // namespace crash_test

#endif
