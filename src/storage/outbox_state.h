// SPDX-License-Identifier: MIT
// The outbox's state, shared by its files (outbox.cpp: writing, confirming;
// outbox_read.cpp: reading and setting aside; outbox_recovery.cpp: opening).
#ifndef KAVRO_STORAGE_OUTBOX_STATE_H
#define KAVRO_STORAGE_OUTBOX_STATE_H

#include <stdint.h>

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "storage/outbox.h"
#include "storage/segment_format.h"
#include "storage/syncer.h"

namespace kavro {

// Lines written while a lock is held, handed to the log function after.
class OutboxLines {
public:
    void Add(KAVRO_LogLevel level, const char* format, ...) __attribute__((format(printf, 3, 4)));
    void Emit(OutboxLogFunction log, void* context);

private:
    std::vector<std::pair<KAVRO_LogLevel, std::string>> lines_;
};

const char* ErrnoText(int err, char* buffer, size_t size);
uint32_t NowSeconds();
// Writes every byte at `offset` through the file table; false with errno.
bool WriteAll(int fd, const std::string& bytes, uint64_t offset);

// A descriptor closed through the file table when its last user lets go:
// the syncer and a reader may still hold a segment the writer has left.
struct FileHandle {
    int fd = -1;
    FileHandle() = default;
    ~FileHandle();
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
};

// What is kept of a segment: no value and no per-value index.
struct Segment {
    uint64_t first = 0;    // its name; every value in it has a number at least this
    uint64_t lastSeq = 0;  // its highest value's number, 0 before the first
    uint64_t bytes = 0;    // its size
    uint64_t waiting = 0;  // values neither confirmed nor set aside
    uint64_t waitingBytes = 0;
    std::vector<std::string> ids;  // the client ids of its values (one, as a rule)
};

// A value handed out by Read and not confirmed yet: its payload's size and
// time, for the counters. As many as the sending window.
struct InFlight {
    uint64_t sequence;
    uint32_t time;
    uint32_t bytes;
};

constexpr size_t kMaxChannels = 1024;  // a new segment after that many (id, topic) pairs
constexpr uint64_t kAckBatch = 32;     // confirmations written at once
constexpr int kAckDelayMs = 20;        // and at the latest after this
constexpr size_t kMaxInFlight = 1 << 16;

struct Outbox::State final : SyncerClient {
    State() = default;
    ~State();  // closes the lock file, which releases the folder
    State(const State&) = delete;
    State& operator=(const State&) = delete;

    // Fixed at open.
    std::string folder;
    uint32_t syncMs = 0;
    uint64_t limit = 0;
    uint64_t segmentSize = 0;
    OutboxLogFunction log = nullptr;
    void* logContext = nullptr;
    int lockFd = -1;
    bool joinedSyncer = false;

    std::mutex readMutex;  // one reader: Read, SetClientId, Empty
    // The reader's place: the segment it reads, where, and the highest
    // number it has passed there; with that segment's channels.
    bool readValid = false;
    uint64_t readSegment = 0;
    uint64_t readPosition = 0;
    uint64_t readPassed = 0;
    std::shared_ptr<FileHandle> readFile;
    std::map<uint16_t, std::pair<std::string, std::string>> readChannels;
    SegmentReader reader;

    std::mutex syncMutex;  // one sync at a time, never under `mutex`

    mutable std::mutex mutex;      // everything below
    std::deque<Segment> segments;  // oldest first; the last one is written
    std::shared_ptr<FileHandle> active;
    std::map<std::pair<std::string, std::string>, uint16_t> channels;  // the written segment's
    std::string writeBuffer;
    uint64_t nextSequence = 1;
    // Settled (confirmed or set aside): every number up to the watermark,
    // and the ranges beyond it.
    uint64_t watermark = 0;
    std::map<uint64_t, uint64_t> done;
    uint64_t pendingAcks = 0;
    bool ackScheduled = false;
    std::deque<InFlight> inFlight;
    std::string clientId;
    bool clientIdSet = false;
    bool headKnown = false;
    uint64_t headSequence = 0;
    uint32_t headTime = 0;
    OutboxCounters counters;
    // Each write counts; a sync covers what was written before it.
    uint64_t writeGeneration = 0;
    uint64_t syncedGeneration = 0;
    uint64_t failedFrom = 0;  // a failed sync covered (failedFrom, failedTo]
    uint64_t failedTo = 0;
    bool syncPending = false;
    bool rollNeeded = false;
    bool gone = false;  // the folder was removed
    int lastWriteErrno = 0;
    bool fullWarned = false;
    std::vector<std::string> filesToRemove;
    uint64_t removeGeneration = 0;

    // Under `mutex`.
    bool IsDone(uint64_t sequence) const;
    void AddDone(uint64_t first, uint64_t last);
    Segment* SegmentOf(uint64_t sequence);
    std::string PathOf(uint64_t first) const;
    void NoteWriteFailure(int err, const char* what, OutboxLines& lines);
    void Forget(uint64_t sequence, uint64_t* payloadBytes);
    void Settle(Segment* seg, uint64_t sequence, uint64_t payloadBytes);
    void SettleHead();
    bool WriteAck(OutboxLines& lines);
    bool Roll(OutboxLines& lines);
    bool RemoveSettled(OutboxLines& lines);
    KAVRO_Error AppendLocked(const char* id, const char* topic, const void* payload, size_t length, int qos,
                             OutboxLines& lines, uint64_t* number, uint64_t* generation, bool* schedule);

    // Under readMutex alone.
    KAVRO_Error ReadLocked(uint64_t after, size_t maxRecords, size_t maxBytes, std::vector<OutboxRecord>* out,
                           OutboxLines& lines);
    bool SetAsideIn(uint64_t first, std::vector<std::pair<std::string, uint64_t>>* setAside, OutboxLines& lines);

    // Under no lock of the outbox.
    bool SyncThrough(uint64_t generation, OutboxLines& lines);
    void RemovePendingFiles(OutboxLines& lines);
    void OnDeadline() override;
};

}  // namespace kavro

#endif
