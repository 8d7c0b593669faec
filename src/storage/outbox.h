// SPDX-License-Identifier: MIT
// The durable outbox: the values a device program handed over, kept on disk
// until the broker has confirmed them (PUBCOMP), across a crash of the
// process and, up to the last sync, across a power cut.
//
// On disk (the folder holds nothing else of ours but "outbox.lock"):
// append-only segment files "seg-<first sequence, 16 hex digits>.log" of
// CRC-32C-checked records: a start record, the channels (client id + topic)
// a segment uses, the values, and acknowledgements (each one states every
// confirmed sequence number, so only the last one counts). Nothing is
// rewritten in place; a segment is removed once all of its values are
// confirmed. Memory does not grow with the backlog: per segment a few
// counters, and for the values handed out and not yet confirmed their
// sequence numbers.
//
// Interface notes for the library's side:
// - Every call is thread-safe: appends from device threads, reads and
//   confirmations from the network thread, counters from anywhere.
// - No call invokes the log callback while holding a lock of its own; the
//   callback may be called from the process-wide syncer thread as well.
// - KAVRO_Error_OutboxWrite (the last enumerator of KAVRO_Error) is the code
//   of an outbox that cannot be written: disk full, I/O error, read-only
//   folder, the folder removed.
#ifndef KAVRO_STORAGE_OUTBOX_H
#define KAVRO_STORAGE_OUTBOX_H

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "kavro_client.h"

namespace kavro {

// Where the outbox's lines go: level and text, never under a lock of the
// outbox. May be null (the lines are dropped).
using OutboxLogFunction = void (*)(void* context, KAVRO_LogLevel level, const char* text);

struct OutboxOptions {
    const char* folder = nullptr;  // OutboxFolder: created 0700, its parent is not
    uint32_t syncMs = 1000;        // OutboxSyncMs: 0 syncs before Append returns
    uint64_t limit = 64ull << 20;  // OutboxLimit: bytes on disk, segments included
    OutboxLogFunction log = nullptr;
    void* logContext = nullptr;
};

// One value read for sending.
struct OutboxRecord {
    uint64_t sequence = 0;
    int qos = 2;
    std::string topic;
    std::string payload;
};

// What the stats record shows; filled without allocating.
struct OutboxCounters {
    uint64_t recordsWaiting = 0;       // accepted, not confirmed, not set aside
    uint64_t payloadBytesWaiting = 0;  // their payloads' bytes
    uint64_t bytesOnDisk = 0;          // the segments' sizes (what OutboxLimit bounds)
    uint64_t oldestWaitingAgeMs = 0;   // 0 when nothing waits; whole seconds, in ms
    uint64_t syncs = 0;                // data syncs done (fsync of a segment)
    uint64_t writeErrors = 0;          // failed writes and syncs
    uint64_t corruptSkipped = 0;       // corrupt records skipped at open (never sent)
    uint64_t recoveredAtOpen = 0;      // values found waiting at open (resent after a restart)
    uint64_t setAside = 0;             // values of another client id, not sent
    uint64_t refusedFull = 0;          // appends refused because OutboxLimit was reached
};

class Outbox {
public:
    // Opens (creating the folder 0700 when it is missing, not its parent),
    // takes the folder's lock (flock on "outbox.lock", held until the
    // outbox is destroyed) and recovers: a torn tail of the newest segment
    // is cut off with a warning; a corrupt record elsewhere is skipped,
    // counted and logged; recovery always starts, and nothing corrupt is ever
    // returned by Read. Codes: KAVRO_Error_Success with *out set;
    // KAVRO_Error_InvalidArguments (no folder, a sync beyond 60000 ms, a
    // limit below 1 MiB or beyond 16 GiB); KAVRO_Error_Busy when another
    // outbox (of this process or another) holds the folder;
    // KAVRO_Error_OutboxWrite when the folder cannot be made, opened or
    // written; KAVRO_Error_NoMemory. Every refusal is logged as an error
    // line naming the key "OutboxFolder", the folder and the system's reason.
    static KAVRO_Error Open(const OutboxOptions& options, std::unique_ptr<Outbox>* out);

    // Flushes the pending acknowledgements, syncs what was written, and
    // releases the lock.
    ~Outbox();
    Outbox(const Outbox&) = delete;
    Outbox& operator=(const Outbox&) = delete;

    // The client id the records are sent under. Records of any other id
    // still waiting are set aside (counted, one warning per id, never
    // returned by Read); set it before the first Read. Records appended
    // later under another id are set aside the same way at the next call.
    KAVRO_Error SetClientId(const char* clientId);

    // Stores one value; *sequence (optional) gets its sequence number,
    // increasing with each append, also across processes. Success: written
    // to the kernel (a crash of the process loses nothing), and with
    // OutboxSyncMs 0 synced to the disk as well; otherwise synced at most
    // OutboxSyncMs later by the process-wide syncer thread.
    // KAVRO_Error_Busy: OutboxLimit would be passed (one warning per fill;
    // nothing older is dropped). KAVRO_Error_OutboxWrite: disk full, I/O
    // error, read-only, the folder gone (an error line each time the cause
    // changes); when it is the sync that failed (or found the folder gone),
    // the value reached the kernel and may still be sent by this process,
    // but nothing promises it survives. After a failed sync the next value
    // starts a new segment. KAVRO_Error_InvalidArguments: a null text, QoS
    // outside 0-2.
    KAVRO_Error Append(const char* clientId, const char* topic, const void* payload, size_t length, int qos,
                       uint64_t* sequence);

    // The oldest waiting records of the current client id whose sequence is
    // beyond `after` (0: from the oldest), oldest first, at most
    // `maxRecords` and about `maxBytes` of payload (at least one record when
    // any waits). *out is replaced. Success (possibly with none), or
    // KAVRO_Error_OutboxWrite when a segment cannot be read.
    KAVRO_Error Read(uint64_t after, size_t maxRecords, size_t maxBytes, std::vector<OutboxRecord>* out);

    // The broker confirmed `sequence` (PUBCOMP): it leaves the outbox. A
    // number confirmed twice or never handed out changes nothing. The
    // acknowledgements are written in batches (within 20 ms), a segment is
    // removed once all of it is confirmed.
    void Confirm(uint64_t sequence);

    // Removes every record (a completed deprovisioning). Success, or
    // KAVRO_Error_OutboxWrite when a segment cannot be removed.
    KAVRO_Error Empty();

    // Writes what is pending and syncs it now (a clean shutdown does it by
    // itself): Success or KAVRO_Error_OutboxWrite.
    KAVRO_Error Sync();

    // The counters, without allocating.
    void Counters(OutboxCounters* out) const;

    struct State;

private:
    explicit Outbox(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace kavro

#endif
