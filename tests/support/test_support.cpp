// SPDX-License-Identifier: MIT
#include "test_support.h"

#include <ftw.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

namespace kavro_test {

// Supplies the scratch files, log capture and client life cycle that the tests build on.
// ClientTest writes its configuration into a TempDir and makes a client from it over the recording
// table. Log callbacks arrive as static functions, which recover their object from the callback
// parameter and append to an Events list. One mutex guards that list, and each Add wakes the
// waiters, so a test can block until another thread's line shows up. The client must be deleted
// before the fixture's members go, as its callbacks point into them.
TempDir::TempDir() {
    const char* base = getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/kavro-test-XXXXXX";
    // mkdtemp replaces the X's in place, so it needs a writable, NUL-terminated copy rather than
    // the string itself.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (mkdtemp(buffer.data()) == nullptr) {
        ADD_FAILURE() << "mkdtemp failed: " << strerror(errno);
    }
    path_ = buffer.data();
}

TempDir::~TempDir() {
    // FTW_DEPTH visits a folder's contents before the folder, since remove fails on a non-empty
    // one; FTW_PHYS keeps the walk from following symbolic links out of the tree.
    nftw(
        path_.c_str(), [](const char* p, const struct stat*, int, struct FTW*) { return remove(p); }, 16,
        FTW_DEPTH | FTW_PHYS);
}

void WriteFile(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    // A fatal assertion returns from this function only; the caller carries on after a failed
    // write.
    ASSERT_TRUE(out.good()) << "cannot write " << path;
}

std::string ReadFile(const std::string& path, bool* exists) {
    std::ifstream in(path, std::ios::binary);
    // Taken right after opening, which tells an empty file (true) from a missing one (false),
    // though both return "".
    if (exists != nullptr) {
        *exists = in.good();
    }
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

bool FileExists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

int FileMode(const std::string& path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
        return -1;
    }
    // The mask drops the file type bits: a regular file's 0100600 becomes 0600.
    return static_cast<int>(st.st_mode & 07777);
}

bool HeldThroughout(std::mutex& lock, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    // The first try comes before the clock is checked, so even a zero limit makes one attempt.
    do {
        if (lock.try_lock()) {
            lock.unlock();
            return false;
        }
        std::this_thread::yield();
    } while (std::chrono::steady_clock::now() < end);
    return true;
}

void Events::Add(std::string event) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        events_.push_back(std::move(event));
    }
    // Notified after the lock is released, so a woken waiter need not block on it again.
    changed_.notify_all();
}

std::vector<std::string> Events::Snapshot() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
}

size_t Events::Count() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_.size();
}

size_t Events::CountOf(const std::string& event) const {
    std::lock_guard<std::mutex> lock(mutex_);
    size_t n = 0;
    for (const auto& e : events_) {
        n += e == event ? 1 : 0;
    }
    return n;
}

bool Events::WaitFor(const std::function<bool(const std::vector<std::string>&)>& predicate,
                     std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate runs with mutex_ held, so it must read the list it is given and not call back
    // into this object. A list that already satisfies it returns at once; on timeout the result is
    // its final check.
    return changed_.wait_for(lock, timeout, [&] { return predicate(events_); });
}

bool Events::WaitForEvent(const std::string& event, std::chrono::milliseconds timeout) const {
    return WaitFor(
        [&](const std::vector<std::string>& list) {
            for (const auto& e : list) {
                if (e == event) {
                    return true;
                }
            }
            return false;
        },
        timeout);
}

void Events::Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.clear();
}

std::string LevelName(KAVRO_LogLevel level) {
    switch (level) {
        case KAVRO_LogLevel_Debug: return "debug";
        case KAVRO_LogLevel_Info: return "info";
        case KAVRO_LogLevel_Warning: return "warning";
        case KAVRO_LogLevel_Error: return "error";
    }
    return "level " + std::to_string(static_cast<int>(level));
}

LibLogCapture::LibLogCapture() { EXPECT_EQ(KAVRO_LibLogCallbackSet(OnLibLog, this), KAVRO_Error_Success); }

// Unregisters before lines_ is destroyed, as the callback writes to it.
LibLogCapture::~LibLogCapture() { KAVRO_LibLogCallbackSet(nullptr, nullptr); }

void LibLogCapture::OnLibLog(KAVRO_LogLevel level, const char* log, void* parameter) {
    static_cast<LibLogCapture*>(parameter)->lines_.Add(LevelName(level) + " " + (log ? log : "(null)"));
}

std::string DefaultConfig(const TempDir& dir) {
    return "MqttHost localhost\n"
           "MqttPort 8883\n"
           "MqttProvisionPort 8884\n"
           "CaFile " +
           (dir / "ca.crt") +
           "\n"
           "CertFolder " +
           (dir / "certs") + "\n";
}

void ClientTest::SetUp() {
    mqtt.Reset();
    std::string path = dir / "client.conf";
    WriteFile(path, Config());
    // Starts as a failure, so the check below also catches an error value that was never set.
    KAVRO_Error err = KAVRO_Error_Unknown;
    // `this` is the parameter that OnLogCapture later casts back to the fixture.
    client = NewClientInternal(path.c_str(), this, &err, RecordingMqtt::Create, RecordingMqtt::Destroy);
    ASSERT_EQ(err, KAVRO_Error_Success);
    ASSERT_NE(client, nullptr);
    ASSERT_EQ(KAVRO_LogCallbackSet(client, OnLogCapture), KAVRO_Error_Success);
}

void ClientTest::TearDown() {
    DeleteClient();
    EXPECT_EQ(mqtt.LiveTables(), 0) << "a connection table outlived its client";
}

void ClientTest::DeleteClient() {
    // Null when the test already deleted the client or SetUp failed early; TearDown runs in both
    // cases.
    if (client != nullptr) {
        EXPECT_EQ(KAVRO_DeleteClient(client), KAVRO_Error_Success);
        client = nullptr;
    }
}

void ClientTest::SetClientId(const char* id) {
    kavro::ClientLock lock(client);
    // The id is a malloc'd string owned by the client record, hence free and strdup, under the
    // client's lock.
    free(client->clientId);
    client->clientId = id ? strdup(id) : nullptr;
}

std::vector<std::string> ClientTest::Logs() const {
    std::vector<std::string> lines;
    // Snapshot returns a copy, so moving lines out of it leaves `logs` intact.
    for (std::string& line : logs.Snapshot()) {
        if (line.rfind("Lifecycle: ", 0) != 0) {
            lines.push_back(std::move(line));
        }
    }
    return lines;
}

std::vector<int> ReportedNumbers(FakeConnection* c) {
    std::vector<int> numbers;
    for (const Call& call : c->Publishes()) {
        size_t at = call.payload.find("\"errocode\":");
        if (at != std::string::npos) {
            // 11 is the length of "errocode": with its quotes and colon; atoi then stops at the
            // first non-digit, so `"errocode":42,` gives 42.
            numbers.push_back(atoi(call.payload.c_str() + at + 11));
        }
    }
    return numbers;
}

void ClientTest::OnLogCapture(KAVRO_Client*, const char* log, void* callbackParameter) {
    static_cast<ClientTest*>(callbackParameter)->logs.Add(log ? log : "(null)");
}

}  // namespace kavro_test
