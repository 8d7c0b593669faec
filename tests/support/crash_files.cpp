// SPDX-License-Identifier: MIT
#include "crash_files.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <random>
#include <string>
#include <vector>

namespace crash_test {

// Replaces the file calls in kavro::TheDurableCalls() with recording ones and, after a simulated
// crash, rewrites the files to what a power cut could have left. The constructor installs the
// functions, which find their state through g_impl under one mutex. Writes and truncations reach
// the real file and also queue in its pending list; a sync folds that list into the synced
// content. Once the set number of writes is reached, further calls other than close fail with EIO
// until Settle() builds each file from its synced content and a chosen part of pending.
const char* ModeName(CrashMode mode) {
    switch (mode) {
        case CrashMode::DropUnsynced: return "drop the unsynced writes";
        case CrashMode::KeepAll: return "keep every write";
        case CrashMode::KeepPrefix: return "keep a prefix of the writes";
        case CrashMode::TearLast: return "tear the last write at 512 bytes";
        case CrashMode::GarbleLast: return "garble the last write";
    }
    return "?";
}

namespace {

struct Op {
    bool truncate;
    off_t offset;  // a truncation's length
    std::string data;
};

// Content and folder entry become durable separately: syncing the file empties pending but leaves
// entryDurable alone, so a new file still vanishes under DropUnsynced until its folder is synced
// too.
struct File {
    std::string synced;        // what the last sync made durable
    std::vector<Op> pending;   // written since
    bool entryDurable = true;  // its folder was synced since it was created
};

// Replays one operation as the real file would take it, filling gaps with zero bytes: writing 2
// bytes at offset 5 into 3 bytes of content gives 7, with bytes 3 and 4 zero.
void Apply(std::string* content, const Op& op) {
    if (op.truncate) {
        content->resize(static_cast<size_t>(op.offset));
        return;
    }
    size_t end = static_cast<size_t>(op.offset) + op.data.size();
    if (content->size() < end) {
        content->resize(end);
    }
    content->replace(static_cast<size_t>(op.offset), op.data.size(), op.data);
}

// Uses stdio, not the replaced calls, because Open calls this with the mutex already held. A file
// that cannot be opened reads as empty.
std::string ReadWhole(const std::string& path) {
    std::string content;
    FILE* f = fopen(path.c_str(), "rb");
    if (f == nullptr) {
        return content;
    }
    char buffer[65536];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, f)) > 0) {
        content.append(buffer, n);
    }
    fclose(f);
    return content;
}

// Works on the text alone: /a/b/c gives /a/b. Sync compares the result with an open folder's path,
// so both must be spelled alike.
std::string Folder(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : path.substr(0, slash);
}

std::string PathOfFd(int fd) {
    char path[PATH_MAX];
    // readlink writes no terminator, so the string is built from the returned length.
    ssize_t n = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), path, sizeof path - 1);
    return n > 0 ? std::string(path, static_cast<size_t>(n)) : std::string();
}

}  // namespace

// The helpers in here expect the caller to hold the mutex.
struct CrashFiles::Impl {
    std::mutex mutex;
    kavro::DurableCalls saved;
    // Maps open descriptors, folders included, to real paths; two descriptors on one path
    // therefore share one File.
    std::map<int, std::string> fds;
    std::map<std::string, File> files;    // by path
    std::map<std::string, File> removed;  // removed since their folder's sync
    uint64_t writes = 0;
    uint64_t rewrites = 0;
    uint64_t syncs = 0;
    uint64_t crashAfter = 0;
    bool crashed = false;
    bool settled = false;
    std::map<Call, int> failing;

    // Whether the call goes ahead; sets errno when it does not.
    bool Allowed(Call call) {
        // The crash is checked first, so it gives EIO even where Fail() chose another errno.
        if (crashed) {
            errno = EIO;
            return false;
        }
        auto it = failing.find(call);
        if (it != failing.end() && it->second != 0) {
            errno = it->second;
            return false;
        }
        return true;
    }
    File* Tracked(int fd) {
        auto it = fds.find(fd);
        if (it == fds.end()) {
            return nullptr;
        }
        auto f = files.find(it->second);
        return f == files.end() ? nullptr : &f->second;
    }
    // Runs after a write or truncation has succeeded, so the n-th one is still recorded and
    // returns normally; the call after it is refused. If the limit is set below the count already
    // reached, the next write crashes.
    void CountWrite() {
        ++writes;
        if (crashAfter != 0 && writes >= crashAfter) {
            crashed = true;
        }
    }
};

namespace {

// The table holds plain functions with no context argument, so they reach their state through this
// pointer.
CrashFiles::Impl* g_impl = nullptr;

int Open(const char* path, int flags, mode_t mode) {
    std::lock_guard<std::mutex> lock(g_impl->mutex);
    if (g_impl->settled) {
        return open(path, flags, mode);
    }
    if (!g_impl->Allowed(Call::Open)) {
        return -1;
    }
    // Must be asked before open(), which may create the file.
    bool existed = access(path, F_OK) == 0;
    int fd = open(path, flags, mode);
    if (fd < 0) {
        return fd;
    }
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        std::string real = PathOfFd(fd);
        // A path already known keeps its record, so unsynced writes survive a close and reopen.
        if (g_impl->files.find(real) == g_impl->files.end()) {
            File file;
            if (existed) {
                // What the file holds when first opened counts as durable.
                file.synced = ReadWhole(real);
            } else {
                file.entryDurable = false;
            }
            g_impl->files.emplace(real, std::move(file));
        }
        g_impl->fds[fd] = real;
    } else {
        g_impl->fds[fd] = PathOfFd(fd);  // a folder
    }
    return fd;
}

int Close(int fd) {
    std::lock_guard<std::mutex> lock(g_impl->mutex);
    // Forgotten before the close, since the system may hand the same number to another file.
    g_impl->fds.erase(fd);
    return close(fd);
}

ssize_t Pwrite(int fd, const void* data, size_t length, off_t offset) {
    std::lock_guard<std::mutex> lock(g_impl->mutex);
    if (g_impl->settled) {
        return pwrite(fd, data, length, offset);
    }
    if (!g_impl->Allowed(Call::Write)) {
        return -1;
    }
    struct stat st;
    // Compared before the write moves the end: in a 100-byte file, offset 99 is a rewrite and
    // offset 100 an append.
    if (fstat(fd, &st) == 0 && offset < st.st_size) {
        ++g_impl->rewrites;
    }
    ssize_t n = pwrite(fd, data, length, offset);
    if (n > 0) {
        if (File* f = g_impl->Tracked(fd)) {
            // Keeps the n bytes actually written, which may be fewer than length.
            f->pending.push_back({false, offset, std::string(static_cast<const char*>(data), static_cast<size_t>(n))});
        }
        g_impl->CountWrite();
    }
    return n;
}

ssize_t Pread(int fd, void* data, size_t length, off_t offset) {
    std::lock_guard<std::mutex> lock(g_impl->mutex);
    if (g_impl->crashed && !g_impl->settled) {
        errno = EIO;
        return -1;
    }
    return pread(fd, data, length, offset);
}

int Truncate(int fd, off_t length) {
    std::lock_guard<std::mutex> lock(g_impl->mutex);
    if (g_impl->settled) {
        return ftruncate(fd, length);
    }
    if (!g_impl->Allowed(Call::Truncate)) {
        return -1;
    }
    int r = ftruncate(fd, length);
    if (r == 0) {
        if (File* f = g_impl->Tracked(fd)) {
            f->pending.push_back({true, length, std::string()});
        }
        g_impl->CountWrite();
    }
    return r;
}

int Sync(int fd) {
    std::lock_guard<std::mutex> lock(g_impl->mutex);
    if (g_impl->settled) {
        return 0;
    }
    if (!g_impl->Allowed(Call::Sync)) {
        return -1;
    }
    // The real descriptor is never synced; durability exists only in these records.
    ++g_impl->syncs;
    auto it = g_impl->fds.find(fd);
    if (it == g_impl->fds.end()) {
        return 0;
    }
    auto f = g_impl->files.find(it->second);
    if (f != g_impl->files.end()) {
        for (const Op& op : f->second.pending) {
            Apply(&f->second.synced, op);
        }
        f->second.pending.clear();
        return 0;
    }
    // A folder: its entries are durable now.
    const std::string folder = it->second;
    for (auto& file : g_impl->files) {
        if (Folder(file.first) == folder) {
            file.second.entryDurable = true;
        }
    }
    for (auto r = g_impl->removed.begin(); r != g_impl->removed.end();) {
        r = Folder(r->first) == folder ? g_impl->removed.erase(r) : std::next(r);
    }
    return 0;
}

int Unlink(const char* path) {
    std::lock_guard<std::mutex> lock(g_impl->mutex);
    if (g_impl->settled) {
        return unlink(path);
    }
    if (!g_impl->Allowed(Call::Unlink)) {
        return -1;
    }
    char real[PATH_MAX];
    // Resolved while the file still exists, so that the key matches the real path Open stored.
    std::string key = realpath(path, real) != nullptr ? std::string(real) : std::string(path);
    int r = unlink(path);
    if (r == 0) {
        auto f = g_impl->files.find(key);
        if (f != g_impl->files.end()) {
            // A file whose entry was never durable cannot come back after a power cut, so it is
            // simply forgotten.
            if (f->second.entryDurable) {
                g_impl->removed[key] = std::move(f->second);
            }
            g_impl->files.erase(f);
        }
    }
    return r;
}

}  // namespace

CrashFiles::CrashFiles() : impl_(new Impl) {
    impl_->saved = kavro::TheDurableCalls();
    // Set before the functions go into the table, since they use it without a null check.
    g_impl = impl_;
    kavro::DurableCalls calls = impl_->saved;
    calls.open = Open;
    calls.close = Close;
    calls.pwrite = Pwrite;
    calls.pread = Pread;
    calls.truncate = Truncate;
    calls.sync = Sync;
    calls.unlink = Unlink;
    kavro::TheDurableCalls() = calls;
}

CrashFiles::~CrashFiles() {
    // The saved calls go back first, so the table no longer leads to the state about to be
    // deleted.
    kavro::TheDurableCalls() = impl_->saved;
    g_impl = nullptr;
    delete impl_;
}

void CrashFiles::CrashAfterWrite(uint64_t n) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->crashAfter = n;
}

bool CrashFiles::Crashed() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->crashed;
}

uint64_t CrashFiles::Writes() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->writes;
}

uint64_t CrashFiles::Rewrites() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->rewrites;
}

uint64_t CrashFiles::Syncs() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->syncs;
}

void CrashFiles::Fail(Call call, int err) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->failing[call] = err;
}

// Works file by file, so the "last write" is the last pending one of each file. One generator
// serves them in path order, which makes a seed repeatable for the same files and writes.
void CrashFiles::Settle(CrashMode mode, uint32_t seed) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    std::mt19937 random(seed);
    for (auto& entry : impl_->files) {
        const std::string& path = entry.first;
        File& file = entry.second;
        if (mode == CrashMode::DropUnsynced && !file.entryDurable) {
            unlink(path.c_str());
            continue;
        }
        std::string content = file.synced;
        size_t n = file.pending.size();
        // KeepPrefix rounds down: of 5 pending operations it keeps 2.
        size_t kept = mode == CrashMode::DropUnsynced ? 0 : mode == CrashMode::KeepPrefix ? n / 2 : n;
        if ((mode == CrashMode::TearLast || mode == CrashMode::GarbleLast) && n > 0) {
            kept = n - 1;
        }
        for (size_t i = 0; i < kept; ++i) {
            Apply(&content, file.pending[i]);
        }
        if (kept < n && (mode == CrashMode::TearLast || mode == CrashMode::GarbleLast)) {
            // A copy, so that cutting or garbling leaves the record as it was. A final truncation
            // is dropped in both modes.
            Op last = file.pending[n - 1];
            if (!last.truncate && mode == CrashMode::TearLast) {
                // The sectors that reached the disk: up to the last 512-byte
                // boundary inside the write.
                off_t end = last.offset + static_cast<off_t>(last.data.size());
                // For 600 bytes at offset 1000, end is 1600 and cut 1536, so 536 bytes stay. For
                // 200 bytes at offset 100, cut is 0 and the whole write is lost.
                off_t cut = end / 512 * 512;
                if (cut > last.offset) {
                    last.data.resize(static_cast<size_t>(cut - last.offset));
                    Apply(&content, last);
                }
            } else if (!last.truncate) {
                // The first half reached the disk, the rest is garbage: the
                // head still looks right, only the checksum can tell.
                for (size_t i = last.data.size() / 2; i < last.data.size(); ++i) {
                    last.data[i] = static_cast<char>(random());
                }
                Apply(&content, last);
            }
        }
        FILE* f = fopen(path.c_str(), "wb");
        if (f != nullptr) {
            fwrite(content.data(), 1, content.size(), f);
            fclose(f);
        }
    }
    // Comes after the loop above, so a file removed and then created anew under the same name ends
    // up with its old synced content.
    if (mode == CrashMode::DropUnsynced) {
        for (auto& entry : impl_->removed) {
            FILE* f = fopen(entry.first.c_str(), "wb");
            if (f != nullptr) {
                fwrite(entry.second.synced.data(), 1, entry.second.synced.size(), f);
                fclose(f);
            }
        }
    }
    // The functions test settled before crashed or failing, so the files can be opened again for
    // recovery.
    impl_->settled = true;
    impl_->crashed = false;
}

}  // namespace crash_test
