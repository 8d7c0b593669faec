// SPDX-License-Identifier: MIT
// Running out of memory is a code, never an abort: every exported entry
// point of the public header is called with its Nth allocation failing, for
// N = 1, 2, ... until a call makes no further allocation, and no C++
// exception may leave it (one would reach this test as an exception, or end
// the process through std::terminate).
//
// The failures are injected by this program's own operator new (every form)
// and, outside the sanitizers (which own malloc), by its malloc, calloc
// and realloc, which the library, json-c and OpenSSL all reach. Only the
// calling thread is armed: the library's own threads run unhindered.
#include <ctype.h>
#include <dirent.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "kavro_client.h"
#include "test_pki.h"
#include "test_support.h"

// The replacements below pair malloc with free by design; GCC's check of
// new against free cannot see that operator new is this file's own.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// In such a build Allocate goes through the sanitizer's malloc, and only allocations made with
// operator new count towards n.
#define KAVRO_TEST_MALLOC 0
#else
#define KAVRO_TEST_MALLOC 1
#endif

namespace {

// The allocation countdown of the calling thread: 0 is unarmed; n > 0 fails
// the nth allocation from now (and every later one until disarmed).
thread_local long countdown = 0;
// Refusals on this thread since the last Armed was made. Above 0, the call under test reached its
// nth allocation.
thread_local long failures = 0;

// Decides the fate of one allocation. With countdown at 3, the first two calls pass and bring it
// to 2 and then 1; the third and every later one are refused until countdown is set to 0.
bool ShouldFail() {
    if (countdown <= 0) {
        return false;
    }
    if (countdown > 1) {
        --countdown;
        return false;
    }
    // The countdown stays at 1 here, which makes the shortage last: error paths and clean-up code
    // run without memory too, not just the one allocation.
    ++failures;
    return true;
}

}  // namespace

#if KAVRO_TEST_MALLOC
extern "C" {
// glibc's own names for its allocator. The definitions below take over the public names, so they
// need these to reach the real heap; calling malloc from within malloc would recurse.
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* pointer, size_t size);

// free is left alone: the blocks handed out here come from glibc's heap, where free returns them.
void* malloc(size_t size) {
    if (ShouldFail()) {
        // C callers may read errno after a null result, so a refusal sets it as a real shortage
        // would.
        errno = ENOMEM;
        return nullptr;
    }
    return __libc_malloc(size);
}
void* calloc(size_t count, size_t size) {
    if (ShouldFail()) {
        errno = ENOMEM;
        return nullptr;
    }
    // The product of count and size is not formed here; __libc_calloc does that with its own
    // overflow check.
    return __libc_calloc(count, size);
}
void* realloc(void* pointer, size_t size) {
    // Refusing before the real call leaves the old block untouched and still owned by the caller,
    // as realloc promises on failure. A shrinking realloc counts as an allocation as well.
    if (ShouldFail()) {
        errno = ENOMEM;
        return nullptr;
    }
    return __libc_realloc(pointer, size);
}
}
#endif

namespace {

// The common source of the unaligned operator new forms. It reports a refusal as null and leaves
// it to the caller to throw or to pass the null on.
void* Allocate(size_t size) {
    if (ShouldFail()) {
        return nullptr;
    }
    // Around malloc, not through it, so that one allocation counts once.
#if KAVRO_TEST_MALLOC
    return __libc_malloc(size != 0 ? size : 1);
#else
    // Zero bytes become one: malloc(0) may return null, which operator new would take for a
    // failure, though it has to return a real pointer for size 0.
    return malloc(size != 0 ? size : 1);
#endif
}

// posix_memalign is not among the functions replaced above, so an aligned request is counted once,
// by the ShouldFail here, in either kind of build.
void* AllocateAligned(size_t size, std::align_val_t alignment) {
    if (ShouldFail()) {
        return nullptr;
    }
    void* pointer = nullptr;
    // The failure comes as a return code, and the pointer is used only when that is 0. The
    // compiler picks the aligned forms for alignments above the default one, which meets
    // posix_memalign's demand for a power of two that is a multiple of sizeof(void*).
    return posix_memalign(&pointer, static_cast<size_t>(alignment), size != 0 ? size : 1) == 0 ? pointer : nullptr;
}

}  // namespace

// Replaces the global operator for the whole program, gtest included; a thread that is not armed
// just gets its memory. No new-handler is asked: a null from Allocate becomes bad_alloc at once.
void* operator new(size_t size) {
    void* pointer = Allocate(size);
    if (pointer == nullptr) {
        throw std::bad_alloc();
    }
    return pointer;
}
void* operator new[](size_t size) { return operator new(size); }
// Goes to Allocate directly, not through the throwing form, so nothing is thrown inside a noexcept
// function.
void* operator new(size_t size, const std::nothrow_t&) noexcept { return Allocate(size); }
void* operator new[](size_t size, const std::nothrow_t&) noexcept { return Allocate(size); }
void* operator new(size_t size, std::align_val_t alignment) {
    void* pointer = AllocateAligned(size, alignment);
    if (pointer == nullptr) {
        throw std::bad_alloc();
    }
    return pointer;
}
void* operator new[](size_t size, std::align_val_t alignment) { return operator new(size, alignment); }
void* operator new(size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    return AllocateAligned(size, alignment);
}
void* operator new[](size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    return AllocateAligned(size, alignment);
}
// One free serves every delete form, because malloc, __libc_malloc and posix_memalign all give
// blocks that free accepts. Size and alignment can be ignored, since free needs the pointer alone.
void operator delete(void* pointer) noexcept { free(pointer); }
void operator delete[](void* pointer) noexcept { free(pointer); }
void operator delete(void* pointer, size_t) noexcept { free(pointer); }
void operator delete[](void* pointer, size_t) noexcept { free(pointer); }
void operator delete(void* pointer, std::align_val_t) noexcept { free(pointer); }
void operator delete[](void* pointer, std::align_val_t) noexcept { free(pointer); }
void operator delete(void* pointer, size_t, std::align_val_t) noexcept { free(pointer); }
void operator delete[](void* pointer, size_t, std::align_val_t) noexcept { free(pointer); }

namespace {

// Ends the failures before a check of the test allocates.
void Disarm() { countdown = 0; }

using kavro_test::TempDir;
using kavro_test::WriteFile;

// Arms the calling thread for the length of a scope.
class Armed {
public:
    // Counting starts with the next allocation of this thread, so nothing that allocates may stand
    // between this object and the call under test. Clearing failures here makes Injected speak of
    // this scope alone.
    explicit Armed(long n) {
        failures = 0;
        countdown = n;
    }
    // Sets 0 and does not restore an earlier value, so these scopes must not be nested. The count
    // of failures is kept.
    ~Armed() { countdown = 0; }
    Armed(const Armed&) = delete;
    Armed& operator=(const Armed&) = delete;
    // Whether the nth allocation came (and failed).
    static bool Injected() { return failures > 0; }
};

// One device's files: an authority, and (for a provisioned one) a key and a
// certificate for it; the ports are closed, so connections never come up
// and requests are held.
class Device {
public:
    // The authority, key and certificate are static: the first Device makes them and every later
    // one only writes them out again. A walk makes a Device for each step, so generating keys each
    // time would dominate its run time.
    explicit Device(bool provisioned) {
        static const kavro_test::TestAuthority authority = kavro_test::MakeAuthority();
        static const std::string key = kavro_test::MakePrivateKeyPem();
        static const std::string certificate = kavro_test::IssueCertificate(key, {{"CN", "alloc-device"}}, &authority);
        WriteFile(dir / "ca.crt", authority.certPem);
        if (provisioned) {
            // Made only for a provisioned device; otherwise CertFolder names a folder that this
            // constructor has not created. The mode 0700 keeps the private key's folder to its
            // owner.
            mkdir((dir / "certs").c_str(), 0700);
            WriteFile(dir / "certs/priv_key.key", key);
            WriteFile(dir / "certs/cert.crt", certificate);
        }
        WriteFile(config, "MqttHost 127.0.0.1\nMqttPort 1\nMqttProvisionPort 1\nCaFile " + (dir / "ca.crt") +
                              "\nCertFolder " + (dir / "certs") + "\nMqttDisconnectTimeout 0\n");
    }
    TempDir dir;
    // Must stay declared after dir: members are initialised in declaration order, and this path is
    // built from dir.
    const std::string config = dir / "device.conf";
};

// The client of an entry point: none, made, provisioned (its id known), or
// connecting (KAVRO_Connect called; the closed port keeps it trying).
enum class State { None, Made, Provisioned, Connecting };

// Each state includes the steps of those before it: Connecting is made, then provisioned, then
// connected. It runs unarmed, so failures hit only the call under test. Null is the normal answer
// for None but a failed set-up for the others, so the caller has to look at the state too.
KAVRO_Client* Prepare(State state, const Device& device) {
    if (state == State::None) {
        return nullptr;
    }
    KAVRO_Error err = KAVRO_Error_Unknown;
    KAVRO_Client* client = KAVRO_NewClient(device.config.c_str(), nullptr, &err);
    EXPECT_NE(client, nullptr) << "error " << err;
    if (client == nullptr || state == State::Made) {
        return client;
    }
    // The device's folder already holds a key and a certificate, hence this code. A row with
    // provisioned set to false therefore cannot ask for a state beyond Made.
    EXPECT_EQ(KAVRO_ProvisionClient(client), KAVRO_Error_AlreadyProvisioned);
    if (state == State::Connecting) {
        EXPECT_EQ(KAVRO_Connect(client), KAVRO_Error_Success);
    }
    return client;
}

// These callbacks are empty, so none of the allocations counted during a call come from the test's
// own handlers.
void OnAnyProvision(KAVRO_Client*, void*, KAVRO_Error) {}
void OnAnyLog(KAVRO_Client*, const char*, void*) {}
void OnAnyLevelLog(KAVRO_Client*, KAVRO_LogLevel, const char*, void*) {}
void OnAnyLibLog(KAVRO_LogLevel, const char*, void*) {}
void OnAnyRenewal(KAVRO_Client*, void*, KAVRO_Error) {}

// One row of the walk: Prepare brings a client to the state, then call runs armed on it. The test
// finds its row again by name, so each name must be unique.
struct EntryPoint {
    const char* name;
    State state;
    // Makes the call; gives its result as an int (0 for a call without one).
    std::function<int(KAVRO_Client*)> call;
    // Rows that leave this out get true; the row that provisions a new device sets false.
    bool provisioned = true;  // the folder holds a key and a certificate
};

// Runs inside the armed call, so the container may be null or lack entries whose addition failed.
// The results of the additions are dropped: the walk asks only that no exception escapes. The
// caller destroys the container.
KAVRO_MetricSchemaContainer* Schema() {
    KAVRO_MetricSchemaContainer* schema = KAVRO_CreateMetricSchemaContainer();
    if (schema != nullptr) {
        (void)KAVRO_AddStandardMetricSchema(schema, "t", "temperature", KAVRO_ValueUnit_SICelsius);
        (void)KAVRO_AddCustomMetricSchema(schema, "m", "mode", KAVRO_ValueType_Integer, "a mode");
    }
    return schema;
}

// Adds several kinds of value and a time stamp, so that one walk passes through each of these
// adders. After a refusal the remaining adders still run, with memory still short. The caller
// destroys the result, which may be null.
KAVRO_MetricValueContainer* Values() {
    KAVRO_MetricValueContainer* values = KAVRO_CreateMetricValueContainer();
    if (values != nullptr) {
        (void)KAVRO_AddIntegerMetricValue(values, 7, "m1");
        (void)KAVRO_AddDoubleMetricValue(values, 1.5, "m2");
        (void)KAVRO_AddBoolMetricValue(values, 1, "m3");
        (void)KAVRO_AddStringMetricValue(values, "low", "m4");
        (void)KAVRO_AddEpochTimeStamp(values, 1766000000);
    }
    return values;
}

// Builds the table afresh on each call. The rows and their order do not depend on config, so an
// index into EntryPoints("") finds the same row in a table made for a real device. Lambdas that
// need the path hold their own copy.
std::vector<EntryPoint> EntryPoints(const std::string& config) {
    const char* metricIds[] = {"m1", "m2"};
    (void)metricIds;
    return {
        {"KAVRO_LibInit", State::None, [](KAVRO_Client*) { return KAVRO_LibInit(); }},
        {"KAVRO_LibCleanup", State::None, [](KAVRO_Client*) { return KAVRO_LibCleanup(); }},
        {"KAVRO_LibLogCallbackSet", State::None,
         [](KAVRO_Client*) {
             int err = KAVRO_LibLogCallbackSet(OnAnyLibLog, nullptr);
             (void)KAVRO_LibLogCallbackSet(nullptr, nullptr);
             // The first call's result is the one reported. The second call has already taken the
             // callback out, so it does not stay set for later entry points.
             return err;
         }},
        {"KAVRO_NewClient", State::None,
         [config](KAVRO_Client*) {
             // Starting from Unknown shows up a failure that sets no code: Unknown is neither of
             // the two codes accepted below.
             KAVRO_Error err = KAVRO_Error_Unknown;
             KAVRO_Client* made = KAVRO_NewClient(config.c_str(), nullptr, &err);
             // The checks and the deletion below need memory. Disarm leaves failures as it is, so
             // Injected still tells the test whether the nth allocation was reached.
             Disarm();
             if (made == nullptr) {
                 // The system's own refusal to start the checking thread
                 // (EAGAIN) keeps its code.
                 EXPECT_TRUE(err == KAVRO_Error_NoMemory || err == KAVRO_Error_ThreadCreate)
                     << "a client that cannot be made for want of memory gave " << KAVRO_ErrorName(err);
             }
             if (made != nullptr) {
                 // This row has the state None, so the test body never learns of this client; it
                 // must be deleted here, and with memory back that has to succeed.
                 EXPECT_EQ(KAVRO_DeleteClient(made), KAVRO_Error_Success);
             }
             return static_cast<int>(err);
         }},
        {"KAVRO_NewClient with a refused file", State::None,
         [missing = config + ".missing"](KAVRO_Client*) {
             // No file is written at this path, so the call has to fail for every n, including the
             // last step, where nothing is refused. This walks the error path of opening the
             // configuration.
             KAVRO_Error err = KAVRO_Error_Unknown;
             KAVRO_Client* made = KAVRO_NewClient(missing.c_str(), nullptr, &err);
             Disarm();
             EXPECT_EQ(made, nullptr);
             return static_cast<int>(err);
         }},
        {"KAVRO_DeleteClient", State::Connecting, [](KAVRO_Client* c) { return KAVRO_DeleteClient(c); }},
        {"KAVRO_ProvisionClient, provisioned", State::Made, [](KAVRO_Client* c) { return KAVRO_ProvisionClient(c); }},
        {"KAVRO_ProvisionClient, a new device", State::Made,
         [](KAVRO_Client* c) {
             (void)KAVRO_ProvisionClientCallbackSet(c, OnAnyProvision);
             // With no key in the folder this takes the path of a new device, the long walk that
             // kStride is for.
             return KAVRO_ProvisionClient(c);
         },
         false},
        {"KAVRO_GetClientId", State::Provisioned, [](KAVRO_Client* c) { return KAVRO_GetClientId(c) != nullptr; }},
        {"KAVRO_Connect", State::Provisioned, [](KAVRO_Client* c) { return KAVRO_Connect(c); }},
        {"KAVRO_Disconnect", State::Connecting, [](KAVRO_Client* c) { return KAVRO_Disconnect(c); }},
        {"callback setters", State::Made,
         [](KAVRO_Client* c) {
             (void)KAVRO_LogCallbackSet(c, OnAnyLog);
             (void)KAVRO_LogLevelCallbackSet(c, OnAnyLevelLog);
             (void)KAVRO_LogLevelSet(c, KAVRO_LogLevel_Info);
             (void)KAVRO_ConnectCallbackSet(c, OnAnyProvision);
             (void)KAVRO_DisconnectCallbackSet(c, OnAnyProvision);
             (void)KAVRO_ProvisionClientCallbackSet(c, OnAnyProvision);
             (void)KAVRO_CreateSensorCallbackSet(c, nullptr);
             (void)KAVRO_UpdateSensorCallbackSet(c, nullptr);
             (void)KAVRO_DeleteSensorCallbackSet(c, nullptr);
             (void)KAVRO_CreateMetricsCallbackSet(c, nullptr);
             (void)KAVRO_UpdateMetricsCallbackSet(c, nullptr);
             (void)KAVRO_DeleteMetricsCallbackSet(c, nullptr);
             (void)KAVRO_PushMetricValuesCallbackSet(c, nullptr);
             (void)KAVRO_ListSensorsCallbackSet(c, nullptr);
             (void)KAVRO_DescribeMetricCallbackSet(c, nullptr);
             (void)KAVRO_CheckConnectionCallbackSet(c, nullptr);
             (void)KAVRO_CreateSensorJobCallbackSet(c, nullptr);
             (void)KAVRO_DeleteSensorJobCallbackSet(c, nullptr);
             // All setters share one walk: a refusal in one does not keep the later ones from
             // running, and only this last result is returned.
             return KAVRO_DeprovisionClientCallbackSet(c, nullptr);
         }},
        {"KAVRO_CreateSensor", State::Connecting, [](KAVRO_Client* c) { return KAVRO_CreateSensor(c, "Boiler"); }},
        {"KAVRO_UpdateSensor", State::Connecting,
         [](KAVRO_Client* c) { return KAVRO_UpdateSensor(c, "s1", "Boiler"); }},
        {"KAVRO_DeleteSensor", State::Connecting, [](KAVRO_Client* c) { return KAVRO_DeleteSensor(c, "s1"); }},
        {"KAVRO_ReportClientError", State::Connecting,
         [](KAVRO_Client* c) { return KAVRO_ReportClientError(c, 3, "overheated"); }},
        {"KAVRO_ReportSensorError", State::Connecting,
         [](KAVRO_Client* c) { return KAVRO_ReportSensorError(c, "s1", 3, "overheated"); }},
        {"KAVRO_ReportMetricError", State::Connecting,
         [](KAVRO_Client* c) { return KAVRO_ReportMetricError(c, "s1", "m1", 3, "overheated"); }},
        {"KAVRO_ListSensors", State::Connecting, [](KAVRO_Client* c) { return KAVRO_ListSensors(c); }},
        {"KAVRO_DescribeMetric", State::Connecting,
         [](KAVRO_Client* c) { return KAVRO_DescribeMetric(c, "s1", "m1"); }},
        {"KAVRO_CheckConnection", State::Connecting, [](KAVRO_Client* c) { return KAVRO_CheckConnection(c); }},
        {"KAVRO_DeprovisionClient", State::Connecting, [](KAVRO_Client* c) { return KAVRO_DeprovisionClient(c); }},
        {"CheckClientCertificateExpirationDate", State::Connecting,
         [](KAVRO_Client* c) { return CheckClientCertificateExpirationDate(c, OnAnyRenewal); }},
        {"CheckCAExpirationDate", State::Connecting,
         [](KAVRO_Client* c) { return CheckCAExpirationDate(c, OnAnyRenewal); }},
        {"metric definitions", State::None,
         [](KAVRO_Client*) {
             KAVRO_MetricSchemaContainer* schema = Schema();
             if (schema != nullptr) {
                 (void)KAVRO_AddMetricUpdateSchema(schema, "m1", "mode", "changed");
             }
             // The schema is null when its creation was refused, so the destroyer is walked with
             // null as well.
             return KAVRO_DestroyMetricSchemaContainer(schema);
         }},
        {"metric values", State::None, [](KAVRO_Client*) { return KAVRO_DestroyMetricValueContainer(Values()); }},
        {"KAVRO_CreateMetrics", State::Connecting,
         [](KAVRO_Client* c) {
             KAVRO_MetricSchemaContainer* schema = Schema();
             // Depending on n, the schema given here is complete, partly filled or null. It stays
             // the caller's, which destroys it whatever the result.
             int err = KAVRO_CreateMetrics(c, "s1", schema);
             (void)KAVRO_DestroyMetricSchemaContainer(schema);
             return err;
         }},
        {"KAVRO_UpdateMetrics", State::Connecting,
         [](KAVRO_Client* c) {
             // Not tested for null: when creation is refused, the null goes on into the adder, the
             // update call and the destroyer, which all have to take it.
             KAVRO_MetricSchemaContainer* schema = KAVRO_CreateMetricSchemaContainer();
             (void)KAVRO_AddMetricUpdateSchema(schema, "m1", "mode", "changed");
             int err = KAVRO_UpdateMetrics(c, "s1", schema);
             (void)KAVRO_DestroyMetricSchemaContainer(schema);
             return err;
         }},
        {"KAVRO_PushMetricValues", State::Connecting,
         [](KAVRO_Client* c) {
             KAVRO_MetricValueContainer* values = Values();
             int err = KAVRO_PushMetricValues(c, "s1", values);
             (void)KAVRO_DestroyMetricValueContainer(values);
             return err;
         }},
        {"KAVRO_DeleteMetrics", State::Connecting,
         [](KAVRO_Client* c) {
             const char* ids[] = {"m1", "m2"};
             return KAVRO_DeleteMetrics(c, "s1", ids, 2);
         }},
        {"texts, names and version", State::None,
         [](KAVRO_Client*) {
             (void)KAVRO_ErrorString(KAVRO_Error_TlsSetFailed);
             (void)KAVRO_ApiErrorString(KAVRO_ApiError_UnknownSensorId);
             (void)KAVRO_ErrorName(KAVRO_Error_TlsSetFailed);
             (void)KAVRO_ApiErrorName(KAVRO_ApiError_UnknownSensorId);
             // The pointer is reduced to 1 or 0 because a row gives an int; the test acts on the
             // result only for KAVRO_DeleteClient.
             return KAVRO_GetVersion(nullptr, nullptr, nullptr) != nullptr;
         }},
        {"destroyers of null records", State::None,
         [](KAVRO_Client*) {
             KAVRO_DestroySensorsInfo(nullptr);
             KAVRO_DestroySensorMetadata(nullptr);
             KAVRO_DestroyMetricMetadata(nullptr);
             KAVRO_DestroyCreatedMetrics(nullptr);
             return 0;
         }},
    };
}

// Beyond this many, a call is walked in steps (key generation makes
// thousands of allocations, each walk step a new key).
constexpr long kEveryAllocation = 300;
// With n stepping 300, 397, 494, the allocations in between are never the first to fail, but they
// do fail after an earlier one, since a refusal lasts.
constexpr long kStride = 97;
// Bounds the walk at 709 calls: 299 single steps and 410 strides. A call that still meets a
// refusal at the last of them fails the test.
constexpr long kLimit = 40000;

// The threads of the process, for "nothing left behind".
size_t Threads() {
    // Stays 0 when /proc cannot be opened; both counts are then equal and the comparison passes at
    // once.
    size_t count = 0;
    if (DIR* tasks = opendir("/proc/self/task")) {
        while (struct dirent* entry = readdir(tasks)) {
            // Leaves out the entries "." and ".."; the others are thread ids, which are all
            // digits.
            count += entry->d_name[0] != '.';
        }
        closedir(tasks);
    }
    return count;
}

// A joined thread may still be listed for a moment while the kernel
// finishes its exit; a thread that was left running stays.
bool ThreadsBackTo(size_t count) {
    // Polls every millisecond for up to two seconds. The match is exact, so a count below the
    // earlier one is waited on as well.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (Threads() != count) {
        if (std::chrono::steady_clock::now() >= end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// The parameter is an index and not a row, since each step needs a table built around its own
// device's path.
class AllocationFailure : public ::testing::TestWithParam<size_t> {};

// For n = 1 and up, makes a new device and client, runs the entry point with the nth allocation
// refused, and checks what came out. Nothing is reused between steps, because a failed call may
// have changed the client. The walk ends at the first n that refuses nothing.
TEST_P(AllocationFailure, NoExceptionLeavesTheEntryPoint) {
    {
        // Only the name and the provisioned flag of this row are used. Its call is never run, as
        // it was built with an empty path.
        const EntryPoint prototype = EntryPoints("").at(GetParam());
        SCOPED_TRACE(prototype.name);
        long n = 1;
        long walked = 0;
        auto started = std::chrono::steady_clock::now();
        // The step depends on the current n: 299 goes to 300, and 300 goes to 397.
        for (; n < kLimit; n += n < kEveryAllocation ? 1 : kStride) {
            Device device(prototype.provisioned);
            std::vector<EntryPoint> entries = EntryPoints(device.config);
            const EntryPoint* entry = nullptr;
            for (const auto& e : entries) {
                if (strcmp(e.name, prototype.name) == 0) {
                    entry = &e;
                }
            }
            ASSERT_NE(entry, nullptr);
            KAVRO_Client* client = Prepare(entry->state, device);
            // Counted after Prepare, so the client's own threads are in the number, and before
            // arming, since opendir allocates.
            const size_t threadsBefore = Threads();
            // Prepare has already recorded this failure, and further steps would only repeat it.
            // For None a null client is expected and the walk goes on.
            if (entry->state != State::None && client == nullptr) {
                return;
            }
            bool injected = false;
            bool thrown = false;
            // Keeps -1 if the call throws, so a KAVRO_DeleteClient that threw does not pass for
            // one that succeeded.
            int result = -1;
            std::string what;
            {
                // The inner block ends the shortage before the expectations and the clean-up
                // below, which allocate themselves.
                Armed armed(n);
                try {
                    result = entry->call(client);
                } catch (const std::exception& e) {
                    thrown = true;
                    what = e.what();
                } catch (...) {
                    thrown = true;
                    what = "an exception of another type";
                }
                injected = Armed::Injected();
            }
            EXPECT_FALSE(thrown) << "allocation " << n << " failing: " << what << " left " << prototype.name;
            // Only rows without a prepared client must come back to the same count; a call on a
            // live client may start or end threads as part of its work.
            if (entry->state == State::None) {
                EXPECT_TRUE(ThreadsBackTo(threadsBefore)) << "allocation " << n << " failing left a thread behind";
            }
            // The client is gone only if the row was KAVRO_DeleteClient and gave 0. In every other
            // case, a refused deletion included, it is still owned here, and deleting it must
            // succeed now that memory is back.
            if (client != nullptr && (strcmp(prototype.name, "KAVRO_DeleteClient") != 0 || result != 0)) {
                EXPECT_EQ(KAVRO_DeleteClient(client), KAVRO_Error_Success);
            }
            ++walked;
            if (thrown) {
                break;  // one report per entry point
            }
            // A call with five allocations is refused something at n = 1 to 5 and ends the walk at
            // n = 6; one that allocates nothing ends it at n = 1.
            if (!injected) {
                break;  // the call made fewer than n allocations: all were walked
            }
        }
        // Each break leaves n below kLimit, so this fails only when the loop ran out of steps.
        EXPECT_LT(n, kLimit) << "the walk did not reach the end of the call";
        // Setting this variable, to whatever value, prints where the walk of each entry point
        // stopped, how many calls it made and how long it took.
        if (getenv("KAVRO_ALLOC_WALK_REPORT") != nullptr) {
            fprintf(stderr, "%s: %ld allocations, %ld calls, %lld ms\n", prototype.name, n, walked,
                    static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                               std::chrono::steady_clock::now() - started)
                                               .count()));
        }
    }
}

// The range comes from the table's size, so a new row is tested without a change here.
INSTANTIATE_TEST_SUITE_P(EveryEntryPoint, AllocationFailure, ::testing::Range<size_t>(0, EntryPoints("").size()),
                         [](const ::testing::TestParamInfo<size_t>& info) {
                             std::string name;
                             // The temporary table is gone once c is initialised, but name points
                             // to a string literal, which lives on.
                             for (const char* c = EntryPoints("").at(info.param).name; *c != '\0'; ++c) {
                                 // gtest takes only letters, digits and underscores in a test
                                 // name: "KAVRO_ProvisionClient, provisioned" becomes
                                 // "KAVRO_ProvisionClient__provisioned". Two rows must not become
                                 // equal this way. The cast is needed because isalnum is undefined
                                 // for negative values.
                                 name += isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
                             }
                             return name;
                         });

}  // namespace
