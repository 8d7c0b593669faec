// SPDX-License-Identifier: MIT
// Small fixtures shared by the suites: temporary folders, files, a thread-safe
// event log, and a client made over the recording connection table.
#ifndef KAVRO_TEST_SUPPORT_H
#define KAVRO_TEST_SUPPORT_H

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "api/client_life.h"
#include "core/client_record.h"
#include "core/client_state.h"
#include "core/config.h"
#include "core/log.h"
#include "core/string_utils.h"
#include "flows/deprovisioning.h"
#include "flows/expiry_monitor.h"
#include "flows/provisioning.h"
#include "flows/renewal.h"
#include "protocol/dispatch.h"
#include "protocol/publish.h"
#include "protocol/readers.h"
#include "protocol/vocabulary.h"
#include "recording_mqtt.h"
#include "transport/connection.h"
#include "transport/delivery.h"
#include "transport/mqtt_results.h"
#include "transport/table_lifetime.h"

namespace kavro_test {

// A fresh folder under $TMPDIR, removed with everything in it at the end.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

void WriteFile(const std::string& path, const std::string& content);
// The whole file; `exists` (optional) tells whether it could be read.
std::string ReadFile(const std::string& path, bool* exists = nullptr);
bool FileExists(const std::string& path);
// Permission bits (st_mode & 07777), or -1 when the path is missing.
int FileMode(const std::string& path);

// Whether `lock` stays taken for all of `limit`, as a lock of the calling
// thread's own does: a callback that finds one of the client's locks taken
// may have met another thread's short hold of it, which ends.
bool HeldThroughout(std::mutex& lock, std::chrono::milliseconds limit = std::chrono::seconds(2));

// Thread-safe list of what the callbacks saw, with a bounded wait for the
// library's threads.
class Events {
public:
    void Add(std::string event);
    std::vector<std::string> Snapshot() const;
    size_t Count() const;
    size_t CountOf(const std::string& event) const;
    // Waits until `predicate` holds for the list or `timeout` passes.
    bool WaitFor(const std::function<bool(const std::vector<std::string>&)>& predicate,
                 std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    bool WaitForEvent(const std::string& event, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    void Clear();

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<std::string> events_;
};

// A level's name as the log tests write it: "debug", "info", "warning", "error".
std::string LevelName(KAVRO_LogLevel level);

// The process-wide log callback for the length of a scope; its lines are kept
// as LevelName, a space, and the text.
class LibLogCapture {
public:
    LibLogCapture();
    ~LibLogCapture();
    LibLogCapture(const LibLogCapture&) = delete;
    LibLogCapture& operator=(const LibLogCapture&) = delete;
    std::vector<std::string> Lines() const { return lines_.Snapshot(); }

private:
    static void OnLibLog(KAVRO_LogLevel level, const char* log, void* parameter);
    Events lines_;
};

// A configuration text with the five required keys, pointing into `dir`:
// CaFile dir/ca.crt, CertFolder dir/certs, host localhost, ports 8883 / 8884.
std::string DefaultConfig(const TempDir& dir);

// A test with a client over the recording table. The client is made in SetUp
// from DefaultConfig() (override Config() for another text); OnLog lines are
// collected in `logs`. TearDown deletes the client (unless the test already
// did, setting `client` to null) and checks that no table outlived it.
// The numbers of the client error reports published on `c`, in order (the
// tests number their reports by their error code).
std::vector<int> ReportedNumbers(FakeConnection* c);

class ClientTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    virtual std::string Config() { return DefaultConfig(dir); }

    // Gives the client an id as provisioning would.
    void SetClientId(const char* id);
    // Deletes the client now.
    void DeleteClient();
    // The captured log lines, in order, without the lifecycle's trace (its
    // own tests read `logs` whole).
    std::vector<std::string> Logs() const;

    static void OnLogCapture(KAVRO_Client* client, const char* log, void* callbackParameter);

    TempDir dir;
    KAVRO_Client* client = nullptr;
    Events logs;
    Events events;
    RecordingMqtt& mqtt = RecordingMqtt::Instance();
};

}  // namespace kavro_test

#endif
