// SPDX-License-Identifier: MIT
// The certificate folder: writing (modes, replacement, failures that keep the
// old file), the provisioned check, deletion and whole-file reading. Each test
// has its own temporary folder (ClientTest's `dir`, folder dir/certs).
#include <dirent.h>
#include <errno.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "credentials/certificate_store.h"
#include "test_support.h"

namespace {

using kavro_test::FileExists;
using kavro_test::FileMode;
using kavro_test::ReadFile;
using kavro_test::TempDir;
using kavro_test::WriteFile;

std::vector<std::string> Entries(const std::string& folder) {
    std::vector<std::string> names;
    if (DIR* d = opendir(folder.c_str())) {
        while (dirent* entry = readdir(d)) {
            std::string name = entry->d_name;
            if (name != "." && name != "..") {
                names.push_back(name);
            }
        }
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

class CertificateStoreTest : public kavro_test::ClientTest {
protected:
    void SetUp() override {
        oldUmask_ = umask(022);
        ClientTest::SetUp();
    }
    void TearDown() override {
        ClientTest::TearDown();
        umask(oldUmask_);
    }

    std::string Folder() const { return dir / "certs"; }
    std::string InFolder(const std::string& name) const { return Folder() + "/" + name; }
    void SetFolder(const std::string& path) {
        free(client->certFolder);
        client->certFolder = strdup(path.c_str());
    }
    int Write(const char* name, const std::string& content) {
        return WriteCertificateFile(client, name, content.data(), static_cast<int>(content.size()));
    }
    void MakeFolder() { ASSERT_EQ(mkdir(Folder().c_str(), 0700), 0); }

    mode_t oldUmask_ = 0;
};

TEST_F(CertificateStoreTest, FirstWriteCreatesAnOwnerOnlyFolderAndKey) {
    const std::string key("-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n");
    const std::string cert("cert\0with a NUL", 15);
    ASSERT_EQ(Write(KAVRO_KEY_FILE_NAME, key), 1);
    ASSERT_EQ(Write(KAVRO_CERT_FILE_NAME, cert), 1);
    EXPECT_EQ(FileMode(Folder()), 0700);
    EXPECT_EQ(FileMode(InFolder(KAVRO_KEY_FILE_NAME)), 0600);
    EXPECT_EQ(FileMode(InFolder(KAVRO_CERT_FILE_NAME)), 0644);
    EXPECT_EQ(ReadFile(InFolder(KAVRO_KEY_FILE_NAME)), key);
    EXPECT_EQ(ReadFile(InFolder(KAVRO_CERT_FILE_NAME)), cert) << "exactly the bytes given, no terminator";
    EXPECT_EQ(Entries(Folder()), (std::vector<std::string>{KAVRO_CERT_FILE_NAME, KAVRO_KEY_FILE_NAME}));
    EXPECT_TRUE(Logs().empty());
}

TEST_F(CertificateStoreTest, ProcessUmaskNarrowsTheModes) {
    umask(077);
    ASSERT_EQ(Write(KAVRO_CERT_FILE_NAME, "cert"), 1);
    EXPECT_EQ(FileMode(InFolder(KAVRO_CERT_FILE_NAME)), 0600);
    EXPECT_EQ(FileMode(Folder()), 0700);
}

TEST_F(CertificateStoreTest, WritingReplacesTheWholeContent) {
    ASSERT_EQ(Write(KAVRO_CERT_FILE_NAME, std::string(3000, 'a')), 1);
    ASSERT_EQ(Write(KAVRO_CERT_FILE_NAME, "short"), 1);
    EXPECT_EQ(ReadFile(InFolder(KAVRO_CERT_FILE_NAME)), "short");
    EXPECT_EQ(Entries(Folder()), std::vector<std::string>{KAVRO_CERT_FILE_NAME}) << "a temporary file was left";
}

TEST_F(CertificateStoreTest, ReplacedKeyIsOwnerOnlyAndOtherFilesKeepTheirMode) {
    MakeFolder();
    WriteFile(InFolder(KAVRO_KEY_FILE_NAME), "old key");
    WriteFile(InFolder(KAVRO_CERT_FILE_NAME), "old cert");
    ASSERT_EQ(chmod(InFolder(KAVRO_KEY_FILE_NAME).c_str(), 0644), 0);
    ASSERT_EQ(chmod(InFolder(KAVRO_CERT_FILE_NAME).c_str(), 0640), 0);
    ASSERT_EQ(Write(KAVRO_KEY_FILE_NAME, "new key"), 1);
    ASSERT_EQ(Write(KAVRO_CERT_FILE_NAME, "new cert"), 1);
    EXPECT_EQ(FileMode(InFolder(KAVRO_KEY_FILE_NAME)), 0600);
    EXPECT_EQ(FileMode(InFolder(KAVRO_CERT_FILE_NAME)), 0640);
    EXPECT_EQ(ReadFile(InFolder(KAVRO_KEY_FILE_NAME)), "new key");
    EXPECT_EQ(ReadFile(InFolder(KAVRO_CERT_FILE_NAME)), "new cert");
    // An existing folder is used as it is.
    EXPECT_EQ(FileMode(Folder()), 0700);
}

TEST_F(CertificateStoreTest, ArgumentErrorsWriteAndLogNothing) {
    const char content[] = "content";
    EXPECT_EQ(WriteCertificateFile(nullptr, KAVRO_CERT_FILE_NAME, content, 7), 0);
    EXPECT_EQ(WriteCertificateFile(client, nullptr, content, 7), 0);
    EXPECT_EQ(WriteCertificateFile(client, KAVRO_CERT_FILE_NAME, nullptr, 7), 0);
    EXPECT_EQ(WriteCertificateFile(client, KAVRO_CERT_FILE_NAME, content, 0), 0);
    EXPECT_EQ(WriteCertificateFile(client, KAVRO_CERT_FILE_NAME, content, -1), 0);
    EXPECT_FALSE(FileExists(Folder())) << "the folder was created";
    EXPECT_TRUE(Logs().empty());
}

TEST_F(CertificateStoreTest, FileInPlaceOfTheFolderIsLeftAlone) {
    WriteFile(Folder(), "not a folder");
    EXPECT_EQ(Write(KAVRO_CERT_FILE_NAME, "cert"), 0);
    EXPECT_EQ(ReadFile(Folder()), "not a folder");
    EXPECT_EQ(Logs(),
              std::vector<std::string>{"WriteCertificateFile failed. There is a file with name \"" + Folder() + "\""});
}

TEST_F(CertificateStoreTest, FolderThatCannotBeCreated) {
    SetFolder(dir / "missing-parent/certs");
    EXPECT_EQ(Write(KAVRO_CERT_FILE_NAME, "cert"), 0);
    EXPECT_EQ(Logs(),
              std::vector<std::string>{"WriteCertificateFile failed. mkdir, errno - " + std::to_string(ENOENT) + " (" +
                                       strerror(ENOENT) + "): the folder \"" + dir / "missing-parent/certs" + "\""});
}

TEST_F(CertificateStoreTest, FileThatCannotBeCreatedIsReportedUnderItsFinalPath) {
    MakeFolder();
    EXPECT_EQ(Write("missing/cert.crt", "cert"), 0);
    EXPECT_EQ(Logs(), std::vector<std::string>{"WriteCertificateFile failed. Could not open file \"" +
                                               InFolder("missing/cert.crt") + "\" for writing. errno " +
                                               std::to_string(ENOENT) + " (" + strerror(ENOENT) + ")"});
    EXPECT_TRUE(Entries(Folder()).empty());
}

TEST_F(CertificateStoreTest, FailedRenameLeavesWhatWasThere) {
    MakeFolder();
    // A non-empty folder under the final name cannot be replaced by a file.
    ASSERT_EQ(mkdir(InFolder(KAVRO_CERT_FILE_NAME).c_str(), 0700), 0);
    WriteFile(InFolder(KAVRO_CERT_FILE_NAME) + "/inside", "kept");
    EXPECT_EQ(Write(KAVRO_CERT_FILE_NAME, "new cert"), 0);
    EXPECT_EQ(ReadFile(InFolder(KAVRO_CERT_FILE_NAME) + "/inside"), "kept");
    EXPECT_EQ(Entries(Folder()), std::vector<std::string>{KAVRO_CERT_FILE_NAME}) << "a temporary file was left";
    EXPECT_EQ(Logs(), std::vector<std::string>{"WriteCertificateFile failed. Could not open file \"" +
                                               InFolder(KAVRO_CERT_FILE_NAME) + "\" for writing. errno " +
                                               std::to_string(EISDIR) + " (" + strerror(EISDIR) + ")"});
}

// Lowers the process's file size limit for a scope, so that writes beyond it
// fail with EFBIG (root is not exempt, unlike with file modes).
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        getrlimit(RLIMIT_FSIZE, &old_);
        oldHandler_ = signal(SIGXFSZ, SIG_IGN);
        rlimit lowered = old_;
        lowered.rlim_cur = bytes;
        ok_ = setrlimit(RLIMIT_FSIZE, &lowered) == 0;
    }
    ~FileSizeLimit() { Restore(); }
    void Restore() {
        if (ok_) {
            setrlimit(RLIMIT_FSIZE, &old_);
            signal(SIGXFSZ, oldHandler_);
            ok_ = false;
        }
    }
    bool ok() const { return ok_; }

private:
    rlimit old_{};
    sighandler_t oldHandler_ = SIG_DFL;
    bool ok_ = false;
};

TEST_F(CertificateStoreTest, FailedWriteLeavesTheOldFileWhole) {
    const std::string old = "-----BEGIN CERTIFICATE-----\nold and working\n-----END CERTIFICATE-----\n";
    ASSERT_EQ(Write(KAVRO_CERT_FILE_NAME, old), 1);
    int result = -1;
    {
        FileSizeLimit limit(100);
        ASSERT_TRUE(limit.ok());
        result = Write(KAVRO_CERT_FILE_NAME, std::string(4096, 'n'));
    }
    EXPECT_EQ(result, 0);
    EXPECT_EQ(ReadFile(InFolder(KAVRO_CERT_FILE_NAME)), old);
    EXPECT_EQ(Entries(Folder()), std::vector<std::string>{KAVRO_CERT_FILE_NAME}) << "a temporary file was left";
    EXPECT_EQ(Logs(), std::vector<std::string>{"WriteCertificateFile failed. Could not write in file \"" +
                                               InFolder(KAVRO_CERT_FILE_NAME) + "\", errno " + std::to_string(EFBIG) +
                                               " (" + strerror(EFBIG) + ")"});
}

TEST_F(CertificateStoreTest, ProvisionedOnlyWhenAllFourItemsExist) {
    enum Item { kFolder, kCa, kKey, kCert, kNone };
    for (int missing = kFolder; missing <= kNone; ++missing) {
        TempDir root;
        free(client->caFile);
        client->caFile = strdup((root / "ca.crt").c_str());
        SetFolder(root / "certs");
        if (missing != kCa) {
            WriteFile(root / "ca.crt", "");
        }
        if (missing != kFolder) {
            ASSERT_EQ(mkdir((root / "certs").c_str(), 0700), 0);
            if (missing != kKey) {
                WriteFile(root / "certs/" KAVRO_KEY_FILE_NAME, "");
            }
            if (missing != kCert) {
                WriteFile(root / "certs/" KAVRO_CERT_FILE_NAME, "");
            }
        }
        EXPECT_EQ(CheckCertificates(client), missing == kNone ? 1 : 0) << "missing item " << missing;
    }
    EXPECT_EQ(CheckCertificates(nullptr), 0);
    EXPECT_TRUE(Logs().empty());
}

TEST_F(CertificateStoreTest, FileInPlaceOfTheFolderIsNotProvisioned) {
    WriteFile(dir / "ca.crt", "");
    WriteFile(Folder(), "");
    EXPECT_EQ(CheckCertificates(client), 0);
}

TEST_F(CertificateStoreTest, DeleteRemovesKeyAndCertificateOnly) {
    WriteFile(dir / "ca.crt", "ca");
    ASSERT_EQ(Write(KAVRO_KEY_FILE_NAME, "key"), 1);
    ASSERT_EQ(Write(KAVRO_CERT_FILE_NAME, "cert"), 1);
    WriteFile(InFolder("other"), "other");
    EXPECT_EQ(DeleteCertificates(client), 0);
    EXPECT_EQ(Entries(Folder()), std::vector<std::string>{"other"});
    EXPECT_EQ(ReadFile(dir / "ca.crt"), "ca");
    EXPECT_EQ(DeleteCertificates(nullptr), 0);
}

TEST_F(CertificateStoreTest, DeleteStopsAtAMissingKey) {
    ASSERT_EQ(Write(KAVRO_CERT_FILE_NAME, "cert"), 1);
    EXPECT_EQ(DeleteCertificates(client), ENOENT);
    EXPECT_EQ(ReadFile(InFolder(KAVRO_CERT_FILE_NAME)), "cert");
}

TEST_F(CertificateStoreTest, DeleteReportsAMissingCertificateAfterRemovingTheKey) {
    ASSERT_EQ(Write(KAVRO_KEY_FILE_NAME, "key"), 1);
    EXPECT_EQ(DeleteCertificates(client), ENOENT);
    EXPECT_FALSE(FileExists(InFolder(KAVRO_KEY_FILE_NAME)));
}

// A removal that fails leaves files that make the next start count as
// provisioned: each is named with the system's reason. A folder with an
// entry in a file's place cannot be removed, by root either.
TEST_F(CertificateStoreTest, ARemovalThatFailsNamesEachFileAndTheReason) {
    const std::string notEmpty = strerror(ENOTEMPTY);
    for (const char* stuck : {KAVRO_KEY_FILE_NAME, KAVRO_CERT_FILE_NAME}) {
        SCOPED_TRACE(stuck);
        TempDir root;
        SetFolder(root / "certs");
        ASSERT_EQ(mkdir((root / "certs").c_str(), 0700), 0);
        for (const char* name : {KAVRO_KEY_FILE_NAME, KAVRO_CERT_FILE_NAME}) {
            if (strcmp(name, stuck) == 0) {
                ASSERT_EQ(mkdir((root / "certs/" + name).c_str(), 0700), 0);
                WriteFile(root / "certs/" + name + "/inside", "x");
            } else {
                WriteFile(root / "certs/" + name, name);
            }
        }
        logs.Clear();
        EXPECT_EQ(DeleteCertificates(client), ENOTEMPTY);
        const std::string key = root / "certs/" KAVRO_KEY_FILE_NAME;
        const std::string cert = root / "certs/" KAVRO_CERT_FILE_NAME;
        if (strcmp(stuck, KAVRO_KEY_FILE_NAME) == 0) {
            EXPECT_EQ(Logs(), std::vector<std::string>{"DeleteCertificates: the key \"" + key +
                                                       "\" cannot be removed: " + notEmpty + "; the certificate \"" +
                                                       cert + "\" is left beside it"});
            EXPECT_TRUE(FileExists(cert));
        } else {
            EXPECT_EQ(Logs(), std::vector<std::string>{"DeleteCertificates: the certificate \"" + cert +
                                                       "\" cannot be removed: " + notEmpty});
            EXPECT_FALSE(FileExists(key));
        }
    }
}

TEST(GetFileContent, WholeFileWithATerminator) {
    TempDir dir;
    for (size_t size : {1u, 1023u, 1024u, 1025u, 2048u, 5000u}) {
        std::string content(size, '\0');
        for (size_t i = 0; i < size; ++i) {
            content[i] = static_cast<char>((i * 7 + 3) % 256);
        }
        const std::string path = dir / ("file-" + std::to_string(size));
        WriteFile(path, content);
        char* text = GetFileContent(path.c_str());
        ASSERT_NE(text, nullptr) << size << " bytes";
        EXPECT_EQ(memcmp(text, content.data(), size), 0) << size << " bytes";
        EXPECT_EQ(text[size], '\0') << size << " bytes";
        free(text);
    }
}

TEST(GetFileContent, NothingToReadGivesNull) {
    TempDir dir;
    WriteFile(dir / "empty", "");
    EXPECT_EQ(GetFileContent((dir / "empty").c_str()), nullptr);
    EXPECT_EQ(GetFileContent((dir / "missing").c_str()), nullptr);
    EXPECT_EQ(GetFileContent(dir.path().c_str()), nullptr) << "a folder";
    EXPECT_EQ(GetFileContent(nullptr), nullptr);
}

}  // namespace
