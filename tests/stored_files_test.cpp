// SPDX-License-Identifier: MIT
// A stored file that is no regular file of a sensible size: a FIFO (whose
// open would wait for a writer), a folder, /dev/zero (which never ends) or a
// file too large, in the place of the authority certificate, the key, the
// certificate or a renewal's new certificate. Every call that reads the
// files returns, refuses with a code and a line naming the file, and hands
// no such path to the TLS set-up.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "core/file_check.h"
#include "renewal_fixture.h"

namespace {

using kavro_test::FakeConnection;
using kavro_test::Op;
using kavro_test::ReadFile;
using kavro_test::Renewal;
using kavro_test::WriteFile;

enum class Kind { Fifo, Folder, DevZero, Oversized };

const char* NameOf(Kind kind) {
    switch (kind) {
        case Kind::Fifo: return "a FIFO";
        case Kind::Folder: return "a folder";
        case Kind::DevZero: return "/dev/zero";
        case Kind::Oversized: return "an oversized file";
    }
    return "?";
}

// The reason a refusal's line gives for each kind.
std::string ReasonOf(Kind kind) {
    switch (kind) {
        case Kind::Fifo:
        case Kind::DevZero: return kavro::SystemText(kavro::kNotARegularFile).text;
        case Kind::Folder: return kavro::SystemText(EISDIR).text;
        case Kind::Oversized: return kavro::SystemText(kavro::kFileTooLarge).text;
    }
    return "?";
}

class StoredFiles : public Renewal {
protected:
    // Puts `kind` at `path` in place of what is there; the original comes
    // back with Restore.
    void Place(const std::string& path, Kind kind) {
        saved_ = ReadFile(path);
        savedPath_ = path;
        ASSERT_TRUE(unlink(path.c_str()) == 0 || errno == ENOENT) << path;
        switch (kind) {
            case Kind::Fifo: ASSERT_EQ(mkfifo(path.c_str(), 0600), 0) << path; break;
            case Kind::Folder: ASSERT_EQ(mkdir(path.c_str(), 0700), 0) << path; break;
            case Kind::DevZero: ASSERT_EQ(symlink("/dev/zero", path.c_str()), 0) << path; break;
            case Kind::Oversized: {
                // What was there, then zeros: a valid start is no excuse.
                WriteFile(path, saved_.empty() ? *certificate_ : saved_);
                ASSERT_EQ(truncate(path.c_str(), kavro::kMaxStoredFileSize + 1), 0) << path;
                break;
            }
        }
    }
    void Restore() {
        struct stat info {};
        if (lstat(savedPath_.c_str(), &info) == 0) {
            if (S_ISDIR(info.st_mode)) {
                ASSERT_EQ(rmdir(savedPath_.c_str()), 0);
            } else {
                ASSERT_EQ(unlink(savedPath_.c_str()), 0);
            }
        }
        if (!saved_.empty()) {
            WriteFile(savedPath_, saved_);
        }
    }

    // Runs `call` on its own thread and waits a bounded time. A call that
    // blocks in the open of a FIFO is let go by opening the FIFO for writing,
    // so that the failure is reported rather than the suite hanging.
    template <typename Result>
    Result Bounded(const std::string& what, const std::function<Result()>& call) {
        auto result = std::async(std::launch::async, call);
        if (result.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
            ADD_FAILURE() << what << " has not returned after 10 s";
            // A writer that comes and goes: the open returns, the read ends.
            int writer = open(savedPath_.c_str(), O_WRONLY | O_NONBLOCK);
            if (writer >= 0) {
                close(writer);
            }
            if (result.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
                fprintf(stderr, "%s blocks for good; the test cannot go on\n", what.c_str());
                _Exit(1);
            }
        }
        return result.get();
    }

    // The error lines logged since the last Clear that name `path`.
    std::vector<std::string> LinesNaming(const std::string& path) {
        std::vector<std::string> lines;
        for (const auto& line : Logs()) {
            if (line.find("\"" + path + "\"") != std::string::npos) {
                lines.push_back(line);
            }
        }
        return lines;
    }

    size_t TlsSetUps() {
        size_t count = 0;
        for (FakeConnection* c : mqtt.Connections()) {
            count += c->CountOf(Op::TlsSet);
        }
        return count;
    }

    std::string saved_;
    std::string savedPath_;
};

const Kind kKinds[] = {Kind::Fifo, Kind::Folder, Kind::DevZero, Kind::Oversized};

// The authority certificate, the key and the certificate: provisioning
// refuses before it writes anything, a connection is refused before the TLS
// set-up sees the path (a folder excepted: it neither blocks nor is read for
// ever, and the set-up refuses it itself), and the expiry checks that send
// the file send nothing.
TEST_F(StoredFiles, EachPlaceOfTheCredentialsRefusesWhatIsNoRegularFile) {
    struct Spot {
        const char* name;
        std::string path;
        const char* what;  // as provisioning's refusal names it
        KAVRO_Error (*check)(KAVRO_Client*, OnCertificateRenewCallback);
    };
    const Spot places[] = {
        {"the authority certificate", CaPath(), "the authority certificate (CaFile)", CheckCAExpirationDate},
        {"the key", KeyPath(), "the key", nullptr},
        {"the certificate", CertPath(), "the certificate", CheckClientCertificateExpirationDate},
    };
    ASSERT_EQ(KAVRO_Disconnect(client), KAVRO_Error_Success);
    for (const Spot& place : places) {
        for (Kind kind : kKinds) {
            const std::string at = std::string(NameOf(kind)) + " as " + place.name;
            Place(place.path, kind);
            logs.Clear();
            events.Clear();

            KAVRO_Error provisioned =
                Bounded<KAVRO_Error>("KAVRO_ProvisionClient", [&] { return KAVRO_ProvisionClient(client); });
            EXPECT_EQ(provisioned, KAVRO_Error_TlsSetFailed) << at;
            EXPECT_EQ(
                LinesNaming(place.path),
                std::vector<std::string>{"KAVRO_ProvisionClient: " + std::string(place.what) + " \"" + place.path +
                                         "\" cannot be read: " + ReasonOf(kind) + "; nothing is written"})
                << at;

            logs.Clear();
            const size_t setUps = TlsSetUps();
            KAVRO_Error connected = Bounded<KAVRO_Error>("KAVRO_Connect", [&] { return KAVRO_Connect(client); });
            if (kind == Kind::Folder) {
                EXPECT_EQ(TlsSetUps(), setUps + 1) << at;
                EXPECT_EQ(KAVRO_Disconnect(client), KAVRO_Error_Success) << at;
            } else {
                EXPECT_EQ(connected, KAVRO_Error_TlsSetFailed) << at;
                EXPECT_EQ(TlsSetUps(), setUps) << at << ": the path went to the TLS set-up";
                const std::string what = place.path == CaPath() ? "the authority certificate (CaFile)" : place.what;
                EXPECT_EQ(LinesNaming(place.path), std::vector<std::string>{"TLS set-up: " + what + " \"" + place.path +
                                                                            "\" cannot be read: " + ReasonOf(kind)})
                    << at;
            }

            if (place.check != nullptr) {
                // The check goes out on a running connection.
                Restore();
                ASSERT_EQ(KAVRO_Connect(client), KAVRO_Error_Success) << at;
                FakeConnection* c = Main();
                c->FireConnect(0);
                c->FireSubscribe(1);
                events.Clear();
                Place(place.path, kind);
                KAVRO_Error checked =
                    Bounded<KAVRO_Error>("the expiry check", [&] { return place.check(client, OnRenew); });
                EXPECT_EQ(checked, KAVRO_Error_WrongCertificateFile) << at;
                EXPECT_EQ(events.Snapshot(), std::vector<std::string>{"Renew 36"}) << at;
                EXPECT_TRUE(c->Publishes().empty()) << at << ": something was sent";
                EXPECT_EQ(KAVRO_Disconnect(client), KAVRO_Error_Success) << at;
            }
            Restore();
        }
    }
}

// A renewal's new certificate, which the next start completes or removes:
// never read from what is no regular file; the credentials in place stay.
TEST_F(StoredFiles, ARenewalsNewCertificateThatIsNoRegularFileIsNotRead) {
    for (Kind kind : kKinds) {
        Place(NewCertPath(), kind);
        KAVRO_Error provisioned =
            Bounded<KAVRO_Error>("KAVRO_ProvisionClient", [&] { return KAVRO_ProvisionClient(client); });
        EXPECT_EQ(provisioned, KAVRO_Error_AlreadyProvisioned) << NameOf(kind);
        EXPECT_EQ(ReadFile(KeyPath()), *key_) << NameOf(kind);
        EXPECT_EQ(ReadFile(CertPath()), *certificate_) << NameOf(kind);
        Restore();
    }
}

}  // namespace
