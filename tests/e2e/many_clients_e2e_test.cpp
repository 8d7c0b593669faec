// SPDX-License-Identifier: MIT
// Many clients in one process, as a gateway that speaks for many devices
// runs them: a connection whose socket lies past descriptor 1023, and the
// first connections of a process made at once on many threads.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "e2e_device.h"
#include "e2e_support.h"
#include "test_pki.h"

namespace {

using kavro_e2e::Device;
using kavro_e2e::StackTest;

[[maybe_unused]] const auto* const libraryEnvironment =
    ::testing::AddGlobalTestEnvironment(new kavro_e2e::LibraryEnvironment);

// Devices that already hold a certificate of the stack's authority, so that
// the test's connections are the first of the process (a provisioning would
// connect before them). They share one key.
class Fleet {
public:
    explicit Fleet(kavro_e2e::Stack& stack)
        : stack_(stack),
          authority_{kavro_test::ReadFile(stack.CaKeyFile()), kavro_test::ReadFile(stack.CaFile())},
          keyPem_(kavro_test::MakePrivateKeyPem()) {}

    // The configuration of a provisioned device called `name`; the
    // device's KAVRO_ProvisionClient finds it so, without a connection.
    std::string Config(const std::string& name) {
        std::string config = stack_.WriteDeviceConfig(name);
        std::string certs = stack_.Temp() / (name + "/certs");
        mkdir(certs.c_str(), 0700);
        kavro_test::WriteFile(certs + "/priv_key.key", keyPem_);
        kavro_test::WriteFile(certs + "/cert.crt",
                              kavro_test::IssueCertificate(keyPem_, {{"CN", "fleet-" + name}}, &authority_));
        return config;
    }

private:
    kavro_e2e::Stack& stack_;
    kavro_test::TestAuthority authority_;
    std::string keyPem_;
};

// Open descriptors that push every later one past `above`, closed on every path.
class DescriptorBallast {
public:
    explicit DescriptorBallast(int above) {
        struct rlimit limit {};
        getrlimit(RLIMIT_NOFILE, &limit);
        const rlim_t wanted = static_cast<rlim_t>(above) + 1024;
        if (limit.rlim_cur < wanted) {
            limit.rlim_cur = limit.rlim_max == RLIM_INFINITY || limit.rlim_max >= wanted ? wanted : limit.rlim_max;
            setrlimit(RLIMIT_NOFILE, &limit);
        }
        for (;;) {
            int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
            if (fd < 0) {
                break;
            }
            fds_.push_back(fd);
            if (fd > above) {
                break;
            }
        }
    }
    ~DescriptorBallast() {
        for (int fd : fds_) {
            close(fd);
        }
    }
    DescriptorBallast(const DescriptorBallast&) = delete;
    DescriptorBallast& operator=(const DescriptorBallast&) = delete;

    int Highest() const { return fds_.empty() ? -1 : fds_.back(); }

private:
    std::vector<int> fds_;
};

TEST_F(StackTest, ADeviceWhoseSocketLiesPastDescriptor1023ConnectsAndIsAnswered) {
    Fleet fleet(stack);
    std::string config = fleet.Config("far");
    DescriptorBallast ballast(1100);
    ASSERT_GT(ballast.Highest(), 1100) << "could not open enough descriptors";

    Device device(config);
    ASSERT_NE(device.client(), nullptr) << device.CreateResult();
    ASSERT_EQ(KAVRO_ProvisionClient(device.client()), KAVRO_Error_AlreadyProvisioned);
    ASSERT_TRUE(device.Connect());
    std::optional<kavro_e2e::Call> pong = device.Answer(KAVRO_CheckConnection(device.client()), "OnCheckConnection");
    ASSERT_TRUE(pong) << device.History();
    EXPECT_EQ(pong->err, KAVRO_ApiError_NoError);
}

// libmosquitto sets up its TLS state on a process's first connection; fifty
// first connections at once must neither leak it nor race on it (the
// sanitizer passes run this test).
TEST_F(StackTest, FiftyFirstConnectionsMadeAtOnceAllConnect) {
    constexpr int kDevices = 50;
    Fleet fleet(stack);
    std::vector<std::unique_ptr<Device>> devices;
    for (int i = 0; i < kDevices; ++i) {
        devices.push_back(std::make_unique<Device>(fleet.Config("d" + std::to_string(i))));
        ASSERT_NE(devices.back()->client(), nullptr) << devices.back()->CreateResult();
        ASSERT_EQ(KAVRO_ProvisionClient(devices.back()->client()), KAVRO_Error_AlreadyProvisioned);
    }

    std::mutex mutex;
    std::condition_variable go;
    int ready = 0;
    std::vector<KAVRO_Error> results(kDevices, KAVRO_Error_Success);
    std::vector<std::thread> threads;
    for (int i = 0; i < kDevices; ++i) {
        threads.emplace_back([&, i] {
            {
                std::unique_lock<std::mutex> lock(mutex);
                ++ready;
                go.notify_all();
                go.wait(lock, [&] { return ready == kDevices; });
            }
            results[i] = KAVRO_Connect(devices[i]->client());
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    for (int i = 0; i < kDevices; ++i) {
        SCOPED_TRACE("device " + std::to_string(i));
        ASSERT_EQ(results[i], KAVRO_Error_Success);
        EXPECT_TRUE(devices[i]->Connected());
    }
}

}  // namespace
