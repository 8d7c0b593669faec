// SPDX-License-Identifier: MIT
// Reading the waiting values back, oldest first, and setting aside those of
// another client id. The reader keeps its place (segment, offset, the
// channels seen there) between calls, so a sending window that moves
// forward reads each byte once.
#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>

#include <algorithm>
#include <map>

#include "storage/durable_calls.h"
#include "storage/outbox_state.h"

namespace kavro {
namespace {

// The segment of number `first` in the list, or null.
Segment* Find(std::deque<Segment>& segments, uint64_t first) {
    // Binary search, which relies on the list being sorted by first number. Only an exact match
    // counts: with segments 1, 101 and 201, looking for 150 gives null, not the segment that would
    // hold value 150.
    auto it = std::lower_bound(segments.begin(), segments.end(), first,
                               [](const Segment& seg, uint64_t f) { return seg.first < f; });
    return it != segments.end() && it->first == first ? &*it : nullptr;
}

// A segment's descriptor: the one being written, or its file opened anew.
std::shared_ptr<FileHandle> OpenSegment(Outbox::State& s, uint64_t first, bool isActive,
                                        const std::shared_ptr<FileHandle>& active) {
    // The shared pointer keeps the descriptor alive for the reader even if the writer moves on to
    // another segment. When the last segment has no open descriptor, it is opened by path like the
    // others.
    if (isActive && active) {
        return active;
    }
    std::string path = s.PathOf(first);
    int fd = OpenFile(path.c_str(), O_RDONLY | O_CLOEXEC, 0);
    // A null return leaves the reason in errno. Callers depend on it to tell a removed segment
    // (ENOENT) from a real failure.
    if (fd < 0) {
        return nullptr;
    }
    auto handle = std::make_shared<FileHandle>();
    handle->fd = fd;
    return handle;
}

// The caller holds the mutex, since the current client id is read here. The map yields one line
// per foreign id, however many values it had.
void LogSetAside(Outbox::State& s, const std::map<std::string, uint64_t>& setAside, OutboxLines& lines) {
    for (auto& aside : setAside) {
        lines.Add(KAVRO_LogLevel_Warning,
                  "Outbox in '%s': %" PRIu64 " values of client id '%s' set aside: they are never sent under '%s'",
                  s.folder.c_str(), aside.second, aside.first.c_str(), s.clientId.c_str());
    }
}

}  // namespace

// The mutex must not be held on entry, as it is taken here for short stretches so that appends and
// confirmations can run between records. The reader's place is also used outside it, so two reads
// must not overlap. Records are added to *out, which has to arrive empty for the size checks to
// hold.
KAVRO_Error Outbox::State::ReadLocked(uint64_t after, size_t maxRecords, size_t maxBytes,
                                      std::vector<OutboxRecord>* out, OutboxLines& lines) {
    std::string id;
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Without a client id no value can be told from a foreign one, and reading on would set
        // all of them aside.
        if (!clientIdSet || maxRecords == 0) {
            return KAVRO_Error_Success;
        }
        id = clientId;
    }
    std::map<std::string, uint64_t> setAside;
    size_t bytes = 0;
    KAVRO_Error result = KAVRO_Error_Success;
    bool full = false;
    // `first` limits the rewind check to the first round. Later rounds have usually moved
    // readPassed beyond `after` themselves, and checking again would restart the scan over and
    // over.
    for (bool first = true; !full; first = false) {
        uint64_t size = 0;
        bool isActive = false;
        std::shared_ptr<FileHandle> activeFile;
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (segments.empty()) {
                break;
            }
            Segment* seg = readValid ? Find(segments, readSegment) : nullptr;
            // The kept place is dropped when its segment is gone or when the caller asks for
            // numbers already passed: with readPassed 15, `after` 10 starts over while `after` 15
            // reads on. If the segment vanishes in mid-call, the search resumes behind the last
            // record returned, so none is returned twice.
            if (seg == nullptr || (first && after < readPassed)) {
                // Start at the segment that holds the number after `after`.
                uint64_t from = out->empty() ? after : out->back().sequence;
                // With segments 1, 101 and 201 and `from` 100, the search for 101 stops at 201 and
                // the step back gives 101. A number below the first segment falls to the front
                // one.
                auto it = std::upper_bound(segments.begin(), segments.end(), from + 1,
                                           [](uint64_t s, const Segment& g) { return s < g.first; });
                seg = it == segments.begin() ? &segments.front() : &*std::prev(it);
                readSegment = seg->first;
                readPosition = 0;
                readPassed = 0;
                // The channels belong to one segment and are learned from its start, so they are
                // cleared whenever the position goes back to 0.
                readChannels.clear();
                readFile.reset();
                readValid = true;
            }
            // Size, active flag and descriptor are taken under one lock so that they fit together.
            // Bytes appended after this moment are noticed by the size comparison at the end of
            // the round.
            size = seg->bytes;
            isActive = seg == &segments.back();
            activeFile = active;
        }
        if (!readFile) {
            readFile = OpenSegment(*this, readSegment, isActive, activeFile);
            if (!readFile) {
                int err = errno;
                if (err != ENOENT) {
                    std::lock_guard<std::mutex> lock(mutex);
                    NoteWriteFailure(err, "read a segment", lines);
                    result = KAVRO_Error_OutboxWrite;
                    break;
                }
                // Removed meanwhile (all of it confirmed): on to the next.
            }
        }
        if (readFile) {
            reader.Attach(readFile->fd, size, readPosition);
            bool failed = false;
            for (bool more = true; more && !full;) {
                switch (reader.Next()) {
                    case SegmentReader::Step::Record: {
                        const RecordHead& head = reader.head();
                        if (head.type == RecordType::Channel) {
                            std::pair<std::string, std::string> channel;
                            if (ParseChannel(reader.body(), head.length, &channel.first, &channel.second)) {
                                readChannels[head.channel] = std::move(channel);
                            }
                        } else if (head.type == RecordType::Value && head.sequence > readPassed) {
                            // (A number not above the last one is corrupt,
                            // counted at the open.)
                            auto channel = readChannels.find(head.channel);
                            std::lock_guard<std::mutex> lock(mutex);
                            Segment* seg = SegmentOf(head.sequence);
                            // Only a number that belongs to this segment moves readPassed. A stray
                            // high one would otherwise cause every lower value after it to be
                            // skipped.
                            if (seg != nullptr && seg->first == readSegment) {
                                readPassed = head.sequence;
                            }
                            if (head.sequence > after && channel != readChannels.end() && seg != nullptr &&
                                seg->first == readSegment) {
                                if (!IsDone(head.sequence)) {
                                    if (channel->second.first != id) {
                                        ++counters.setAside;
                                        ++setAside[channel->second.first];
                                        // Settling a foreign value takes it out of the waiting
                                        // ones as a confirmation would, so it no longer keeps its
                                        // segment on disk.
                                        Settle(seg, head.sequence, head.length);
                                    } else {
                                        OutboxRecord record;
                                        record.sequence = head.sequence;
                                        record.qos = head.qos;
                                        record.topic = channel->second.second;
                                        record.payload.assign(reinterpret_cast<const char*>(reader.body()),
                                                              head.length);
                                        out->push_back(std::move(record));
                                        // The first value found is the oldest waiting one only if
                                        // the read began at or below the watermark. With a larger
                                        // `after`, older values may still be waiting in front of
                                        // it.
                                        if (!headKnown && after <= watermark && out->size() == 1) {
                                            headKnown = true;
                                            headSequence = head.sequence;
                                            headTime = head.time;
                                        }
                                        // The list stays in rising order without duplicates: if it
                                        // ends at 15 and a rewind reads from 11 again, only 16 and
                                        // later are added. At kMaxInFlight values are still
                                        // returned, just not listed.
                                        if ((inFlight.empty() || inFlight.back().sequence < head.sequence) &&
                                            inFlight.size() < kMaxInFlight) {
                                            inFlight.push_back({head.sequence, head.time, head.length});
                                        }
                                        bytes += head.length;
                                        // Tested after the record is added, so one larger than
                                        // maxBytes still gets out. With maxBytes 1000 and payloads
                                        // of 600 bytes, two are returned, 1200 bytes in all.
                                        full = out->size() >= maxRecords || bytes >= maxBytes;
                                    }
                                }
                            }
                        }
                        // The place moves only once the record is dealt with. A failed read leaves
                        // it alone, so the next call tries again from the same spot.
                        readPosition = reader.position();
                        break;
                    }
                    case SegmentReader::Step::Corrupt:
                        // Counted and logged when the outbox was opened.
                        readPosition = reader.position();
                        break;
                    case SegmentReader::Step::End: more = false; break;
                    case SegmentReader::Step::Failed: {
                        std::lock_guard<std::mutex> lock(mutex);
                        NoteWriteFailure(errno, "read a segment", lines);
                        // A break here leaves only the switch, so the flag carries the failure out
                        // of the record loop.
                        failed = true;
                        more = false;
                        break;
                    }
                }
            }
            if (failed) {
                result = KAVRO_Error_OutboxWrite;
                // Leaves the loop instead of returning, so that values already set aside in this
                // call are still logged and acknowledged below.
                break;
            }
            if (full) {
                break;
            }
        }
        // This segment is read through: read on if it grew meanwhile, wait
        // for more if it is the one written, else on to the next one.
        std::lock_guard<std::mutex> lock(mutex);
        Segment* seg = Find(segments, readSegment);
        if (seg != nullptr && readFile && seg->bytes > size) {
            continue;
        }
        // The place stays at the end of the newest segment, and the next call picks up there
        // whatever has been appended.
        if (seg != nullptr && seg == &segments.back()) {
            break;
        }
        // Searching by number works even if the segment just read has left the list: after 101 the
        // next one is 201 either way. readPassed is kept, because numbers go on rising from one
        // segment to the next.
        auto next = std::upper_bound(segments.begin(), segments.end(), readSegment,
                                     [](uint64_t f, const Segment& g) { return f < g.first; });
        if (next == segments.end()) {
            break;
        }
        readSegment = next->first;
        readPosition = 0;
        readChannels.clear();
        readFile.reset();
    }
    // Done once, after the scan, so a run of foreign values costs one line per id and one
    // acknowledgement, and no segment is removed by this call while it is still reading.
    if (!setAside.empty()) {
        std::lock_guard<std::mutex> lock(mutex);
        LogSetAside(*this, setAside, lines);
        RemoveSettled(lines);
        (void)WriteAck(lines);
    }
    return result;
}

// Scans one segment from its start with a reader of its own, leaving the place kept by ReadLocked
// untouched. False means the segment could not be read; one that is already gone counts as
// success, having nothing left to set aside. Logging, removing segments and writing the
// acknowledgement are left to the caller, which must not hold the mutex.
bool Outbox::State::SetAsideIn(uint64_t first, std::vector<std::pair<std::string, uint64_t>>* setAside,
                               OutboxLines& lines) {
    uint64_t size = 0;
    bool isActive = false;
    std::shared_ptr<FileHandle> activeFile;
    std::string id;
    {
        std::lock_guard<std::mutex> lock(mutex);
        Segment* seg = Find(segments, first);
        if (seg == nullptr) {
            return true;
        }
        size = seg->bytes;
        isActive = seg == &segments.back();
        activeFile = active;
        id = clientId;
    }
    std::shared_ptr<FileHandle> file = OpenSegment(*this, first, isActive, activeFile);
    if (!file) {
        if (errno == ENOENT) {
            return true;
        }
        std::lock_guard<std::mutex> lock(mutex);
        NoteWriteFailure(errno, "read a segment", lines);
        return false;
    }
    SegmentReader scan;
    scan.Attach(file->fd, size);
    std::map<uint16_t, std::string> ids;
    std::map<std::string, uint64_t> counts;
    for (;;) {
        SegmentReader::Step step = scan.Next();
        if (step == SegmentReader::Step::End) {
            break;
        }
        if (step == SegmentReader::Step::Failed) {
            std::lock_guard<std::mutex> lock(mutex);
            NoteWriteFailure(errno, "read a segment", lines);
            return false;
        }
        // Corrupt records are stepped over and the scan goes on behind them.
        if (step != SegmentReader::Step::Record) {
            continue;
        }
        const RecordHead& head = scan.head();
        if (head.type == RecordType::Channel) {
            std::string channelId, topic;
            if (ParseChannel(scan.body(), head.length, &channelId, &topic)) {
                ids[head.channel] = channelId;
            }
        } else if (head.type == RecordType::Value) {
            auto channel = ids.find(head.channel);
            // A value whose channel was not read has no known owner, so it is left as it is.
            if (channel == ids.end() || channel->second == id) {
                continue;
            }
            std::lock_guard<std::mutex> lock(mutex);
            Segment* seg = SegmentOf(head.sequence);
            // Checked under the mutex for each value, because it may have been confirmed, or its
            // segment removed, since the scan began. The check also keeps a value that is already
            // done from being counted again.
            if (seg != nullptr && seg->first == first && !IsDone(head.sequence)) {
                ++counters.setAside;
                ++counts[channel->second];
                Settle(seg, head.sequence, head.length);
            }
        }
    }
    // Appended per segment, so an id found in several segments appears several times in the
    // caller's list.
    for (auto& count : counts) {
        setAside->emplace_back(count.first, count.second);
    }
    return true;
}

}  // namespace kavro
