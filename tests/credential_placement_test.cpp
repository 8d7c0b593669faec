// SPDX-License-Identifier: MIT
// What provisioning leaves in the certificate folder when it is cut short: a
// key never sits beside a certificate it does not match, and temporaries that
// a crash left behind (with key material in them) do not stay.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "flows/renewal.h"
#include "provisioning_fixture.h"

namespace {

using kavro_test::FakeConnection;
using kavro_test::FileExists;
using kavro_test::ProvisioningTest;
using kavro_test::WriteFile;

class CredentialPlacement : public ProvisioningTest {
protected:
    // The folder counts as provisioned only with a pair that belongs together.
    void ExpectNoMismatchedPair() {
        if (FileExists(dir / "certs/priv_key.key") && FileExists(dir / "certs/cert.crt")) {
            EXPECT_TRUE(StoredPairMatches()) << "a key sits beside a certificate it does not match";
        }
    }

    std::vector<std::string> FolderEntries() {
        std::vector<std::string> names;
        if (DIR* folder = opendir((dir / "certs").c_str())) {
            while (struct dirent* entry = readdir(folder)) {
                if (entry->d_name[0] != '.') {
                    names.push_back(entry->d_name);
                }
            }
            closedir(folder);
        }
        return names;
    }
};

// The authority file is missing for a while: the folder does not count as
// provisioned, and a new request is made. Once the file is back, the device
// must not count as provisioned with a pair that cannot connect.
TEST_F(CredentialPlacement, ANewKeyIsNotWrittenBesideTheOldCertificateWhileTheAuthorityIsMissing) {
    WriteCredentials("device-17");
    (void)KAVRO_ProvisionClient(client);
    ExpectNoMismatchedPair();
    WriteAuthority();
    ExpectNoMismatchedPair();
    if (CheckCertificates(client) == 1) {
        EXPECT_TRUE(StoredPairMatches());
    }
}

// A certificate without its key (the key was lost): the request's key must not
// join it, or a process that stops before the reply leaves a folder that
// counts as provisioned and can never connect.
TEST_F(CredentialPlacement, ANewKeyIsNotWrittenBesideAStaleCertificate) {
    WriteAuthority();
    WriteCredentials("device-17");
    ASSERT_EQ(remove((dir / "certs/priv_key.key").c_str()), 0);
    ASSERT_EQ(KAVRO_ProvisionClient(client), KAVRO_Error_Success);
    ExpectNoMismatchedPair();
    EXPECT_EQ(CheckCertificates(client), 0) << "the folder counts as provisioned before the reply";
    // The reply still completes the exchange.
    FakeConnection* c = mqtt.LastWithId("myid");
    ASSERT_NE(c, nullptr);
    ASSERT_TRUE(c->FireConnect(0));
    ASSERT_TRUE(c->FireMessage("/certBack/" + PendingDigest(), CertificateForKeyOnDisk("device-18")));
    EXPECT_EQ(events.Snapshot(), (std::vector<std::string>{Event(KAVRO_Error_Success)}));
    EXPECT_TRUE(StoredPairMatches());
    EXPECT_STREQ(KAVRO_GetClientId(client), "device-18");
}

// A crash inside the durable writer leaves its temporary (for the key: key
// material) beside the final file. The next start of a provisioning or of a
// renewal removes such leftovers and nothing else.
TEST_F(CredentialPlacement, TheNextProvisioningRemovesLeftoverTemporaries) {
    WriteAuthority();
    WriteCredentials("device-17");
    WriteFile(dir / "certs/priv_key.key.tmp-4242-0", "-----BEGIN PRIVATE KEY-----\nleft over\n");
    WriteFile(dir / "certs/cert.crt.tmp-4242-1", "half a certificate");
    WriteFile(dir / "certs/notes.txt", "the device program's own");
    EXPECT_EQ(KAVRO_ProvisionClient(client), KAVRO_Error_AlreadyProvisioned);
    std::vector<std::string> entries = FolderEntries();
    std::sort(entries.begin(), entries.end());
    EXPECT_EQ(entries, (std::vector<std::string>{"cert.crt", "notes.txt", "priv_key.key"}));
}

TEST_F(CredentialPlacement, TheNextRenewalRemovesLeftoverTemporaries) {
    WriteAuthority();
    WriteCredentials("device-17");
    ASSERT_EQ(KAVRO_ProvisionClient(client), KAVRO_Error_AlreadyProvisioned);
    ASSERT_EQ(KAVRO_Connect(client), KAVRO_Error_Success);
    WriteFile(dir / "certs/priv_key.key.tmp-4242-0", "-----BEGIN PRIVATE KEY-----\nleft over\n");
    EXPECT_EQ(kavro::RenewClientCertificate(client), KAVRO_Error_Success);
    EXPECT_FALSE(FileExists(dir / "certs/priv_key.key.tmp-4242-0"));
    EXPECT_TRUE(FileExists(dir / "certs/priv_key.key"));
}

}  // namespace
