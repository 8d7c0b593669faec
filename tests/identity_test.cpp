// SPDX-License-Identifier: MIT
// The device keeps its identity through a mistake of its configuration:
// what provisioning writes and returns for each state of the certificate
// folder and of the authority file, and the file and reason that every
// refusal names.
#include <dirent.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "provisioning_fixture.h"

namespace {

using kavro_test::Op;
using kavro_test::ProvisioningTest;

// Every entry of a folder with its content ("<dir>" for a folder); empty when
// the folder is missing.
std::map<std::string, std::string> Contents(const std::string& folder) {
    std::map<std::string, std::string> contents;
    DIR* entries = opendir(folder.c_str());
    if (entries == nullptr) {
        return contents;
    }
    while (struct dirent* entry = readdir(entries)) {
        std::string name = entry->d_name;
        if (name == "." || name == "..") {
            continue;
        }
        struct stat info {};
        std::string path = folder + "/" + name;
        bool isFolder = lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
        contents[name] = isFolder ? "<dir>" : kavro_test::ReadFile(path);
    }
    closedir(entries);
    return contents;
}

std::string SystemText(int error) { return strerror(error); }

class Identity : public ProvisioningTest {
protected:
    std::string Folder() { return dir / "certs"; }
    std::string Ca() { return dir / "ca.crt"; }
    void SetFolder(const std::string& folder) {
        free(client->certFolder);
        client->certFolder = strdup(folder.c_str());
    }
    // Error lines only: the connection's steps are not what is pinned here.
    std::vector<std::string> Errors() {
        std::vector<std::string> errors;
        for (const std::string& line : Logs()) {
            if (line.find("cannot be read") != std::string::npos || line.find("failed") != std::string::npos ||
                line.find("not a folder") != std::string::npos) {
                errors.push_back(line);
            }
        }
        return errors;
    }
};

enum class Pair { Matching, NotMatching, KeyOnly, CertificateOnly, Empty };
enum class CaState { Present, Missing, Unreadable };

const char* Name(Pair p) {
    switch (p) {
        case Pair::Matching: return "pair matching";
        case Pair::NotMatching: return "pair not matching";
        case Pair::KeyOnly: return "key only";
        case Pair::CertificateOnly: return "certificate only";
        case Pair::Empty: return "empty";
    }
    return "?";
}
const char* Name(CaState a) {
    switch (a) {
        case CaState::Present: return "authority present";
        case CaState::Missing: return "authority missing";
        case CaState::Unreadable: return "authority unreadable";
    }
    return "?";
}

// A missing or unreadable authority file never reads as a new device: the
// folder stays as it was, whatever it holds, and the line names the file.
// With the authority in place, only a folder without a pair gets a new key;
// a certificate without its key is set aside first.
TEST_F(Identity, WhatProvisioningWritesForEachFolderAndAuthorityFile) {
    const std::string key = kavro_test::MakePrivateKeyPem();
    const std::string certificate = CertificateFor(key, "device-17");
    const std::string otherCertificate = CertificateFor(kavro_test::MakePrivateKeyPem(), "device-18");
    for (Pair pair : {Pair::Matching, Pair::NotMatching, Pair::KeyOnly, Pair::CertificateOnly, Pair::Empty}) {
        for (CaState authority : {CaState::Present, CaState::Missing, CaState::Unreadable}) {
            SCOPED_TRACE(std::string(Name(pair)) + ", " + Name(authority));
            kavro_test::TempDir root;
            free(client->caFile);
            client->caFile = strdup((root / "ca.crt").c_str());
            SetFolder(root / "certs");
            if (authority == CaState::Present) {
                kavro_test::WriteFile(root / "ca.crt", Authority().certPem);
            } else if (authority == CaState::Unreadable) {
                ASSERT_EQ(mkdir((root / "ca.crt").c_str(), 0700), 0);  // read(2) gives EISDIR, also to root
            }
            if (pair != Pair::Empty) {
                ASSERT_EQ(mkdir((root / "certs").c_str(), 0700), 0);
            }
            if (pair == Pair::Matching || pair == Pair::NotMatching || pair == Pair::KeyOnly) {
                kavro_test::WriteFile(root / "certs/priv_key.key", key);
            }
            if (pair == Pair::Matching || pair == Pair::CertificateOnly) {
                kavro_test::WriteFile(root / "certs/cert.crt", certificate);
            } else if (pair == Pair::NotMatching) {
                kavro_test::WriteFile(root / "certs/cert.crt", otherCertificate);
            }
            const auto before = Contents(root / "certs");
            mqtt.Reset();
            logs.Clear();
            events.Clear();

            KAVRO_Error err = KAVRO_ProvisionClient(client);
            const auto after = Contents(root / "certs");
            if (authority != CaState::Present) {
                EXPECT_EQ(err, KAVRO_Error_TlsSetFailed);
                EXPECT_EQ(after, before) << "nothing is written";
                EXPECT_EQ(kavro_test::FileExists(root / "certs"), pair != Pair::Empty);
                EXPECT_TRUE(mqtt.Connections().empty());
                const std::string reason = SystemText(authority == CaState::Missing ? ENOENT : EISDIR);
                EXPECT_EQ(Logs(), (std::vector<std::string>{
                                      "KAVRO_ProvisionClient: the authority certificate (CaFile) \"" + root / "ca.crt" +
                                      "\" cannot be read: " + reason + "; nothing is written"}));
                EXPECT_EQ(events.Count(), 0u);
                continue;
            }
            switch (pair) {
                case Pair::Matching:
                case Pair::NotMatching:
                    // Which key a certificate belongs to is the TLS set-up's
                    // to find; the stored pair is the device's identity.
                    EXPECT_EQ(err, KAVRO_Error_AlreadyProvisioned);
                    EXPECT_EQ(after, before);
                    EXPECT_TRUE(mqtt.Connections().empty());
                    break;
                case Pair::KeyOnly:
                    EXPECT_EQ(err, KAVRO_Error_Success);
                    EXPECT_EQ(after.size(), 1u);
                    ASSERT_EQ(after.count("priv_key.key"), 1u);
                    EXPECT_NE(after.at("priv_key.key"), key) << "a key without certificate is replaced";
                    break;
                case Pair::CertificateOnly:
                    EXPECT_EQ(err, KAVRO_Error_Success);
                    EXPECT_EQ(after.size(), 2u);
                    EXPECT_EQ(after.count("cert.crt"), 0u);
                    EXPECT_EQ(after.count("priv_key.key"), 1u);
                    ASSERT_EQ(after.count("cert.crt.stale"), 1u);
                    EXPECT_EQ(after.at("cert.crt.stale"), certificate);
                    break;
                case Pair::Empty:
                    EXPECT_EQ(err, KAVRO_Error_Success);
                    EXPECT_EQ(after.size(), 1u);
                    EXPECT_EQ(after.count("priv_key.key"), 1u);
                    EXPECT_EQ(kavro_test::FileMode(root / "certs"), 0700);
                    break;
            }
            if (err == KAVRO_Error_Success) {
                EXPECT_NE(mqtt.LastWithId("myid"), nullptr);
                EXPECT_FALSE(PendingDigest().empty());
            }
            EXPECT_TRUE(Errors().empty()) << Errors().front();
            DeleteClient();
            mqtt.Reset();
            KAVRO_Error made = KAVRO_Error_Unknown;
            client = NewClientInternal((dir / "client.conf").c_str(), this, &made, kavro_test::RecordingMqtt::Create,
                                       kavro_test::RecordingMqtt::Destroy);
            ASSERT_EQ(made, KAVRO_Error_Success);
            ASSERT_EQ(KAVRO_LogCallbackSet(client, OnLogCapture), KAVRO_Error_Success);
            ASSERT_EQ(KAVRO_ProvisionClientCallbackSet(client, OnProvisionClient), KAVRO_Error_Success);
        }
    }
}

// Each file or folder that cannot be read is named with the system's reason;
// nothing in the folder changes. Made with loops of links and folders in a
// file's place, which stop root as well as anyone.
TEST_F(Identity, EveryRefusalNamesTheFileAndTheReason) {
    const std::string key = kavro_test::MakePrivateKeyPem();
    const std::string certificate = CertificateFor(key, "device-17");
    const std::string loop = SystemText(ELOOP);
    const std::string isFolder = SystemText(EISDIR);
    WriteAuthority();
    const struct {
        const char* what;
        std::function<void(const std::string& folder)> make;
        KAVRO_Error err;
        std::string line;  // with FOLDER for the folder's path
    } cases[] = {
        {"a folder that cannot be looked into",
         [](const std::string& f) { ASSERT_EQ(symlink(f.c_str(), f.c_str()), 0); }, KAVRO_Error_TlsSetFailed,
         "KAVRO_ProvisionClient: the certificate folder (CertFolder) \"FOLDER\" cannot be read: " + loop +
             "; nothing is written"},
        {"a file in the folder's place", [](const std::string& f) { kavro_test::WriteFile(f, "x"); },
         KAVRO_Error_CreatePrivateKey, "WriteCertificateFile failed. There is a file with name \"FOLDER\""},
        {"a key that cannot be looked up",
         [&](const std::string& f) {
             ASSERT_EQ(mkdir(f.c_str(), 0700), 0);
             ASSERT_EQ(symlink((f + "/priv_key.key").c_str(), (f + "/priv_key.key").c_str()), 0);
             kavro_test::WriteFile(f + "/cert.crt", certificate);
         },
         KAVRO_Error_TlsSetFailed,
         "KAVRO_ProvisionClient: the key \"FOLDER/priv_key.key\" cannot be read: " + loop + "; nothing is written"},
        {"a key that cannot be read, without certificate",
         [&](const std::string& f) {
             ASSERT_EQ(mkdir(f.c_str(), 0700), 0);
             ASSERT_EQ(mkdir((f + "/priv_key.key").c_str(), 0700), 0);
         },
         KAVRO_Error_TlsSetFailed,
         "KAVRO_ProvisionClient: the key \"FOLDER/priv_key.key\" cannot be read: " + isFolder + "; nothing is written"},
        {"a certificate that cannot be read",
         [&](const std::string& f) {
             ASSERT_EQ(mkdir(f.c_str(), 0700), 0);
             kavro_test::WriteFile(f + "/priv_key.key", key);
             ASSERT_EQ(mkdir((f + "/cert.crt").c_str(), 0700), 0);
         },
         KAVRO_Error_TlsSetFailed,
         "KAVRO_ProvisionClient: the certificate \"FOLDER/cert.crt\" cannot be read: " + isFolder +
             "; nothing is written"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        kavro_test::TempDir root;
        const std::string folder = root / "certs";
        SetFolder(folder);
        c.make(folder);
        const auto before = Contents(folder);
        logs.Clear();
        mqtt.Reset();
        EXPECT_EQ(KAVRO_ProvisionClient(client), c.err);
        std::string line = c.line;
        line.replace(line.find("FOLDER"), 6, folder);
        EXPECT_EQ(Logs(), std::vector<std::string>{line});
        EXPECT_EQ(Contents(folder), before);
        EXPECT_TRUE(mqtt.Connections().empty());
    }

    // A folder whose parent is missing is not made (a typo would grow a
    // tree); the line names the folder and the reason.
    logs.Clear();
    const std::string deep = dir / "no/such/certs";
    SetFolder(deep);
    EXPECT_EQ(KAVRO_ProvisionClient(client), KAVRO_Error_CreatePrivateKey);
    EXPECT_EQ(Errors(),
              (std::vector<std::string>{"WriteCertificateFile failed. mkdir, errno - " + std::to_string(ENOENT) + " (" +
                                        SystemText(ENOENT) + "): the folder \"" + deep + "\""}));
    EXPECT_FALSE(kavro_test::FileExists(dir / "no"));
    EXPECT_TRUE(mqtt.Connections().empty());

    // Where the process's rights refuse a folder (not for root), the
    // system's own words say so.
    if (geteuid() != 0) {
        kavro_test::TempDir root;
        const std::string folder = root / "certs";
        ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
        kavro_test::WriteFile(folder + "/priv_key.key", key);
        ASSERT_EQ(chmod(folder.c_str(), 0), 0);
        SetFolder(folder);
        logs.Clear();
        EXPECT_EQ(KAVRO_ProvisionClient(client), KAVRO_Error_TlsSetFailed);
        EXPECT_EQ(Logs(), std::vector<std::string>{"KAVRO_ProvisionClient: the key \"" + folder +
                                                   "/priv_key.key\" cannot be read: " + SystemText(EACCES) +
                                                   "; nothing is written"});
        chmod(folder.c_str(), 0700);
    }
}

// When the TLS set-up refuses the files at a connection, the line says which
// of them cannot be read, and why.
TEST_F(Identity, ARefusedTlsSetUpNamesTheFileThatCannotBeRead) {
    WriteAuthority();
    ASSERT_EQ(mkdir(Folder().c_str(), 0700), 0);
    ASSERT_EQ(mkdir((Folder() + "/priv_key.key").c_str(), 0700), 0);
    kavro_test::WriteFile(Folder() + "/cert.crt", "certificate");
    SetClientId("device-17");
    mqtt.SetResult(Op::TlsSet, MOSQ_ERR_INVAL);
    EXPECT_EQ(KAVRO_Connect(client), KAVRO_Error_TlsSetFailed);
    EXPECT_EQ(Errors(), (std::vector<std::string>{"TLS set-up: the key \"" + Folder() +
                                                  "/priv_key.key\" cannot be read: " + SystemText(EISDIR)}));
    mqtt.Reset();
}

}  // namespace
