// SPDX-License-Identifier: MIT
// The outbox's state and its write, read and confirmation paths; recovery is
// in outbox_recovery.cpp. Lock order: readMutex, then syncMutex, then mutex;
// no line is handed to the log function under any of them.
#include "storage/outbox.h"

#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <stdarg.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <string.h>

#include <algorithm>
#include <new>

#include "storage/durable_calls.h"
#include "storage/outbox_state.h"

namespace kavro {

// ---- lines ------------------------------------------------------------------

void OutboxLines::Add(KAVRO_LogLevel level, const char* format, ...) {
    // Text beyond 1023 characters is cut, since vsnprintf keeps the last byte for the terminator.
    char text[1024];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    try {
        lines_.emplace_back(level, text);
    } catch (const std::bad_alloc&) {
        // A line that cannot be kept is dropped, as the log does.
    }
}

// Call this with no outbox lock held: the log function belongs to someone else and may take its
// time. The lines are cleared even without a log function, so one object can be emitted twice, as
// Append does before and after its sync.
void OutboxLines::Emit(OutboxLogFunction log, void* context) {
    if (log != nullptr) {
        for (auto& line : lines_) {
            log(context, line.first, line.second.c_str());
        }
    }
    lines_.clear();
}

const char* ErrnoText(int err, char* buffer, size_t size) {
    // The GNU strerror_r returns its text, which may not be the buffer.
    return strerror_r(err, buffer, size);
}

uint32_t NowSeconds() { return static_cast<uint32_t>(time(nullptr)); }

FileHandle::~FileHandle() {
    if (fd >= 0) {
        (void)CloseFile(fd);
    }
}

// Carries on after short writes. With 100 bytes for offset 4096 and a first write of 60, the
// second round writes the remaining 40 at 4156. On false, errno tells the reason and part of the
// bytes may be in the file, so callers cut or remove it.
bool WriteAll(int fd, const std::string& bytes, uint64_t offset) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = WriteAt(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        // A write of zero bytes sets no errno. EIO gives the caller something to report and keeps
        // the loop from spinning.
        if (n == 0) {
            errno = EIO;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

// ---- what is done -------------------------------------------------------------

bool Outbox::State::IsDone(uint64_t sequence) const {
    // Numbers up to the watermark are all done; above it, `done` maps the first number of each
    // finished range to its last. Only the range that starts at or before the number can hold it.
    // With watermark 10 and ranges 15-18 and 25-25, 17 finds 15-18 and is done, while 20 finds the
    // same range and is not.
    if (sequence <= watermark) {
        return true;
    }
    auto it = done.upper_bound(sequence);
    if (it == done.begin()) {
        return false;
    }
    --it;
    return sequence <= it->second;
}

// Keeps the ranges disjoint, non-adjacent and above the watermark, which IsDone and the
// acknowledgement record rely on. With watermark 4 and ranges 6-7 and 9-9, adding 8 joins both
// into 6-9. Adding 5 then gives 5-9, which touches the watermark, so the watermark becomes 9 and
// the map is empty.
void Outbox::State::AddDone(uint64_t first, uint64_t last) {
    if (last <= watermark) {
        return;
    }
    // The part at or below the watermark is already done; keeping it would store a range that
    // overlaps the watermark.
    first = std::max(first, watermark + 1);
    // Merge with every range that touches [first, last].
    auto it = done.upper_bound(first);
    if (it != done.begin()) {
        auto before = std::prev(it);
        if (before->second + 1 >= first) {
            first = before->first;
            last = std::max(last, before->second);
            it = done.erase(before);
        }
    }
    while (it != done.end() && it->first <= last + 1) {
        last = std::max(last, it->second);
        it = done.erase(it);
    }
    done.emplace(first, last);
    while (!done.empty() && done.begin()->first <= watermark + 1) {
        watermark = std::max(watermark, done.begin()->second);
        done.erase(done.begin());
    }
}

// Needs the segments in ascending order of `first`. The result is null for a number before the
// first segment, one past the last value of its segment, or a segment that holds no value yet
// (lastSeq 0). The pointer is good only while the mutex is held, as the list may change
// afterwards.
Segment* Outbox::State::SegmentOf(uint64_t sequence) {
    auto it = std::upper_bound(segments.begin(), segments.end(), sequence,
                               [](uint64_t s, const Segment& seg) { return s < seg.first; });
    if (it == segments.begin()) {
        return nullptr;
    }
    --it;
    return (it->lastSeq != 0 && sequence <= it->lastSeq) ? &*it : nullptr;
}

std::string Outbox::State::PathOf(uint64_t first) const { return folder + "/" + SegmentName(first); }

// Counts each failure but logs only when the errno differs from the last one logged, so a full
// disk gives one line and not one for each value. A successful append resets the remembered errno.
// Call with the mutex held.
void Outbox::State::NoteWriteFailure(int err, const char* what, OutboxLines& lines) {
    ++counters.writeErrors;
    if (err != lastWriteErrno) {
        char buffer[128];
        lines.Add(KAVRO_LogLevel_Error, "Outbox in '%s' (OutboxFolder): cannot %s: %s", folder.c_str(), what,
                  ErrnoText(err, buffer, sizeof buffer));
        lastWriteErrno = err;
    }
}

// Leaves *payloadBytes as the caller set it when the value is not in flight. The binary search
// needs inFlight in ascending order of sequence.
void Outbox::State::Forget(uint64_t sequence, uint64_t* payloadBytes) {
    auto it = std::lower_bound(inFlight.begin(), inFlight.end(), sequence,
                               [](const InFlight& f, uint64_t s) { return f.sequence < s; });
    if (it != inFlight.end() && it->sequence == sequence) {
        *payloadBytes = it->bytes;
        inFlight.erase(it);
    }
}

// Keeps headSequence and headTime on the oldest waiting value, from which Counters works out the
// age. Call it after a value has been settled, since it depends on recordsWaiting and IsDone being
// up to date.
void Outbox::State::SettleHead() {
    while (!inFlight.empty() && IsDone(inFlight.front().sequence)) {
        inFlight.pop_front();
    }
    if (counters.recordsWaiting == 0) {
        headKnown = false;
        return;
    }
    if (headKnown && !IsDone(headSequence)) {
        return;
    }
    if (!inFlight.empty()) {
        headSequence = inFlight.front().sequence;
        headTime = inFlight.front().time;
        headKnown = true;
    } else {
        // The next waiting value has not been read yet: the old time stands
        // (an upper bound of the age) until Read meets it.
        headKnown = false;
    }
}

// A value that leaves the waiting ones (confirmed or set aside).
void Outbox::State::Settle(Segment* seg, uint64_t sequence, uint64_t payloadBytes) {
    // Call with the mutex held, and once for each waiting value, because the counts go down
    // without a check here. The size kept in flight takes precedence over the size the caller
    // passes.
    --seg->waiting;
    --counters.recordsWaiting;
    uint64_t known = payloadBytes;
    Forget(sequence, &known);
    known = std::min(known, seg->waitingBytes);
    // The last value to leave takes all the bytes still counted, which evens out sizes that were
    // unknown earlier. With values of 10 and 20 bytes, confirming the first while it is not in
    // flight takes off 0; settling the second then takes off all 30.
    if (seg->waiting == 0) {
        known = seg->waitingBytes;
    }
    seg->waitingBytes -= known;
    counters.payloadBytesWaiting -= std::min(known, counters.payloadBytesWaiting);
    AddDone(sequence, sequence);
}

// ---- writing ----------------------------------------------------------------

bool Outbox::State::WriteAck(OutboxLines& lines) {
    // Writes the whole state of what is done, the watermark in the head and the ranges above it in
    // the body, so one record stands for all pending confirmations. Call with the mutex held:
    // writeBuffer and the segment's end are shared with the appends.
    if (!active) {
        return false;
    }
    SequenceRanges ranges(done.begin(), done.end());
    std::string body = AckBody(ranges);
    RecordHead head;
    head.type = RecordType::Ack;
    head.sequence = watermark;
    head.time = NowSeconds();
    writeBuffer.clear();
    EncodeRecord(head, body.data(), body.size(), &writeBuffer);
    Segment& seg = segments.back();
    // seg.bytes is the end of the last whole record. A failed write is cut back to it, and errno
    // is saved first because the truncation may change it. pendingAcks stays as it is, so a later
    // call tries again.
    if (!WriteAll(active->fd, writeBuffer, seg.bytes)) {
        int err = errno;
        (void)TruncateFile(active->fd, static_cast<off_t>(seg.bytes));
        NoteWriteFailure(err, "write an acknowledgement", lines);
        return false;
    }
    seg.bytes += writeBuffer.size();
    counters.bytesOnDisk += writeBuffer.size();
    // Each successful write moves the generation on by one; SyncThrough compares such numbers to
    // tell what a sync has covered.
    ++writeGeneration;
    pendingAcks = 0;
    return true;
}

// Closes off the active segment and starts the next one, with the mutex held throughout. The old
// file must be synced here, because SyncThrough later syncs just the active file and would miss
// it.
bool Outbox::State::Roll(OutboxLines& lines) {
    if (active) {
        int r = SyncFile(active->fd);
        ++counters.syncs;
        if (r != 0) {
            NoteWriteFailure(errno, "sync a segment", lines);
            // Marks the writes since the last good sync as failed. With 40 synced and 43 written,
            // SyncThrough answers false for generations 41 to 43.
            failedFrom = syncedGeneration;
            failedTo = writeGeneration;
        } else {
            syncedGeneration = writeGeneration;
        }
    }
    // The file is named after the next number to be given out, which keeps the list in ascending
    // order. O_EXCL makes an existing file of that name an error instead of writing over its
    // records.
    uint64_t first = nextSequence;
    std::string path = PathOf(first);
    int fd = OpenFile(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        int err = errno;
        // With O_CREAT, ENOENT means that the folder itself is missing. `gone` then makes later
        // appends and syncs fail at once.
        if (err == ENOENT) {
            gone = true;
        }
        NoteWriteFailure(err, err == ENOENT ? "create a segment: the folder is gone" : "create a segment", lines);
        return false;
    }
    auto handle = std::make_shared<FileHandle>();
    handle->fd = fd;
    // The start record, then the state of every older value: the older
    // segments may go before another acknowledgement is written.
    std::string start = StartBody();
    RecordHead head;
    head.type = RecordType::Start;
    head.sequence = first;
    head.time = NowSeconds();
    writeBuffer.clear();
    EncodeRecord(head, start.data(), start.size(), &writeBuffer);
    SequenceRanges ranges(done.begin(), done.end());
    std::string ack = AckBody(ranges);
    head.type = RecordType::Ack;
    head.sequence = watermark;
    EncodeRecord(head, ack.data(), ack.size(), &writeBuffer);
    // The folder is synced as well, because a new file's name can be lost in a power cut even when
    // its contents are on disk. On failure the half-made file is closed and removed, and the list
    // of segments is unchanged.
    if (!WriteAll(fd, writeBuffer, 0) || SyncFolder(folder.c_str()) != 0) {
        int err = errno;
        handle.reset();
        (void)RemoveFile(path.c_str());
        NoteWriteFailure(err, "start a segment", lines);
        return false;
    }
    try {
        Segment seg;
        seg.first = first;
        seg.bytes = writeBuffer.size();
        // If the list cannot grow, the file must go too, or it would stay on disk with no entry
        // that accounts for it.
        segments.push_back(std::move(seg));
    } catch (const std::bad_alloc&) {
        handle.reset();
        (void)RemoveFile(path.c_str());
        return false;
    }
    counters.bytesOnDisk += writeBuffer.size();
    active = std::move(handle);
    // Channel numbers hold within one segment. Clearing them makes the first value of each id and
    // topic write its channel record again, so the new segment does not depend on older files that
    // may be removed.
    channels.clear();
    rollNeeded = false;
    pendingAcks = 0;
    ++writeGeneration;
    return true;
}

// Makes all writes up to `generation` durable. syncMutex lets one sync run at a time while appends
// go on, since the mutex is free during the sync itself. Callers share the work: if 12 and 13 are
// written while 11 is being synced, the next caller syncs through 13 and the one after it returns
// at once.
bool Outbox::State::SyncThrough(uint64_t generation, OutboxLines& lines) {
    std::lock_guard<std::mutex> syncLock(syncMutex);
    std::shared_ptr<FileHandle> file;
    uint64_t target = 0;
    {
        std::lock_guard<std::mutex> lock(mutex);
        // This comes before the test for success, because a later sync may have moved
        // syncedGeneration past writes that a failed one covered.
        if (generation > failedFrom && generation <= failedTo) {
            return false;
        }
        if (gone) {
            return false;
        }
        if (syncedGeneration >= generation) {
            return true;
        }
        // The shared pointer keeps the descriptor open should Roll replace the active segment
        // meanwhile. Whatever `target` covers outside this file was dealt with by the sync in
        // Roll.
        file = active;
        target = writeGeneration;
    }
    if (!file) {
        return false;
    }
    int r = SyncFile(file->fd);
    // Taken at once, before fstat can change errno.
    int err = errno;
    struct stat st;
    // A file whose name has been removed still syncs without error, but its contents vanish when
    // it is closed. A link count of 0 reveals this, so values are not reported as stored when they
    // cannot be found again.
    bool removed = r == 0 && fstat(file->fd, &st) == 0 && st.st_nlink == 0;
    std::lock_guard<std::mutex> lock(mutex);
    ++counters.syncs;
    if (removed) {
        if (!gone) {
            ++counters.writeErrors;
            lines.Add(KAVRO_LogLevel_Error,
                      "Outbox in '%s' (OutboxFolder): the folder was removed; nothing more can be stored",
                      folder.c_str());
        }
        gone = true;
        return false;
    }
    if (r != 0) {
        NoteWriteFailure(err, "sync a segment", lines);
        // What the failed sync covered may be lost: its appends learn so,
        // and the next ones go to a new segment, whose syncs can be trusted.
        failedFrom = syncedGeneration;
        failedTo = target;
        rollNeeded = true;
        return false;
    }
    // Roll may have recorded a higher generation while this sync ran; the maximum keeps the number
    // from going back.
    syncedGeneration = std::max(syncedGeneration, target);
    return true;
}

// Does the postponed work of Append and Confirm together, with the acknowledgement first so that
// the sync covers it. The flags are cleared under the mutex before the target is read, so a value
// appended later schedules a deadline of its own.
void Outbox::State::OnDeadline() {
    OutboxLines lines;
    uint64_t target = 0;
    bool sync = false;
    {
        std::lock_guard<std::mutex> lock(mutex);
        syncPending = false;
        ackScheduled = false;
        if (pendingAcks > 0) {
            (void)WriteAck(lines);
        }
        target = writeGeneration;
        // With syncMs 0 each append has synced for itself, so an acknowledgement alone starts no
        // sync here.
        sync = syncMs > 0 && target > syncedGeneration;
    }
    if (sync) {
        (void)SyncThrough(target, lines);
    }
    lines.Emit(log, logContext);
}

// ---- the interface ----------------------------------------------------------

Outbox::Outbox(std::unique_ptr<State> state) : state_(std::move(state)) {}

// Writes the pending acknowledgement before the last sync, and closes the files after both. No
// other thread may be using the outbox by now.
Outbox::~Outbox() {
    State& s = *state_;
    if (s.joinedSyncer) {
        LeaveSyncer(&s);
    }
    OutboxLines lines;
    uint64_t target = 0;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        if (s.pendingAcks > 0) {
            (void)s.WriteAck(lines);
        }
        target = s.writeGeneration;
    }
    (void)s.SyncThrough(target, lines);
    lines.Emit(s.log, s.logContext);
    s.active.reset();
    s.readFile.reset();
}

// Runs when state_ is destroyed, after the body of ~Outbox, so lockFd stays open until the last
// sync is over.
Outbox::State::~State() {
    if (lockFd >= 0) {
        (void)CloseFile(lockFd);
    }
}

// Sets aside the waiting values stored under other ids. readMutex is held across the change, so no
// Read runs between the new id and the end of that work. The new id stays in place even when the
// result is OutboxWrite.
KAVRO_Error Outbox::SetClientId(const char* clientId) {
    if (clientId == nullptr) {
        return KAVRO_Error_InvalidArguments;
    }
    State& s = *state_;
    OutboxLines lines;
    KAVRO_Error result = KAVRO_Error_Success;
    {
        std::lock_guard<std::mutex> readLock(s.readMutex);
        std::vector<uint64_t> foreign;
        try {
            std::lock_guard<std::mutex> lock(s.mutex);
            s.clientId = clientId;
            s.clientIdSet = true;
            for (const Segment& seg : s.segments) {
                if (seg.waiting > 0 && std::any_of(seg.ids.begin(), seg.ids.end(),
                                                   [&](const std::string& id) { return id != s.clientId; })) {
                    // First numbers are kept instead of pointers, because the mutex is released
                    // before they are used and a confirmation may take segments out of the list
                    // meanwhile.
                    foreign.push_back(seg.first);
                }
            }
        } catch (const std::bad_alloc&) {
            return KAVRO_Error_NoMemory;
        }
        s.readValid = false;
        std::vector<std::pair<std::string, uint64_t>> setAside;
        for (uint64_t first : foreign) {
            if (!s.SetAsideIn(first, &setAside, lines)) {
                result = KAVRO_Error_OutboxWrite;
            }
        }
        std::lock_guard<std::mutex> lock(s.mutex);
        for (auto& aside : setAside) {
            lines.Add(KAVRO_LogLevel_Warning,
                      "Outbox in '%s': %" PRIu64 " values of client id '%s' set aside: they are never sent under '%s'",
                      s.folder.c_str(), aside.second, aside.first.c_str(), s.clientId.c_str());
        }
        if (!setAside.empty()) {
            // RemoveSettled ties the removal of files to the next acknowledgement, so WriteAck has
            // to follow it.
            s.RemoveSettled(lines);
            (void)s.WriteAck(lines);
        }
    }
    s.RemovePendingFiles(lines);
    lines.Emit(s.log, s.logContext);
    return result;
}

// Stores one value and gives it its number. Log lines go out after the mutex is released, and
// *sequence is written only on success.
KAVRO_Error Outbox::Append(const char* clientId, const char* topic, const void* payload, size_t length, int qos,
                           uint64_t* sequence) {
    if (clientId == nullptr || topic == nullptr || (payload == nullptr && length > 0) || qos < 0 || qos > 2 ||
        length > kMaxBody) {
        return KAVRO_Error_InvalidArguments;
    }
    size_t idLength = strlen(clientId);
    size_t topicLength = strlen(topic);
    // The id and topic share the body of one channel record, which has the same bound as a
    // payload.
    if (idLength > 0xFFFF || idLength + topicLength + 2 > kMaxBody) {
        return KAVRO_Error_InvalidArguments;
    }
    State& s = *state_;
    OutboxLines lines;
    uint64_t generation = 0;
    uint64_t number = 0;
    bool schedule = false;
    KAVRO_Error result = KAVRO_Error_Success;
    try {
        std::lock_guard<std::mutex> lock(s.mutex);
        result = s.AppendLocked(clientId, topic, payload, length, qos, lines, &number, &generation, &schedule);
    } catch (const std::bad_alloc&) {
        result = KAVRO_Error_NoMemory;
    }
    lines.Emit(s.log, s.logContext);
    if (result != KAVRO_Error_Success) {
        return result;
    }
    // With syncMs 0 success means that the value is on disk. Otherwise the call returns after the
    // write, and the value is exposed to a power cut until the scheduled sync.
    if (s.syncMs == 0) {
        bool synced = s.SyncThrough(generation, lines);
        lines.Emit(s.log, s.logContext);
        if (!synced) {
            return KAVRO_Error_OutboxWrite;
        }
    } else if (schedule) {
        ScheduleSync(&s, SyncerClock::now() + std::chrono::milliseconds(s.syncMs));
    }
    if (sequence != nullptr) {
        *sequence = number;
    }
    return KAVRO_Error_Success;
}

// Runs under the mutex. The record is built in writeBuffer first, and channel, number and counters
// change only after the write has succeeded, so a refused or failed value uses up no number.
KAVRO_Error Outbox::State::AppendLocked(const char* id, const char* topic, const void* payload, size_t length, int qos,
                                        OutboxLines& lines, uint64_t* number, uint64_t* generation, bool* schedule) {
    if (gone) {
        return KAVRO_Error_OutboxWrite;
    }
    // The size is tested before the append, so a segment can pass segmentSize by the records of
    // one append. The channel bound is tested before the lookup, so a full table starts a new
    // segment even for a known topic.
    if (!active || rollNeeded || segments.back().bytes >= segmentSize || channels.size() >= kMaxChannels) {
        if (!Roll(lines)) {
            return KAVRO_Error_OutboxWrite;
        }
    }
    Segment& seg = segments.back();
    std::pair<std::string, std::string> key(id, topic);
    auto known = channels.find(key);
    uint16_t channel = 0;
    writeBuffer.clear();
    uint32_t now = NowSeconds();
    RecordHead head;
    head.time = now;
    // The first value of an id and topic in this segment is preceded by their channel record, in
    // the same write. Later values carry just the channel number, counted from 0 in order of first
    // use.
    if (known == channels.end()) {
        channel = static_cast<uint16_t>(channels.size());
        std::string body = ChannelBody(key.first, key.second);
        head.type = RecordType::Channel;
        head.channel = channel;
        EncodeRecord(head, body.data(), body.size(), &writeBuffer);
    } else {
        channel = known->second;
    }
    head.type = RecordType::Value;
    head.qos = qos;
    head.channel = channel;
    head.sequence = nextSequence;
    EncodeRecord(head, payload, length, &writeBuffer);
    // The limit counts the records about to be written. With a limit of 1000000 bytes, 999900 on
    // disk and 150 to write, the value is refused with Busy. One warning is logged until a segment
    // has been removed.
    if (counters.bytesOnDisk + writeBuffer.size() > limit) {
        ++counters.refusedFull;
        if (!fullWarned) {
            lines.Add(KAVRO_LogLevel_Warning,
                      "Outbox in '%s' is full (OutboxLimit %" PRIu64
                      " bytes): values are refused until the agent has confirmed older ones",
                      folder.c_str(), limit);
            fullWarned = true;
        }
        return KAVRO_Error_Busy;
    }
    if (!WriteAll(active->fd, writeBuffer, seg.bytes)) {
        int err = errno;
        // Cut what part of the record reached the file, so that the next
        // one follows the last whole record.
        (void)TruncateFile(active->fd, static_cast<off_t>(seg.bytes));
        NoteWriteFailure(err, "write a value", lines);
        return KAVRO_Error_OutboxWrite;
    }
    if (lastWriteErrno != 0) {
        lines.Add(KAVRO_LogLevel_Info, "Outbox in '%s': values are stored again", folder.c_str());
        lastWriteErrno = 0;
    }
    // The channel is remembered only now: after a failed write its record has been cut off, and
    // later values would refer to a channel the file does not declare.
    if (known == channels.end()) {
        channels.emplace(std::move(key), channel);
    }
    // The segment's ids let SetClientId pick out the segments with foreign values without reading
    // them.
    if (std::find(seg.ids.begin(), seg.ids.end(), id) == seg.ids.end()) {
        seg.ids.emplace_back(id);
    }
    uint64_t seq = nextSequence++;
    seg.bytes += writeBuffer.size();
    seg.lastSeq = seq;
    counters.bytesOnDisk += writeBuffer.size();
    ++writeGeneration;
    *generation = writeGeneration;
    *number = seq;
    if (clientIdSet && clientId != id) {
        // Not sendable under the current id: set aside at once.
        ++counters.setAside;
        // The value is on disk and has its number, but it counts as done and never enters the
        // waiting counts.
        AddDone(seq, seq);
        lines.Add(KAVRO_LogLevel_Warning, "Outbox in '%s': a value of client id '%s' set aside: never sent under '%s'",
                  folder.c_str(), id, clientId.c_str());
    } else {
        // With nothing else waiting, this value is the oldest. Otherwise the head stands as it is.
        if (counters.recordsWaiting == 0) {
            headKnown = true;
            headSequence = seq;
            headTime = now;
        }
        ++seg.waiting;
        seg.waitingBytes += length;
        ++counters.recordsWaiting;
        counters.payloadBytesWaiting += length;
    }
    // One deadline serves all values that arrive before it. With syncMs 100, values at 0, 30 and
    // 90 ms share the sync due at 100 ms; OnDeadline clears the flag.
    if (syncMs > 0 && !syncPending) {
        syncPending = true;
        *schedule = true;
    }
    return KAVRO_Error_Success;
}

// Takes readMutex here and not the mutex, in keeping with the lock order. Files queued for removal
// go after readMutex is released, so the removals hold up no other reader.
KAVRO_Error Outbox::Read(uint64_t after, size_t maxRecords, size_t maxBytes, std::vector<OutboxRecord>* out) {
    if (out == nullptr) {
        return KAVRO_Error_InvalidArguments;
    }
    out->clear();
    State& s = *state_;
    OutboxLines lines;
    KAVRO_Error result = KAVRO_Error_Success;
    try {
        std::lock_guard<std::mutex> readLock(s.readMutex);
        result = s.ReadLocked(after, maxRecords, maxBytes, out, lines);
    } catch (const std::bad_alloc&) {
        result = KAVRO_Error_NoMemory;
    }
    s.RemovePendingFiles(lines);
    lines.Emit(s.log, s.logContext);
    return result;
}

// A number already done, never given out or without a segment is ignored, so a repeated
// confirmation changes no count.
void Outbox::Confirm(uint64_t sequence) {
    State& s = *state_;
    OutboxLines lines;
    bool schedule = false;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        if (s.IsDone(sequence)) {
            return;
        }
        Segment* seg = s.SegmentOf(sequence);
        if (seg == nullptr || seg->waiting == 0) {
            return;
        }
        // The size is not known here, so 0 is passed, and Settle uses the size kept in flight if
        // there is one.
        s.Settle(seg, sequence, 0);
        s.SettleHead();
        ++s.pendingAcks;
        bool removed = s.RemoveSettled(lines);
        // Confirmations are gathered to spare writes: one record goes out for each kAckBatch of
        // them or at the deadline. A removed segment cannot wait, since its file may go only after
        // the record that covers it.
        if (removed || s.pendingAcks >= kAckBatch) {
            (void)s.WriteAck(lines);
        } else if (!s.ackScheduled) {
            s.ackScheduled = true;
            schedule = true;
        }
    }
    if (schedule) {
        ScheduleSync(&s, SyncerClock::now() + std::chrono::milliseconds(kAckDelayMs));
    }
    s.RemovePendingFiles(lines);
    lines.Emit(s.log, s.logContext);
}

// Takes every segment but the active one whose values are all settled out
// of the list; their files go once the acknowledgement that covers them is
// on disk (RemovePendingFiles).
bool Outbox::State::RemoveSettled(OutboxLines& lines) {
    (void)lines;
    bool any = false;
    // The last segment is the active one and is never taken. After an erase the next segment moves
    // into place i, so the index stays.
    for (size_t i = 0; i + 1 < segments.size();) {
        Segment& seg = segments[i];
        if (seg.waiting != 0) {
            ++i;
            continue;
        }
        // Every number up to the next segment's first is settled now,
        // including those a corrupt record took with it.
        AddDone(seg.first, segments[i + 1].first - 1);
        // The space counts as free now, before the file is deleted, so appends refused by the
        // limit can succeed again.
        counters.bytesOnDisk -= std::min(seg.bytes, counters.bytesOnDisk);
        try {
            filesToRemove.push_back(PathOf(seg.first));
        } catch (const std::bad_alloc&) {
            // The file stays; recovery removes it with the next start.
        }
        segments.erase(segments.begin() + static_cast<std::ptrdiff_t>(i));
        fullWarned = false;
        any = true;
    }
    if (any) {
        // With 57 writes so far, the acknowledgement will be generation 58, and RemovePendingFiles
        // syncs through that before it deletes. The caller therefore writes the acknowledgement
        // before it releases the mutex, or has Roll write it beforehand, as Empty does.
        removeGeneration = writeGeneration + 1;  // the acknowledgement written next
    }
    return any;
}

// Call without the mutex or syncMutex, since SyncThrough takes both. Swapping the list out under
// the mutex means that two threads never delete the same paths.
void Outbox::State::RemovePendingFiles(OutboxLines& lines) {
    std::vector<std::string> paths;
    uint64_t generation = 0;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (filesToRemove.empty()) {
            return;
        }
        paths.swap(filesToRemove);
        // A generation not yet written cannot be asked for. In Empty the acknowledgement is
        // written by Roll before RemoveSettled adds one, so the minimum is the generation of that
        // new segment.
        generation = std::min(removeGeneration, writeGeneration);
    }
    // The acknowledgement first: a removal that reached the disk before it
    // would bring nothing back, but one that did not would resend a segment.
    (void)SyncThrough(generation, lines);
    for (const std::string& path : paths) {
        // A file that is already gone is what was wanted, so ENOENT is no error.
        if (RemoveFile(path.c_str()) != 0 && errno != ENOENT) {
            std::lock_guard<std::mutex> lock(mutex);
            NoteWriteFailure(errno, "remove a confirmed segment", lines);
        }
    }
    (void)SyncFolder(folder.c_str());
}

KAVRO_Error Outbox::Empty() {
    State& s = *state_;
    OutboxLines lines;
    KAVRO_Error result = KAVRO_Error_Success;
    {
        std::lock_guard<std::mutex> readLock(s.readMutex);
        std::lock_guard<std::mutex> lock(s.mutex);
        try {
            // Marks all numbers given out so far as done before Roll, whose acknowledgement then
            // covers them. With nextSequence 101 the watermark becomes 100 and no ranges remain.
            // If all were done already, the range is empty and AddDone returns at once.
            s.AddDone(s.watermark + 1, s.nextSequence - 1);
            s.inFlight.clear();
            s.counters.recordsWaiting = 0;
            s.counters.payloadBytesWaiting = 0;
            s.headKnown = false;
            for (Segment& seg : s.segments) {
                // A waiting count of 0 is what lets RemoveSettled take the segment.
                seg.waiting = 0;
                seg.waitingBytes = 0;
            }
            // A fresh segment, so that every older one can go.
            if (!s.Roll(lines)) {
                result = KAVRO_Error_OutboxWrite;
            }
            s.RemoveSettled(lines);
            s.readValid = false;
            lines.Add(KAVRO_LogLevel_Info, "Outbox in '%s' emptied", s.folder.c_str());
        } catch (const std::bad_alloc&) {
            result = KAVRO_Error_NoMemory;
        }
    }
    s.RemovePendingFiles(lines);
    lines.Emit(s.log, s.logContext);
    return result;
}

KAVRO_Error Outbox::Sync() {
    State& s = *state_;
    OutboxLines lines;
    uint64_t target = 0;
    bool ok = true;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        // The acknowledgement goes before the target is read, so that the sync below covers it.
        if (s.pendingAcks > 0) {
            ok = s.WriteAck(lines);
        }
        target = s.writeGeneration;
    }
    // SyncThrough stands first so that it runs even when the acknowledgement failed; the stored
    // values still need their sync.
    ok = s.SyncThrough(target, lines) && ok;
    lines.Emit(s.log, s.logContext);
    return ok ? KAVRO_Error_Success : KAVRO_Error_OutboxWrite;
}

// Copies the counters under the mutex, so they belong to one moment; only the age is worked out at
// the call.
void Outbox::Counters(OutboxCounters* out) const {
    if (out == nullptr) {
        return;
    }
    const State& s = *state_;
    std::lock_guard<std::mutex> lock(s.mutex);
    *out = s.counters;
    out->oldestWaitingAgeMs = 0;
    if (s.counters.recordsWaiting > 0) {
        uint32_t now = NowSeconds();
        // Times are whole seconds: a head stored at 1000 and read at 1003 gives 3000 ms. If the
        // clock was set back, the unsigned difference would wrap to a huge age, so 0 is given
        // instead.
        out->oldestWaitingAgeMs = now > s.headTime ? uint64_t(now - s.headTime) * 1000 : 0;
    }
}

}  // namespace kavro
