// SPDX-License-Identifier: MIT
#include "storage/segment_format.h"

#include <errno.h>
#include <inttypes.h>
#include <stdio.h>
#include <string.h>

#include "storage/crc32c.h"
#include "storage/durable_calls.h"

namespace kavro {
namespace {

// Encodes outbox records to bytes, names segment files, and reads segments back. A writer builds a
// body with one of the body functions and frames it with EncodeRecord; a reader calls Attach
// first, then Next until it returns End or Failed. Next asks Valid whether a record starts at a
// position, and Valid gets its bytes from Have, which keeps one window of the file in a shared
// buffer. The body pointer leads into that buffer, so it must be used before the next call to
// Next.
constexpr char kStartMagic[8] = {'K', 'A', 'V', 'R', 'O', 'B', 'O', 'X'};
constexpr uint32_t kVersion = 1;
constexpr size_t kBufferSize = 64 * 1024;

void Put16(unsigned char* p, uint16_t v) {
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
}
void Put32(unsigned char* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        p[i] = static_cast<unsigned char>(v >> (8 * i));
    }
}
void Put64(unsigned char* p, uint64_t v) {
    for (int i = 0; i < 8; ++i) {
        p[i] = static_cast<unsigned char>(v >> (8 * i));
    }
}
uint16_t Get16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
// Each byte is widened to uint32_t before its shift: as a plain int, a top byte of 0x80 or more
// shifted by 24 would not fit.
uint32_t Get32(const unsigned char* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
uint64_t Get64(const unsigned char* p) { return uint64_t(Get32(p)) | uint64_t(Get32(p + 4)) << 32; }

// The structure each type's body must have.
bool BodyFits(const RecordHead& head, const unsigned char* body) {
    // Applies to every type, so an acknowledgement's watermark is bounded as well as a value's
    // number.
    if (head.sequence > kMaxSequence) {
        return false;
    }
    switch (head.type) {
        case RecordType::Start:
            // The length is tested first, so the comparisons after it read only bytes the body
            // has.
            return head.qos == 0 && head.length == sizeof kStartMagic + 4 &&
                   memcmp(body, kStartMagic, sizeof kStartMagic) == 0 && Get32(body + 8) == kVersion;
        case RecordType::Channel: return head.qos == 0 && head.length >= 2 && Get16(body) <= head.length - 2u;
        case RecordType::Value: return head.qos <= 2;
        case RecordType::Ack:
            return head.qos == 0 && head.length >= 4 && (head.length - 4u) % 16 == 0 &&
                   Get32(body) == (head.length - 4u) / 16;
    }
    return false;
}

}  // namespace

// The length written is the `length` argument; head.length is not looked at.
void EncodeRecord(const RecordHead& head, const void* body, size_t length, std::string* out) {
    unsigned char h[kRecordHead];
    h[0] = kRecordMark;
    // A value (type 3) with QoS 1 gives 0x31.
    h[1] = static_cast<unsigned char>(static_cast<uint8_t>(head.type) << 4 | (head.qos & 3));
    Put16(h + 2, head.channel);
    Put32(h + 4, static_cast<uint32_t>(length));
    Put64(h + 8, head.sequence);
    Put32(h + 16, head.time);
    // The checksum runs on from the first 20 head bytes into the body, so damage to either shows.
    // Valid must chain it the same way.
    uint32_t crc = Crc32c(Crc32c(0, h, 20), body, length);
    Put32(h + 20, crc);
    out->append(reinterpret_cast<const char*>(h), sizeof h);
    out->append(static_cast<const char*>(body), length);
}

std::string StartBody() {
    std::string body(kStartMagic, sizeof kStartMagic);
    unsigned char v[4];
    Put32(v, kVersion);
    body.append(reinterpret_cast<const char*>(v), 4);
    return body;
}

std::string ChannelBody(const std::string& clientId, const std::string& topic) {
    unsigned char n[2];
    Put16(n, static_cast<uint16_t>(clientId.size()));
    std::string body(reinterpret_cast<const char*>(n), 2);
    body += clientId;
    body += topic;
    return body;
}

std::string AckBody(const SequenceRanges& beyond) {
    // Two ranges take 4 + 32 = 36 bytes; the second has its first number at 20 and its last at 28.
    std::string body(4 + 16 * beyond.size(), '\0');
    unsigned char* p = reinterpret_cast<unsigned char*>(&body[0]);
    Put32(p, static_cast<uint32_t>(beyond.size()));
    for (size_t i = 0; i < beyond.size(); ++i) {
        Put64(p + 4 + 16 * i, beyond[i].first);
        Put64(p + 12 + 16 * i, beyond[i].second);
    }
    return body;
}

bool ParseChannel(const unsigned char* body, size_t length, std::string* clientId, std::string* topic) {
    if (length < 2 || Get16(body) > length - 2) {
        return false;
    }
    size_t idLength = Get16(body);
    clientId->assign(reinterpret_cast<const char*>(body + 2), idLength);
    // The topic has no length of its own: it is what remains. A body of 10 bytes with an id of 3
    // leaves a topic of 5.
    topic->assign(reinterpret_cast<const char*>(body + 2 + idLength), length - 2 - idLength);
    return true;
}

// On false, `beyond` may already be resized and partly filled, so callers use it only on true.
bool ParseAck(const unsigned char* body, size_t length, SequenceRanges* beyond) {
    if (length < 4 || (length - 4) % 16 != 0 || Get32(body) != (length - 4) / 16) {
        return false;
    }
    beyond->resize((length - 4) / 16);
    for (size_t i = 0; i < beyond->size(); ++i) {
        (*beyond)[i] = {Get64(body + 4 + 16 * i), Get64(body + 12 + 16 * i)};
        if ((*beyond)[i].second > kMaxSequence) {
            return false;
        }
    }
    return true;
}

std::string SegmentName(uint64_t first) {
    char name[32];
    snprintf(name, sizeof name, "seg-%016" PRIx64 ".log", first);
    return name;
}

bool ParseSegmentName(const char* name, uint64_t* first) {
    // 4 characters of prefix, 16 digits and 4 of suffix make 24. The length test comes first, so
    // `name + 20` stays inside the string.
    if (strlen(name) != 24 || strncmp(name, "seg-", 4) != 0 || strcmp(name + 20, ".log") != 0) {
        return false;
    }
    uint64_t value = 0;
    for (int i = 4; i < 20; ++i) {
        char c = name[i];
        // Upper-case digits are refused because SegmentName writes lower case; each number thus
        // has just one accepted name.
        int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        if (digit < 0) {
            return false;
        }
        value = value << 4 | static_cast<uint64_t>(digit);
    }
    *first = value;
    return true;
}

void SegmentReader::Attach(int fd, uint64_t size, uint64_t offset) {
    fd_ = fd;
    size_ = size;
    pos_ = offset;
    bufferAt_ = 0;
    // A length of 0 empties the window, so bytes of an earlier descriptor are never served for
    // this one; the buffer's memory is kept.
    bufferLength_ = 0;
    failed_ = false;
}

// Callers keep `at` within size_, or the subtraction below would wrap. A false return with failed_
// unset means the file ended early.
bool SegmentReader::Have(uint64_t at, size_t n, const unsigned char** bytes) {
    if (at >= bufferAt_ && at + n <= bufferAt_ + bufferLength_) {
        *bytes = buffer_.data() + (at - bufferAt_);
        return true;
    }
    // Reads ahead a full buffer even for one byte, so small records and the byte-by-byte search in
    // Next seldom cause a read.
    size_t want = n > kBufferSize ? n : kBufferSize;
    if (want > size_ - at) {
        want = static_cast<size_t>(size_ - at);
    }
    if (buffer_.size() < want || (buffer_.size() > kBufferSize && want <= kBufferSize)) {
        // A record larger than the buffer gets its own room, given back at
        // the next ordinary read.
        buffer_.assign(want > kBufferSize ? want : kBufferSize, 0);
        buffer_.shrink_to_fit();
    }
    size_t got = 0;
    while (got < want) {
        ssize_t r = ReadAt(fd_, buffer_.data() + got, want - got, static_cast<off_t>(at + got));
        if (r < 0) {
            if (errno == EINTR) {
                continue;
            }
            // The failed read may have overwritten part of the buffer, so the old window must not
            // be used again.
            bufferLength_ = 0;
            failed_ = true;
            return false;
        }
        if (r == 0) {
            break;  // shorter than it was said to be: what is there is all there is
        }
        got += static_cast<size_t>(r);
    }
    bufferAt_ = at;
    bufferLength_ = got;
    if (got < n) {
        // Adopting the real end lets Next finish there instead of asking for the absent bytes
        // again.
        size_ = at + got;
        return false;
    }
    *bytes = buffer_.data();
    return true;
}

// Returns 1 for a valid record, 0 for none and -1 for a failed read; head_ and body_ change only
// on 1.
int SegmentReader::Valid(uint64_t at) {
    if (size_ - at < kRecordHead) {
        return 0;
    }
    const unsigned char* h = nullptr;
    if (!Have(at, kRecordHead, &h)) {
        return failed_ ? -1 : 0;
    }
    if (h[0] != kRecordMark) {
        return 0;
    }
    RecordHead head;
    uint8_t type = h[1] >> 4;
    if (type < 1 || type > 4) {
        return 0;
    }
    head.type = static_cast<RecordType>(type);
    // Takes all four low bits, though the encoder writes two, so that BodyFits can reject a value
    // above 2.
    head.qos = h[1] & 0x0F;
    head.channel = Get16(h + 2);
    head.length = Get32(h + 4);
    head.sequence = Get64(h + 8);
    head.time = Get32(h + 16);
    uint32_t crc = Get32(h + 20);
    // Checked before the body is fetched, so a damaged length cannot make the buffer grow past the
    // limit. Subtracting is sound because at least a head's worth of bytes is known to remain.
    if (head.length > kMaxBody || head.length > size_ - at - kRecordHead) {
        return 0;
    }
    const unsigned char* whole = nullptr;
    // This may refill the buffer and leave `h` stale, so the checks below use `whole`.
    if (!Have(at, kRecordHead + head.length, &whole)) {
        return failed_ ? -1 : 0;
    }
    if (Crc32c(Crc32c(0, whole, 20), whole + kRecordHead, head.length) != crc) {
        return 0;
    }
    if (!BodyFits(head, whole + kRecordHead)) {
        return 0;
    }
    head_ = head;
    body_ = whole + kRecordHead;
    return 1;
}

SegmentReader::Step SegmentReader::Next() {
    if (pos_ >= size_) {
        return Step::End;
    }
    int valid = Valid(pos_);
    if (valid < 0) {
        return Step::Failed;
    }
    if (valid > 0) {
        recordAt_ = pos_;
        pos_ += kRecordHead + head_.length;
        return Step::Record;
    }
    // Resynchronise on the next mark that starts a valid record.
    corruptFrom_ = pos_;
    // Steps one byte at a time because a damaged length cannot be trusted to find the next record.
    // Fewer than 24 remaining bytes cannot hold a head.
    for (uint64_t at = pos_ + 1; at + kRecordHead <= size_; ++at) {
        const unsigned char* b = nullptr;
        if (!Have(at, 1, &b)) {
            if (failed_) {
                return Step::Failed;
            }
            break;
        }
        if (*b != kRecordMark) {
            continue;
        }
        // The mark can also occur inside a payload, so the whole record is checked before it is
        // accepted.
        valid = Valid(at);
        if (valid < 0) {
            return Step::Failed;
        }
        if (valid > 0) {
            corruptTo_ = at;
            // The record found is left for the next call. With damage at 100 and a valid record at
            // 180, this call reports 100 to 180 and the next returns the record at 180.
            pos_ = at;
            return Step::Corrupt;
        }
    }
    corruptTo_ = size_;
    pos_ = size_;
    return Step::Corrupt;
}

}  // namespace kavro
