// SPDX-License-Identifier: MIT
// The order of the durable writes, which nothing else can observe: every new
// file of the certificate folder is synced before it is renamed into place,
// and the folder is synced after the renames, at provisioning and at renewal.
#include <gtest/gtest.h>
#include <limits.h>
#include <stdio.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include "credentials/durable_file.h"
#include "provisioning_fixture.h"
#include "renewal_fixture.h"

namespace {

// Records each sync (by the path its descriptor names) and each rename, then
// makes the real call.
class WatchedCalls {
public:
    WatchedCalls() : saved_(kavro::TheDurableCalls()) {
        Clear();
        kavro::DurableCalls calls = saved_;
        calls.sync = Sync;
        calls.rename = Rename;
        kavro::TheDurableCalls() = calls;
    }
    ~WatchedCalls() { kavro::TheDurableCalls() = saved_; }
    WatchedCalls(const WatchedCalls&) = delete;
    WatchedCalls& operator=(const WatchedCalls&) = delete;

    static std::vector<std::string> Calls() {
        std::lock_guard<std::mutex> lock(mutex_);
        return calls_;
    }
    static void Clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        calls_.clear();
    }

private:
    static int Sync(int fd) {
        char path[PATH_MAX];
        ssize_t n = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), path, sizeof path - 1);
        Add("sync " + (n > 0 ? std::string(path, static_cast<size_t>(n)) : std::string("?")));
        return fsync(fd);
    }
    // Only a rename that took place is a step of the order.
    static int Rename(const char* from, const char* to) {
        int result = rename(from, to);
        if (result == 0) {
            Add(std::string("rename ") + from + " -> " + to);
        }
        return result;
    }
    static void Add(std::string call) {
        std::lock_guard<std::mutex> lock(mutex_);
        calls_.push_back(std::move(call));
    }
    static inline std::mutex mutex_;
    static inline std::vector<std::string> calls_;
    kavro::DurableCalls saved_;
};

// Checks the rule over a list of calls: each rename of a new file (a
// temporary or a renewal's file) has its source synced before it, and the
// folder is synced after the last rename. Gives what breaks it, or "".
std::string Broken(const std::vector<std::string>& calls, const std::string& folder) {
    int lastRename = -1;
    for (size_t i = 0; i < calls.size(); ++i) {
        if (calls[i].rfind("rename ", 0) != 0) {
            continue;
        }
        const std::string from = calls[i].substr(7, calls[i].find(" -> ") - 7);
        lastRename = static_cast<int>(i);
        if (from.find(".tmp-") == std::string::npos && from.find(".renew") == std::string::npos) {
            continue;  // an old file set aside, already on disk
        }
        bool synced = false;
        for (size_t j = 0; j < i; ++j) {
            synced = synced || calls[j] == "sync " + from;
        }
        if (!synced) {
            return "renamed before its sync: " + from;
        }
    }
    if (lastRename < 0) {
        return "no rename";
    }
    for (size_t i = static_cast<size_t>(lastRename) + 1; i < calls.size(); ++i) {
        if (calls[i] == "sync " + folder) {
            return "";
        }
    }
    return "the folder is not synced after the last rename";
}

std::string Calls(const std::vector<std::string>& calls) {
    std::string text;
    for (const auto& call : calls) {
        text += "\n  " + call;
    }
    return text;
}

class DurableWrite : public kavro_test::ProvisioningTest {};

// The key written by provisioning and the certificate of the reply.
TEST_F(DurableWrite, ProvisioningSyncsEachNewFileBeforeItsRenameAndTheFolderAfter) {
    WatchedCalls watched;
    kavro_test::FakeConnection* c = Start();
    ASSERT_NE(c, nullptr);
    const std::string folder = dir / "certs";
    auto calls = WatchedCalls::Calls();
    EXPECT_EQ(Broken(calls, folder), "") << Calls(calls);
    ASSERT_TRUE(c->FireConnect(0));
    WatchedCalls::Clear();
    ASSERT_TRUE(c->FireMessage("/certBack/" + PendingDigest(), CertificateForKeyOnDisk("device-17")));
    EXPECT_EQ(events.Snapshot(), (std::vector<std::string>{"OnProvisionClient 0"}));
    calls = WatchedCalls::Calls();
    EXPECT_EQ(Broken(calls, folder), "") << Calls(calls);
    bool certificateRenamed = false;
    for (const auto& call : calls) {
        certificateRenamed = certificateRenamed || call.find(" -> " + folder + "/cert.crt") != std::string::npos;
    }
    EXPECT_TRUE(certificateRenamed) << Calls(calls);
}

class DurableRenewal : public kavro_test::Renewal {};

// A renewal's two new files are written and synced, then renamed, key first,
// and the folder synced after.
TEST_F(DurableRenewal, RenewalSyncsBothNewFilesBeforeTheRenamesAndTheFolderAfter) {
    WatchedCalls watched;
    std::string request = RequestRenewal();
    const std::string pending = PendingKey();
    Deliver(kavro_test::P + "renewCertificate/inbox", IssueFor(request));
    ASSERT_EQ(kavro_test::ReadFile(KeyPath()), pending) << "the renewal completed";
    auto calls = WatchedCalls::Calls();
    EXPECT_EQ(Broken(calls, dir / "certs"), "") << Calls(calls);
    std::vector<std::string> renames;
    for (const auto& call : calls) {
        if (call.rfind("rename ", 0) == 0) {
            renames.push_back(call);
        }
    }
    EXPECT_EQ(renames, (std::vector<std::string>{"rename " + NewKeyPath() + " -> " + KeyPath(),
                                                 "rename " + NewCertPath() + " -> " + CertPath()}));
}

// The rule's checker itself: a rename before the sync, or no folder sync
// after, is caught.
TEST(DurableWriteRule, TheCheckerCatchesAMissingSync) {
    EXPECT_EQ(Broken({"sync /f/a.tmp-1", "rename /f/a.tmp-1 -> /f/a", "sync /f"}, "/f"), "");
    EXPECT_EQ(Broken({"rename /f/a.tmp-1 -> /f/a", "sync /f"}, "/f"), "renamed before its sync: /f/a.tmp-1");
    EXPECT_EQ(Broken({"sync /f/a.tmp-1", "sync /f", "rename /f/a.tmp-1 -> /f/a"}, "/f"),
              "the folder is not synced after the last rename");
}

}  // namespace
