// SPDX-License-Identifier: MIT
// Opening an outbox: the folder, its lock, and recovery. Recovery reads
// every segment twice with a bounded buffer: first to check it (a torn tail
// of the newest is cut, a corrupt stretch elsewhere is counted and skipped)
// and to find the last acknowledgement, then to count what still waits. It
// always ends in a usable outbox: a segment it cannot read is skipped with
// an error line, never a refusal to start.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <new>

#include "storage/durable_calls.h"
#include "storage/outbox_state.h"

namespace kavro {
namespace {

constexpr uint64_t kMinLimit = 1ull << 20;
constexpr uint64_t kMaxLimit = 16ull << 30;
constexpr uint32_t kMaxSyncMs = 60000;

struct Found {
    uint64_t first;
    uint64_t size;
};

KAVRO_Error Refuse(const OutboxOptions& options, KAVRO_Error code, const char* what, int err) {
    if (options.log != nullptr) {
        char reason[128];
        char line[1024];
        snprintf(line, sizeof line, "OutboxFolder '%s': %s: %s", options.folder, what,
                 ErrnoText(err, reason, sizeof reason));
        options.log(options.logContext, KAVRO_LogLevel_Error, line);
    }
    return code;
}

// The segment files of the folder, oldest first; other names are left alone.
bool ListSegments(const std::string& folder, std::vector<Found>* found) {
    DIR* dir = opendir(folder.c_str());
    if (dir == nullptr) {
        return false;
    }
    while (struct dirent* entry = readdir(dir)) {
        uint64_t first = 0;
        if (ParseSegmentName(entry->d_name, &first)) {
            found->push_back({first, 0});
        }
    }
    closedir(dir);
    std::sort(found->begin(), found->end(), [](const Found& a, const Found& b) { return a.first < b.first; });
    return true;
}

// The first pass over one segment: checks every record, cuts a torn tail
// when `newest`, keeps the last acknowledgement.
void CheckSegment(Outbox::State& s, Found& seg, bool newest, bool* haveAck, uint64_t* ackWatermark,
                  SequenceRanges* ackRanges, uint64_t* highest, OutboxLines& lines) {
    std::string path = s.PathOf(seg.first);
    int fd = OpenFile(path.c_str(), O_RDWR | O_CLOEXEC, 0);
    if (fd < 0 && (errno == EROFS || errno == EACCES)) {
        fd = OpenFile(path.c_str(), O_RDONLY | O_CLOEXEC, 0);
    }
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) {
        char reason[128];
        lines.Add(KAVRO_LogLevel_Error, "Outbox in '%s': cannot read %s, skipped: %s", s.folder.c_str(), path.c_str(),
                  ErrnoText(errno, reason, sizeof reason));
        if (fd >= 0) {
            (void)CloseFile(fd);
        }
        seg.size = 0;
        return;
    }
    seg.size = static_cast<uint64_t>(st.st_size);
    SegmentReader reader;
    reader.Attach(fd, seg.size);
    for (;;) {
        SegmentReader::Step step = reader.Next();
        if (step == SegmentReader::Step::End) {
            break;
        }
        if (step == SegmentReader::Step::Failed) {
            char reason[128];
            lines.Add(KAVRO_LogLevel_Error, "Outbox in '%s': cannot read %s past offset %" PRIu64 ": %s",
                      s.folder.c_str(), path.c_str(), reader.position(), ErrnoText(errno, reason, sizeof reason));
            seg.size = reader.position();
            break;
        }
        if (step == SegmentReader::Step::Corrupt) {
            if (newest && reader.corruptTo() >= seg.size) {
                // A write the power cut tore: nothing valid follows it.
                lines.Add(KAVRO_LogLevel_Warning,
                          "Outbox in '%s': cut a torn tail of %" PRIu64 " bytes at offset %" PRIu64 " of %s",
                          s.folder.c_str(), seg.size - reader.corruptFrom(), reader.corruptFrom(), path.c_str());
                if (TruncateFile(fd, static_cast<off_t>(reader.corruptFrom())) == 0) {
                    seg.size = reader.corruptFrom();
                }
            } else {
                ++s.counters.corruptSkipped;
                lines.Add(KAVRO_LogLevel_Warning,
                          "Outbox in '%s': skipped a corrupt record, bytes %" PRIu64 " to %" PRIu64 " of %s",
                          s.folder.c_str(), reader.corruptFrom(), reader.corruptTo(), path.c_str());
            }
            continue;
        }
        const RecordHead& head = reader.head();
        if (head.type == RecordType::Ack) {
            SequenceRanges ranges;
            if (ParseAck(reader.body(), head.length, &ranges)) {
                *haveAck = true;
                *ackWatermark = head.sequence;
                *ackRanges = std::move(ranges);
                *highest = std::max(*highest, head.sequence);
                for (auto& r : *ackRanges) {
                    *highest = std::max(*highest, r.second);
                }
            }
        } else if (head.type == RecordType::Value) {
            *highest = std::max(*highest, head.sequence);
        }
    }
    (void)CloseFile(fd);
}

// The second pass: what waits in one segment, now that the settled numbers
// are known.
void CountSegment(Outbox::State& s, const Found& found, uint64_t end, Segment* seg, uint64_t* oldest,
                  uint32_t* oldestTime, OutboxLines& lines) {
    std::string path = s.PathOf(found.first);
    int fd = OpenFile(path.c_str(), O_RDONLY | O_CLOEXEC, 0);
    if (fd < 0) {
        return;
    }
    SegmentReader reader;
    reader.Attach(fd, found.size);
    std::map<uint16_t, std::string> ids;
    uint64_t orphans = 0;
    for (;;) {
        SegmentReader::Step step = reader.Next();
        if (step == SegmentReader::Step::End || step == SegmentReader::Step::Failed) {
            break;
        }
        if (step != SegmentReader::Step::Record) {
            continue;
        }
        const RecordHead& head = reader.head();
        if (head.type == RecordType::Channel) {
            std::string id, topic;
            if (ParseChannel(reader.body(), head.length, &id, &topic)) {
                ids[head.channel] = std::move(id);
            }
            continue;
        }
        if (head.type != RecordType::Value) {
            continue;
        }
        if (head.sequence < found.first || head.sequence >= end || head.sequence <= seg->lastSeq) {
            // Numbers rise within a segment and stay below the next one's
            // first; a value that breaks that was not written by us.
            ++orphans;
            continue;
        }
        seg->lastSeq = head.sequence;
        if (s.IsDone(head.sequence)) {
            continue;
        }
        auto channel = ids.find(head.channel);
        if (channel == ids.end()) {
            // Its channel record was lost to corruption: it cannot be sent.
            ++orphans;
            continue;
        }
        ++seg->waiting;
        seg->waitingBytes += head.length;
        if (std::find(seg->ids.begin(), seg->ids.end(), channel->second) == seg->ids.end()) {
            seg->ids.push_back(channel->second);
        }
        if (head.sequence < *oldest) {
            *oldest = head.sequence;
            *oldestTime = head.time;
        }
    }
    (void)CloseFile(fd);
    if (orphans > 0) {
        s.counters.corruptSkipped += orphans;
        lines.Add(KAVRO_LogLevel_Warning,
                  "Outbox in '%s': skipped %" PRIu64 " values of %s whose channel or number is corrupt",
                  s.folder.c_str(), orphans, path.c_str());
    }
}

}  // namespace

KAVRO_Error Outbox::Open(const OutboxOptions& options, std::unique_ptr<Outbox>* out) {
    if (out == nullptr || options.folder == nullptr || options.folder[0] == '\0' || options.syncMs > kMaxSyncMs ||
        options.limit < kMinLimit || options.limit > kMaxLimit) {
        return KAVRO_Error_InvalidArguments;
    }
    out->reset();
    std::unique_ptr<State> state;
    OutboxLines lines;
    try {
        state.reset(new State);
        State& s = *state;
        s.folder = options.folder;
        while (s.folder.size() > 1 && s.folder.back() == '/') {
            s.folder.pop_back();
        }
        s.syncMs = options.syncMs;
        s.limit = options.limit;
        s.segmentSize = std::min<uint64_t>(std::max<uint64_t>(options.limit / 16, 64 << 10), 4 << 20);
        s.log = options.log;
        s.logContext = options.logContext;

        if (MakeFolder(s.folder.c_str(), 0700) != 0 && errno != EEXIST) {
            return Refuse(options, KAVRO_Error_OutboxWrite, "cannot create the folder", errno);
        }
        struct stat st;
        if (stat(s.folder.c_str(), &st) != 0) {
            return Refuse(options, KAVRO_Error_OutboxWrite, "cannot use the folder", errno);
        }
        if (!S_ISDIR(st.st_mode)) {
            return Refuse(options, KAVRO_Error_OutboxWrite, "cannot use the folder", ENOTDIR);
        }
        std::string lockPath = s.folder + "/outbox.lock";
        s.lockFd = OpenFile(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (s.lockFd < 0) {
            return Refuse(options, KAVRO_Error_OutboxWrite, "cannot open the lock file outbox.lock", errno);
        }
        // flock, not fcntl: its lock belongs to the open file, so a second
        // outbox of the same process is refused as well as one of another.
        if (flock(s.lockFd, LOCK_EX | LOCK_NB) != 0) {
            int err = errno;
            return Refuse(options, err == EWOULDBLOCK ? KAVRO_Error_Busy : KAVRO_Error_OutboxWrite,
                          "in use by another client (outbox.lock is held)", err);
        }

        std::vector<Found> found;
        if (!ListSegments(s.folder, &found)) {
            return Refuse(options, KAVRO_Error_OutboxWrite, "cannot list the folder", errno);
        }
        bool haveAck = false;
        uint64_t ackWatermark = 0;
        SequenceRanges ackRanges;
        uint64_t highest = 0;
        for (size_t i = 0; i < found.size(); ++i) {
            CheckSegment(s, found[i], i + 1 == found.size(), &haveAck, &ackWatermark, &ackRanges, &highest, lines);
            highest = std::max(highest, found[i].first);
        }
        if (haveAck) {
            s.watermark = ackWatermark;
            for (auto& r : ackRanges) {
                if (r.first <= r.second) {
                    s.AddDone(r.first, r.second);
                }
            }
        }
        uint64_t oldest = UINT64_MAX;
        uint32_t oldestTime = 0;
        for (size_t i = 0; i < found.size(); ++i) {
            const Found& f = found[i];
            Segment seg;
            seg.first = f.first;
            seg.bytes = f.size;
            uint64_t end = i + 1 < found.size() ? found[i + 1].first : kMaxSequence + 1;
            CountSegment(s, f, end, &seg, &oldest, &oldestTime, lines);
            s.counters.recordsWaiting += seg.waiting;
            s.counters.payloadBytesWaiting += seg.waitingBytes;
            s.counters.bytesOnDisk += seg.bytes;
            s.segments.push_back(std::move(seg));
        }
        // Every number before the oldest waiting one is settled, the gaps
        // that corruption left among them too.
        if (oldest != UINT64_MAX) {
            s.AddDone(1, oldest - 1);
            s.headKnown = true;
            s.headSequence = oldest;
            s.headTime = oldestTime;
        } else {
            s.AddDone(1, highest);
        }
        s.counters.recoveredAtOpen = s.counters.recordsWaiting;
        s.nextSequence = highest + 1;

        // New values go to a new segment, which starts with the state of
        // the older ones; then whatever is settled can go.
        if (!s.Roll(lines)) {
            lines.Emit(options.log, options.logContext);
            return Refuse(options, KAVRO_Error_OutboxWrite, "cannot write to the folder", s.lastWriteErrno);
        }
        s.lastWriteErrno = 0;
        s.RemoveSettled(lines);
        if (s.counters.recordsWaiting > 0) {
            lines.Add(KAVRO_LogLevel_Info, "Outbox in '%s': %" PRIu64 " values wait from an earlier run",
                      s.folder.c_str(), s.counters.recordsWaiting);
        }
        if (!JoinSyncer(state.get())) {
            lines.Emit(options.log, options.logContext);
            return Refuse(options, KAVRO_Error_NoThreadSupport, "cannot start the syncer thread", EAGAIN);
        }
        state->joinedSyncer = true;
    } catch (const std::bad_alloc&) {
        lines.Emit(options.log, options.logContext);
        return KAVRO_Error_NoMemory;
    }
    lines.Emit(options.log, options.logContext);
    state->RemovePendingFiles(lines);
    lines.Emit(options.log, options.logContext);
    State* kept = state.get();
    out->reset(new (std::nothrow) Outbox(std::move(state)));
    if (!*out) {
        LeaveSyncer(kept);
        return KAVRO_Error_NoMemory;
    }
    return KAVRO_Error_Success;
}

}  // namespace kavro
