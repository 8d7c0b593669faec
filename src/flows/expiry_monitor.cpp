// SPDX-License-Identifier: MIT
// Locks: the client's lock guards the checking thread's state and timer with
// the callbacks, the pending renewal data and clientId; it is not held while
// a callback runs, a line is logged or the thread is joined.
#include "flows/expiry_monitor.h"

#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <new>
#include <system_error>
#include <thread>

#include "core/callback_scope.h"
#include "core/client_record.h"
#include "core/client_state.h"
#include "core/log.h"
#include "core/paths.h"
#include "credentials/certificate_store.h"
#include "flows/renewal.h"
#include "protocol/expiry_reply.h"
#include "protocol/publish.h"
#include "protocol/topic_levels.h"

namespace kavro {

const char kOriginalPathOfCA[] = "/var/lib/quillmount-iot-agent/certs/QuillmountAuthority.crt";

}  // namespace kavro

namespace {

constexpr char kCheckExpireDate[] = "checkExpireDate";
constexpr char kClientCertificate[] = "client certificate";
constexpr char kCertificateAuthority[] = "certificate authority";
constexpr char kNewOneAvailable[] = "new one available";

}  // namespace

namespace kavro {

int ParseDatePartsFromString(const char* dateStr, int sizeOfPart, int from) {
    constexpr int kLongestPart = 4;
    if (dateStr == nullptr || sizeOfPart <= 0 || sizeOfPart > kLongestPart || from < 0) {
        return 0;
    }
    char part[kLongestPart + 1] = {};
    size_t available = strnlen(dateStr, static_cast<size_t>(from) + static_cast<size_t>(sizeOfPart));
    if (available > static_cast<size_t>(from)) {
        memcpy(part, dateStr + from, available - static_cast<size_t>(from));
    }
    return static_cast<int>(strtol(part, nullptr, 10));
}

int IsDateExpired(const struct tm* date) {
    if (date == nullptr) {
        return 0;
    }
    time_t now = time(nullptr);
    struct tm current {};
    if (localtime_r(&now, &current) == nullptr) {
        return 0;
    }
    const int dateFields[] = {date->tm_year, date->tm_mon, date->tm_mday, date->tm_hour, date->tm_min};
    const int nowFields[] = {current.tm_year, current.tm_mon, current.tm_mday, current.tm_hour, current.tm_min};
    for (size_t i = 0; i < sizeof(dateFields) / sizeof(dateFields[0]); ++i) {
        if (dateFields[i] != nowFields[i]) {
            return dateFields[i] < nowFields[i] ? 1 : 0;
        }
    }
    return current.tm_sec > date->tm_sec ? 1 : 0;
}

int WillDateExpireInDays(const char* dateStr, int days) {
    if (dateStr == nullptr) {
        return 0;
    }
    struct tm date {};
    date.tm_year = ParseDatePartsFromString(dateStr, 4, 0) - 1900;
    date.tm_mon = ParseDatePartsFromString(dateStr, 2, 4) - 1;
    date.tm_mday = ParseDatePartsFromString(dateStr, 2, 6) - days;
    date.tm_hour = ParseDatePartsFromString(dateStr, 2, 9);
    date.tm_min = ParseDatePartsFromString(dateStr, 2, 11);
    date.tm_sec = ParseDatePartsFromString(dateStr, 2, 13);
    date.tm_isdst = 0;
    if (mktime(&date) == static_cast<time_t>(-1)) {
        return 0;
    }
    return IsDateExpired(&date);
}

void CheckCertificatesExpirationDates(KAVRO_Client* client) {
    if (CheckClientCertificateExpirationDate(client, nullptr) == KAVRO_Error_Success) {
        (void)CheckCAExpirationDate(client, nullptr);
    }
}

}  // namespace kavro

// --- the checking thread ------------------------------------------------------------

namespace {

using Checking = kavro::ClientState::CheckingThread;

// Stops the checking thread and waits for it to end; `forGood`: none starts
// again (the deletion). A stop under way on another thread is waited for.
void StopChecking(KAVRO_Client* client, bool forGood, kavro::WaitingRenewalAtStop renewal) {
    Checking& checking = client->state->checking;
    std::thread joined;
    {
        kavro::ClientLock lock(client);
        checking.wake.wait(lock.held(), [&] { return checking.state != Checking::State::Stopping; });
        if (checking.state == Checking::State::Running) {
            checking.state = Checking::State::Stopping;
            checking.wake.notify_all();
            joined = std::move(checking.thread);
        }
    }
    if (joined.joinable()) {
        // From the thread itself (a callback of its own) it cannot be joined;
        // it ends at its next look at the state.
        if (joined.get_id() == std::this_thread::get_id()) {
            joined.detach();
        } else {
            joined.join();
        }
    }
    kavro::ClientLock lock(client);
    if (checking.state == Checking::State::Stopping) {
        checking.state = Checking::State::Idle;
    }
    if (forGood && checking.state == Checking::State::Idle) {
        checking.state = Checking::State::Ended;
    }
    checking.wake.notify_all();
    // A renewal waiting for held messages relies on the thread's timer, for
    // its bound and for the last confirmation alike: without the thread it
    // would wait for ever, so it goes on now, as at its bound.
    if (renewal != kavro::WaitingRenewalAtStop::Settle || client->state->life.phase != kavro::Phase::RenewalWaiting) {
        return;
    }
    client->state->waitingRenewal.deadline = std::chrono::steady_clock::now();
    lock.held().unlock();
    LogMessage(client, KAVRO_LogLevel_Info, "Renewal: the certificate checks stop; the waiting renewal goes on now");
    kavro::SettleWaitingRenewal(client);
}

// What the thread does next: a check cycle, the renewal's timer, or stop.
enum class Next { Check, Timer, Stop };

Next WaitForNext(KAVRO_Client* client, std::chrono::steady_clock::time_point cycle) {
    Checking& checking = client->state->checking;
    kavro::ClientLock lock(client);
    for (;;) {
        if (checking.state != Checking::State::Running) {
            return Next::Stop;
        }
        auto now = std::chrono::steady_clock::now();
        if (checking.renewalTimer && now >= *checking.renewalTimer) {
            checking.renewalTimer.reset();
            return Next::Timer;
        }
        if (now >= cycle) {
            return Next::Check;
        }
        // steady_clock: the wait is measured on the monotonic clock.
        auto until = checking.renewalTimer && *checking.renewalTimer < cycle ? *checking.renewalTimer : cycle;
        checking.wake.wait_until(lock.held(), until);
    }
}

}  // namespace

int StartCertificateCheckingThread(KAVRO_Client* client) {
    if (client == nullptr) {
        return 0;
    }
    Checking& checking = client->state->checking;
    kavro::ClientLock lock(client);
    // The thread asking for itself (a callback of its own) is running.
    if (checking.thread.joinable() && checking.thread.get_id() == std::this_thread::get_id()) {
        return checking.Runs() ? 1 : 0;
    }
    // A stop under way on another thread ends that thread before a new one
    // starts.
    checking.wake.wait(lock.held(), [&] { return checking.state != Checking::State::Stopping; });
    // Once the client is being deleted (Ended), no thread starts that the
    // deletion's stop could miss.
    if (checking.state == Checking::State::Idle) {
        try {
            checking.thread = std::thread(CertificateCheckingThread, client);
            checking.state = Checking::State::Running;
        } catch (const std::system_error&) {
            // No thread: the caller says so.
        } catch (const std::bad_alloc&) {
            // The same.
        }
    }
    return checking.Runs() ? 1 : 0;
}

void StopCertificateCheckingThread(KAVRO_Client* client) {
    if (client != nullptr) {
        StopChecking(client, false, kavro::WaitingRenewalAtStop::Settle);
    }
}

namespace kavro {

void StopCertificateChecks(KAVRO_Client* client, WaitingRenewalAtStop renewal) {
    if (client != nullptr) {
        StopChecking(client, false, renewal);
    }
}

void EndCertificateChecks(KAVRO_Client* client) {
    if (client != nullptr) {
        // The deletion takes a waiting renewal over.
        StopChecking(client, true, WaitingRenewalAtStop::Leave);
    }
}

}  // namespace kavro

void* CertificateCheckingThread(void* param) {
    if (param == nullptr) {
        return reinterpret_cast<void*>(1);
    }
    auto* client = static_cast<KAVRO_Client*>(param);
    // The library's own thread: the client is not deleted from it.
    kavro::CallbackScope scope(client, kavro::CallbackScope::Handler);
    for (;;) {
        // Measured from the end of the previous cycle.
        auto cycle = std::chrono::steady_clock::now() + std::chrono::seconds(kavro::kCertificateCheckPeriodSeconds);
        Next next;
        while ((next = WaitForNext(client, cycle)) == Next::Timer) {
            kavro::SettleWaitingRenewal(client);
        }
        if (next == Next::Stop) {
            return nullptr;
        }
        kavro::CheckCertificatesExpirationDates(client);
    }
}

// --- checks and reports ---------------------------------------------------------------

KAVRO_Error SendCertificateContentToCheckExpireDate(KAVRO_Client* client, const char* fileName) {
    if (client == nullptr || fileName == nullptr) {
        return KAVRO_Error_InvalidArguments;
    }
    kavro::UniqueText content(GetFileContent(fileName));
    if (!content) {
        return KAVRO_Error_WrongCertificateFile;
    }
    kavro::UniqueText topic;
    KAVRO_Error err = kavro::FormatClientTopic(client, &topic, "/%s/%s/checkExpireDate");
    if (err != KAVRO_Error_Success) {
        return err;
    }
    size_t length = strlen(content.get());
    if (length > INT32_MAX) {
        return KAVRO_Error_PayloadSize;
    }
    kavro::NoteOwnRequest(client, topic.get(), content.get());
    err = SendMessageToAgent(client, topic.get(), content.get(), static_cast<int>(length), nullptr);
    if (err != KAVRO_Error_Success) {
        kavro::ForgetOwnRequest(client, topic.get(), content.get());
    }
    return err;
}

KAVRO_Error CheckClientCertificateExpirationDate(KAVRO_Client* client, OnCertificateRenewCallback callback) {
    if (client == nullptr) {
        return KAVRO_Error_InvalidArguments;
    }
    {
        kavro::ClientLock lock(client);
        client->OnCertificateRenew = callback;
    }
    if (!CheckCertificates(client)) {
        return kavro::ReportRenewal(client, KAVRO_Error_WrongCertificateFile);
    }
    kavro::UniqueText path = kavro::CertificateFolderPath(client, KAVRO_CERT_FILE_NAME);
    if (!path) {
        return kavro::ReportRenewal(client, KAVRO_Error_NoMemory);
    }
    KAVRO_Error err = SendCertificateContentToCheckExpireDate(client, path.get());
    return err == KAVRO_Error_Success ? err : kavro::ReportRenewal(client, err);
}

KAVRO_Error CheckCAExpirationDate(KAVRO_Client* client, OnCertificateRenewCallback callback) {
    if (client == nullptr) {
        return KAVRO_Error_InvalidArguments;
    }
    {
        kavro::ClientLock lock(client);
        client->OnCertificateRenew = callback;
    }
    // Only a copy of the authority certificate is checked and replaced, never
    // the agent's own file.
    if (strcmp(client->caFile, kavro::kOriginalPathOfCA) == 0) {
        return kavro::ReportRenewal(client, KAVRO_Error_Success);
    }
    KAVRO_Error err = SendCertificateContentToCheckExpireDate(client, client->caFile);
    return err == KAVRO_Error_Success ? err : kavro::ReportRenewal(client, err);
}

// --- the agent's replies -------------------------------------------------------------

KAVRO_Error ProcessCheckExpireDateCommand(KAVRO_Client* client, char** topics, int topicCount, const char* message,
                                          const char* topic) {
    if (client == nullptr) {
        return KAVRO_Error_InvalidArguments;
    }
    if (kavro::HeardOwnRequest(client, topic, message)) {
        return KAVRO_Error_Success;
    }
    if (!kavro::IsReplyTopic(topics, topicCount, kCheckExpireDate) || message == nullptr) {
        return kavro::ReportRenewal(client, KAVRO_Error_WrongReply);
    }
    kavro::ExpiryReply reply;
    if (!kavro::ReadExpiryReply(message, &reply)) {
        return kavro::ReportRenewal(client, KAVRO_Error_WrongReply);
    }
    const char* expiresAt = reply.providedExpiresAt;
    if (expiresAt == nullptr) {
        return kavro::ReportRenewal(client, KAVRO_Error_WrongReply);
    }
    bool due = kavro::WillDateExpireInDays(expiresAt, kavro::kRenewalThresholdDays) != 0;
    const char* type = reply.certificateType;
    if (type == nullptr) {
        return kavro::ReportRenewal(client, KAVRO_Error_WrongReply);
    }
    if (!due) {
        return kavro::ReportRenewal(client, KAVRO_Error_Success);
    }
    if (strcmp(type, kClientCertificate) == 0) {
        reply = kavro::ExpiryReply();
        return kavro::RenewClientCertificate(client);
    }
    if (strcmp(type, kCertificateAuthority) != 0) {
        return kavro::ReportRenewal(client, KAVRO_Error_Success);
    }
    const char* validity = reply.validity;
    if (validity == nullptr) {
        return kavro::ReportRenewal(client, KAVRO_Error_WrongReply);
    }
    const char* newCa = reply.newCa;
    // The agent's own authority file is never replaced, even on a reply that
    // no check of this library asked for.
    if (strcmp(validity, kNewOneAvailable) != 0 || newCa == nullptr ||
        strcmp(client->caFile, kavro::kOriginalPathOfCA) == 0) {
        return kavro::ReportRenewal(client, KAVRO_Error_Success);
    }
    return kavro::InstallAuthorityCertificate(client, newCa);
}

// Exported beside the interface, and still under 1.0.0's version (core/export.h).
KAVRO_INTERNAL_VERSIONS(CertificateCheckingThread);
KAVRO_INTERNAL_VERSIONS(ProcessCheckExpireDateCommand);
KAVRO_INTERNAL_VERSIONS(SendCertificateContentToCheckExpireDate);
KAVRO_INTERNAL_VERSIONS(StartCertificateCheckingThread);
KAVRO_INTERNAL_VERSIONS(StopCertificateCheckingThread);
