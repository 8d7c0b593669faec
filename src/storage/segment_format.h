// SPDX-License-Identifier: MIT
// The records of an outbox segment and the reader that finds them again.
//
// Every record has a 24-byte head, then `length` bytes of body (little
// endian throughout):
//
//   0  u8  0xA7, the mark a reader resynchronises on
//   1  u8  kind: type << 4 | QoS (QoS only in a value)
//   2  u16 channel: a value's (client id, topic) pair, defined earlier in
//          the same segment; the number a channel record defines
//   4  u32 length of the body
//   8  u64 sequence: a value's number; a start record's first number; an
//          acknowledgement's watermark (every number up to it is confirmed)
//  16  u32 time written, seconds since the epoch
//  20  u32 CRC-32C of bytes 0-19 and of the body
//
// Bodies: start "KAVROBOX" + u32 version; channel u16 id length, the id,
// the topic; value the payload; acknowledgement u32 count + that many
// ranges (u64 first, u64 last) of numbers confirmed beyond the watermark.
// 24 bytes a value: a push of 100-200 bytes costs 1.12-1.24 bytes on disk
// per byte.
#ifndef KAVRO_STORAGE_SEGMENT_FORMAT_H
#define KAVRO_STORAGE_SEGMENT_FORMAT_H

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <utility>
#include <vector>

namespace kavro {

enum class RecordType : uint8_t { Start = 1, Channel = 2, Value = 3, Ack = 4 };

constexpr size_t kRecordHead = 24;
constexpr uint8_t kRecordMark = 0xA7;
// No body is larger: a length beyond it is corrupt, not a record to read.
constexpr uint32_t kMaxBody = 64u << 20;
// No sequence number is larger (a million values a second for 146,000
// years): one beyond it is corrupt, so the next number never wraps.
constexpr uint64_t kMaxSequence = 1ull << 62;

struct RecordHead {
    RecordType type = RecordType::Value;
    int qos = 0;
    uint16_t channel = 0;
    uint32_t length = 0;
    uint64_t sequence = 0;
    uint32_t time = 0;
};

// Appends one record (head and body) to `out`.
void EncodeRecord(const RecordHead& head, const void* body, size_t length, std::string* out);
// The bodies of the record types that have a structure.
std::string StartBody();
std::string ChannelBody(const std::string& clientId, const std::string& topic);
using SequenceRanges = std::vector<std::pair<uint64_t, uint64_t>>;
std::string AckBody(const SequenceRanges& beyond);

// A parsed channel or acknowledgement; false when the body does not hold one.
bool ParseChannel(const unsigned char* body, size_t length, std::string* clientId, std::string* topic);
bool ParseAck(const unsigned char* body, size_t length, SequenceRanges* beyond);

// The segment file name of a first sequence number, and back (false for a
// name that is not exactly one of ours).
std::string SegmentName(uint64_t first);
bool ParseSegmentName(const char* name, uint64_t* first);

// Reads the records of one segment in order through the file table, with a
// bounded buffer (it grows only for a record larger than it). Bytes that
// hold no valid record come back as one corrupt stretch each, and reading
// goes on at the next valid record: nothing corrupt is ever returned.
class SegmentReader {
public:
    enum class Step { Record, Corrupt, End, Failed };

    SegmentReader() = default;
    // Reads `size` bytes of `fd` from `offset` (the descriptor stays the
    // caller's).
    void Attach(int fd, uint64_t size, uint64_t offset = 0);

    // Record: head() and body() hold it, at offset(). Corrupt: the stretch
    // corruptFrom()..corruptTo() (to the end of the bytes when nothing
    // valid follows). End: no more bytes. Failed: a read failed (errno).
    Step Next();

    const RecordHead& head() const { return head_; }
    const unsigned char* body() const { return body_; }
    uint64_t offset() const { return recordAt_; }
    // Where the next record begins.
    uint64_t position() const { return pos_; }
    uint64_t corruptFrom() const { return corruptFrom_; }
    uint64_t corruptTo() const { return corruptTo_; }

private:
    // Makes bytes [at, at + n) of the file available; false on a failed read.
    bool Have(uint64_t at, size_t n, const unsigned char** bytes);
    // Whether a valid record starts at `at`; fills head_ and body_.
    int Valid(uint64_t at);

    int fd_ = -1;
    uint64_t size_ = 0;
    uint64_t pos_ = 0;
    uint64_t recordAt_ = 0;
    uint64_t corruptFrom_ = 0;
    uint64_t corruptTo_ = 0;
    std::vector<unsigned char> buffer_;
    uint64_t bufferAt_ = 0;
    size_t bufferLength_ = 0;
    bool failed_ = false;
    RecordHead head_;
    const unsigned char* body_ = nullptr;
};

}  // namespace kavro

#endif
