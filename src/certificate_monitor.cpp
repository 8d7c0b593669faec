// Certificate expiry monitoring and renewal: the daily checking thread, the
// two expiry checks, the handlers of the agent's replies, and the replacement
// of the credentials with the reconnection that puts them to use.
//
// Locks: certCheckThreadMutex (with certCheckThreadCondition) guards the
// thread's flags, the timed wait and the renewal admission below; the
// record's clientMutex guards the callbacks, the pending renewal data and
// clientId. Neither is held while a callback runs, a line is logged or a
// thread is joined.
#include "certificate_monitor.h"

#include <errno.h>
#include <fcntl.h>
#include <json-c/json.h>
#include <openssl/crypto.h>
#include <openssl/pem.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include "connector_provision.h"
#include "open_ssl_connector.h"

namespace kavro {

const char kOriginalPathOfCA[] = "/var/lib/quillmount-iot-agent/certs/QuillmountAuthority.crt";
const char kNewKeyFileName[] = KAVRO_KEY_FILE_NAME ".renew";
const char kNewCertFileName[] = KAVRO_CERT_FILE_NAME ".renew";
const char kNewFileSuffix[] = ".renew";

}  // namespace kavro

namespace {

constexpr char kCheckExpireDate[] = "checkExpireDate";
constexpr char kRenewCertificate[] = "renewCertificate";
constexpr char kInbox[] = "inbox";
constexpr char kClientCertificate[] = "client certificate";
constexpr char kCertificateAuthority[] = "certificate authority";
constexpr char kNewOneAvailable[] = "new one available";
constexpr char kDefaultCommonName[] = "IOT-Client";
constexpr char kOrganization[] = "QuillmountCorp";

// A private key text: wiped before it is released.
struct SecretDeleter {
    void operator()(char* text) const noexcept {
        if (text != nullptr) {
            OPENSSL_cleanse(text, strlen(text));
            free(text);
        }
    }
};
using SecretText = std::unique_ptr<char, SecretDeleter>;

struct JsonDeleter {
    void operator()(json_object* object) const noexcept { json_object_put(object); }
};
using Json = std::unique_ptr<json_object, JsonDeleter>;

struct BioDeleter {
    void operator()(BIO* bio) const noexcept { BIO_free(bio); }
};
struct X509Deleter {
    void operator()(X509* certificate) const noexcept { X509_free(certificate); }
};

kavro::UniqueText Copy(const char* text) { return kavro::UniqueText(text != nullptr ? strdup(text) : nullptr); }

// "/v1.0/<clientId>/<command>"; the id is read under the lock, since
// provisioning may set it on another thread.
KAVRO_Error FormatCommandTopic(KAVRO_Client* client, const char* command, kavro::UniqueText* topic) {
    kavro::ClientLock lock(client);
    if (client->clientId == nullptr) {
        return KAVRO_Error_InvalidArguments;
    }
    *topic = kavro::Format("/%s/%s/%s", KAVRO_API_VERSION, client->clientId, command);
    return *topic ? KAVRO_Error_Success : KAVRO_Error_NoMemory;
}

kavro::UniqueText FolderPath(KAVRO_Client* client, const char* fileName) {
    return kavro::Format("%s/%s", client->certFolder, fileName);
}

// The agent answers a request on its topic with one more level, "inbox".
// Anything else on the request's topic (the device's own request handed
// back by the broker, an "error" level, more levels) is no answer.
bool IsReplyTopic(char** topics, int topicCount, const char* command) {
    return topics != nullptr && topicCount == 5 && topics[3] != nullptr && strcmp(topics[3], command) == 0 &&
           topics[4] != nullptr && strcmp(topics[4], kInbox) == 0;
}

KAVRO_Error Report(KAVRO_Client* client, KAVRO_Error err) {
    CallOnCertificateRenewCallback(client, err);
    return err;
}

bool IsPemCertificate(const char* text) {
    size_t length = strlen(text);
    if (length == 0 || length > INT32_MAX) {
        return false;
    }
    std::unique_ptr<BIO, BioDeleter> bio(BIO_new_mem_buf(text, static_cast<int>(length)));
    if (!bio) {
        return false;
    }
    std::unique_ptr<X509, X509Deleter> certificate(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    return certificate != nullptr;
}

// --- files --------------------------------------------------------------------

// The permissions a replacement of `path` gets: those of the file in place,
// so that replacing it changes nothing but its content, or `fallback`.
mode_t ModeOf(const char* path, mode_t fallback) {
    struct stat st {};
    return stat(path, &st) == 0 ? (st.st_mode & 07777) : fallback;
}

bool WriteAll(int fd, const char* content, size_t length) {
    while (length > 0) {
        ssize_t written = write(fd, content, length);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        content += written;
        length -= static_cast<size_t>(written);
    }
    return true;
}

// The renames that put new files in place are made durable with their folder.
void SyncFolderOf(const char* path) {
    const char* slash = strrchr(path, '/');
    kavro::UniqueText folder = slash == nullptr
                                   ? kavro::Format(".")
                                   : kavro::Format("%.*s", slash == path ? 1 : static_cast<int>(slash - path), path);
    if (!folder) {
        return;
    }
    int fd = open(folder.get(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        (void)fsync(fd);
        (void)close(fd);
    }
}

void RemoveFile(const char* path) {
    if (path != nullptr) {
        (void)unlink(path);
    }
}

// --- the device program's callbacks around a reconnection ------------------------

// While the credentials are replaced, the device program sees neither the
// disconnection nor the reconnection; the renewal callback gets the latter's
// result. A reconnection whose hook is still in place has parked them already.
void ParkCallbacks(KAVRO_Client* client) {
    kavro::ClientLock lock(client);
    if (client->OnConnect == CertificateRenewOnConnectCallback) {
        return;
    }
    client->preserveUserDefinedOnConnectCallback = client->OnConnect;
    client->preserveUserDefinedOnDisconnectCallback = client->OnDisconnect;
    client->OnConnect = CertificateRenewOnConnectCallback;
    client->OnDisconnect = nullptr;
}

void RestoreCallbacks(KAVRO_Client* client) {
    kavro::ClientLock lock(client);
    if (client->OnConnect != CertificateRenewOnConnectCallback) {
        return;  // nothing parked
    }
    client->OnConnect = client->preserveUserDefinedOnConnectCallback;
    client->OnDisconnect = client->preserveUserDefinedOnDisconnectCallback;
    client->preserveUserDefinedOnConnectCallback = nullptr;
    client->preserveUserDefinedOnDisconnectCallback = nullptr;
}

// One renewal at a time replaces files and reconnects, and none once the
// client is being deleted: KAVRO_DeleteClient waits for the one under way, so
// that the connection it makes is ended with the others.
class RenewalAdmission {
public:
    explicit RenewalAdmission(KAVRO_Client* client) : client_(client) {
        if (!client_->certCheckThreadSyncInitialized) {
            admitted_ = true;
            guarded_ = false;
            return;
        }
        pthread_mutex_lock(&client_->certCheckThreadMutex);
        admitted_ = !client_->renewalsRefused && !client_->renewalRunning;
        if (admitted_) {
            client_->renewalRunning = 1;
        }
        pthread_mutex_unlock(&client_->certCheckThreadMutex);
    }
    ~RenewalAdmission() {
        if (!admitted_ || !guarded_) {
            return;
        }
        pthread_mutex_lock(&client_->certCheckThreadMutex);
        client_->renewalRunning = 0;
        pthread_cond_broadcast(&client_->certCheckThreadCondition);
        pthread_mutex_unlock(&client_->certCheckThreadMutex);
    }
    RenewalAdmission(const RenewalAdmission&) = delete;
    RenewalAdmission& operator=(const RenewalAdmission&) = delete;
    bool admitted() const { return admitted_; }

private:
    KAVRO_Client* client_;
    bool admitted_ = false;
    bool guarded_ = true;
};

struct Replacement {
    const char* temporary;
    const char* final;
};

// Takes the main connection down, renames the new files (already written and
// flushed) over the old ones in the given order, and connects again with the
// renewal hook in place of OnConnect. Success means the reconnection is under
// way and its result will be reported by the hook; any other code is the
// failure to report. `renamed` tells how many files took their place; when
// none did, the new files are removed.
KAVRO_Error ReplaceFilesAndReconnect(KAVRO_Client* client, const Replacement* files, int count, int* renamed) {
    *renamed = 0;
    ParkCallbacks(client);
    KAVRO_Error err = KAVRO_Disconnect(client);
    if (err == KAVRO_Error_Success) {
        while (*renamed < count && rename(files[*renamed].temporary, files[*renamed].final) == 0) {
            ++*renamed;
        }
        if (*renamed > 0) {
            SyncFolderOf(files[0].final);
        }
    }
    if (*renamed == 0) {
        for (int i = 0; i < count; ++i) {
            RemoveFile(files[i].temporary);
        }
    }
    if (err != KAVRO_Error_Success) {
        RestoreCallbacks(client);
        return err;
    }
    if (*renamed < count) {
        // Nothing or only the key took its place; what remains is completed at
        // the next start. The device program gets its callbacks and its
        // connection back rather than a silent loss of both.
        RestoreCallbacks(client);
        (void)KAVRO_Connect(client);
        return KAVRO_Error_WritingToCertificateFile;
    }
    err = KAVRO_Connect(client);
    if (err != KAVRO_Error_Success) {
        // Refused at once: the hook will never run, so it is undone here.
        RestoreCallbacks(client);
    }
    return err;
}

// Writes `content` as the new file `path`, flushed to the disk, with exactly
// the permissions `mode`; leaves nothing at `path` on failure.
bool WriteNewFile(const char* path, const char* content, mode_t mode) {
    RemoveFile(path);
    int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) {
        return false;
    }
    bool written = fchmod(fd, mode) == 0 && WriteAll(fd, content, strlen(content)) && fsync(fd) == 0;
    if (close(fd) != 0) {
        written = false;
    }
    if (!written) {
        RemoveFile(path);
    }
    return written;
}

// --- the two replacements ---------------------------------------------------------
//
// Each reports its own outcome, a failure at once and a reconnection through
// the hook. The reports of a replacement come while it is still admitted:
// a deletion waiting for it then finds the record intact.

KAVRO_Error InstallClientCertificate(KAVRO_Client* client, const char* certificate) {
    SecretText key(kavro::Locked(
        client, [&] { return client->newKeyContent != nullptr ? strdup(client->newKeyContent) : nullptr; }));
    // A certificate that no pending key of ours asked for, or that belongs to
    // another key, would leave the device with a pair that cannot connect.
    if (!key || !CertificateMatchesPrivateKey(certificate, static_cast<int>(strlen(certificate)), key.get(),
                                              static_cast<int>(strlen(key.get())))) {
        return Report(client, KAVRO_Error_WrongReply);
    }
    kavro::UniqueText keyPath = FolderPath(client, KAVRO_KEY_FILE_NAME);
    kavro::UniqueText certPath = FolderPath(client, KAVRO_CERT_FILE_NAME);
    kavro::UniqueText newKeyPath = FolderPath(client, kavro::kNewKeyFileName);
    kavro::UniqueText newCertPath = FolderPath(client, kavro::kNewCertFileName);
    if (!keyPath || !certPath || !newKeyPath || !newCertPath) {
        return Report(client, KAVRO_Error_NoMemory);
    }
    RenewalAdmission admission(client);
    if (!admission.admitted()) {
        return Report(client, KAVRO_Error_Busy);
    }
    // Both new files exist before either replaces an old one: a failed write
    // leaves the old pair in place and the connection untouched.
    // The key is never readable by others, whatever an earlier file allowed.
    if (kavro::WriteToCertificateFile(newKeyPath.get(), key.get(), 0600) != KAVRO_Error_Success ||
        kavro::WriteToCertificateFile(newCertPath.get(), certificate, ModeOf(certPath.get(), 0644)) !=
            KAVRO_Error_Success) {
        RemoveFile(newKeyPath.get());
        RemoveFile(newCertPath.get());
        return Report(client, KAVRO_Error_WritingToCertificateFile);
    }
    // The key goes first: a cut between the renames leaves the new key with the
    // new certificate beside it, which the next start puts in place.
    const Replacement files[] = {{newKeyPath.get(), keyPath.get()}, {newCertPath.get(), certPath.get()}};
    int renamed = 0;
    KAVRO_Error err = ReplaceFilesAndReconnect(client, files, 2, &renamed);
    if (renamed > 0) {
        kavro::ClientLock lock(client);
        if (client->newKeyContent != nullptr && strcmp(client->newKeyContent, key.get()) == 0) {
            SecretDeleter()(client->newKeyContent);
            client->newKeyContent = nullptr;
        }
    }
    return err == KAVRO_Error_Success ? err : Report(client, err);
}

KAVRO_Error InstallAuthorityCertificate(KAVRO_Client* client, const char* newCa) {
    // The configuration is read once at creation; caFile does not change.
    const char* caFile = client->caFile;
    if (!IsPemCertificate(newCa)) {
        return Report(client, KAVRO_Error_WrongReply);
    }
    kavro::UniqueText newCaPath = kavro::Format("%s%s", caFile, kavro::kNewFileSuffix);
    if (!newCaPath) {
        return Report(client, KAVRO_Error_NoMemory);
    }
    RenewalAdmission admission(client);
    if (!admission.admitted()) {
        return Report(client, KAVRO_Error_Busy);
    }
    KAVRO_Error err = kavro::WriteToCertificateFile(newCaPath.get(), newCa, ModeOf(caFile, 0644));
    if (err == KAVRO_Error_Success) {
        const Replacement files[] = {{newCaPath.get(), caFile}};
        int renamed = 0;
        err = ReplaceFilesAndReconnect(client, files, 1, &renamed);
    }
    return err == KAVRO_Error_Success ? err : Report(client, err);
}

}  // namespace

namespace kavro {

const char* GetStringValueForKeyFromJson(json_object* objJson, const char* key) {
    json_object* value = nullptr;
    if (objJson == nullptr || key == nullptr || !json_object_object_get_ex(objJson, key, &value)) {
        return nullptr;
    }
    return json_object_get_string(value);
}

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

KAVRO_Error WriteToCertificateFile(const char* filePath, const char* content, mode_t mode) {
    if (filePath == nullptr || content == nullptr) {
        return KAVRO_Error_WritingToCertificateFile;
    }
    return WriteNewFile(filePath, content, mode) ? KAVRO_Error_Success : KAVRO_Error_WritingToCertificateFile;
}

KAVRO_Error RenewClientCertificate(KAVRO_Client* client) {
    if (client == nullptr) {
        return KAVRO_Error_InvalidArguments;
    }
    kavro::UniqueText topic;
    KAVRO_Error err = FormatCommandTopic(client, kRenewCertificate, &topic);
    if (err != KAVRO_Error_Success) {
        return Report(client, err);
    }
    const char* commonName = client->clientName != nullptr ? client->clientName : kDefaultCommonName;
    char* requestText = nullptr;
    long requestLength = 0;
    char* keyText = nullptr;
    const char* failure = CreateCSR(commonName, kOrganization, &requestText, &requestLength, &keyText);
    kavro::UniqueText request(requestText);
    SecretText key(keyText);
    if (failure != nullptr || !request || !key || requestLength <= 0 || requestLength > INT32_MAX) {
        return Report(client, KAVRO_Error_CreateProvisionCertificate);
    }
    // The record keeps the request and the key; the publication works on a
    // copy, which no other thread can replace under it.
    kavro::UniqueText sent = Copy(request.get());
    if (!sent) {
        return Report(client, KAVRO_Error_NoMemory);
    }
    const char* storedRequest = request.get();
    const char* storedKey = key.get();
    {
        kavro::ClientLock lock(client);
        free(client->provisionCert);
        client->provisionCert = request.release();
        client->provisionCertLen = static_cast<int>(requestLength);
        SecretDeleter()(client->newKeyContent);
        client->newKeyContent = key.release();
    }
    err = SendMessageToAgent(client, topic.get(), sent.get(), static_cast<int>(requestLength), nullptr);
    if (err != KAVRO_Error_Success) {
        {
            kavro::ClientLock lock(client);
            if (client->provisionCert == storedRequest) {
                free(client->provisionCert);
                client->provisionCert = nullptr;
                client->provisionCertLen = 0;
            }
            if (client->newKeyContent == storedKey) {
                SecretDeleter()(client->newKeyContent);
                client->newKeyContent = nullptr;
            }
        }
        return Report(client, err);
    }
    return KAVRO_Error_Success;  // the new certificate is awaited
}

void CheckCertificatesExpirationDates(KAVRO_Client* client) {
    if (CheckClientCertificateExpirationDate(client, nullptr) == KAVRO_Error_Success) {
        (void)CheckCAExpirationDate(client, nullptr);
    }
}

void EndRenewals(KAVRO_Client* client) {
    if (client == nullptr || !client->certCheckThreadSyncInitialized) {
        return;
    }
    pthread_mutex_lock(&client->certCheckThreadMutex);
    client->renewalsRefused = 1;
    while (client->renewalRunning) {
        pthread_cond_wait(&client->certCheckThreadCondition, &client->certCheckThreadMutex);
    }
    pthread_mutex_unlock(&client->certCheckThreadMutex);
}

void ReleaseCertificateChecking(KAVRO_Client* client) {
    if (client == nullptr || !client->certCheckThreadSyncInitialized) {
        return;
    }
    pthread_cond_destroy(&client->certCheckThreadCondition);
    pthread_mutex_destroy(&client->certCheckThreadMutex);
    client->certCheckThreadSyncInitialized = 0;
}

void CompleteInterruptedRenewal(KAVRO_Client* client) {
    if (client == nullptr || client->certFolder == nullptr) {
        return;
    }
    kavro::UniqueText keyPath = FolderPath(client, KAVRO_KEY_FILE_NAME);
    kavro::UniqueText certPath = FolderPath(client, KAVRO_CERT_FILE_NAME);
    kavro::UniqueText newKeyPath = FolderPath(client, kNewKeyFileName);
    kavro::UniqueText newCertPath = FolderPath(client, kNewCertFileName);
    kavro::UniqueText newCaPath =
        client->caFile != nullptr ? kavro::Format("%s%s", client->caFile, kNewFileSuffix) : kavro::UniqueText();
    if (!keyPath || !certPath || !newKeyPath || !newCertPath) {
        return;
    }
    kavro::UniqueText newCertificate(GetFileContent(newCertPath.get()));
    if (newCertificate) {
        SecretText key(GetFileContent(keyPath.get()));
        if (key && CertificateMatchesPrivateKey(newCertificate.get(), static_cast<int>(strlen(newCertificate.get())),
                                                key.get(), static_cast<int>(strlen(key.get())))) {
            // The new key took its place and the certificate did not.
            if (rename(newCertPath.get(), certPath.get()) == 0) {
                SyncFolderOf(certPath.get());
            }
        }
    }
    // Whatever else is left was written before any old file was replaced, so
    // the old files in place still belong together.
    RemoveFile(newCertPath.get());
    RemoveFile(newKeyPath.get());
    RemoveFile(newCaPath.get());
}

}  // namespace kavro

// --- the checking thread ------------------------------------------------------------

int StartCertificateCheckingThread(KAVRO_Client* client) {
    if (client == nullptr) {
        return 0;
    }
    if (!client->certCheckThreadSyncInitialized) {
        // The first start comes from client creation, before the record is
        // shared with any other thread.
        if (pthread_mutex_init(&client->certCheckThreadMutex, nullptr) != 0) {
            return 0;
        }
        // A wall clock set back (a device that boots with a wrong time and is
        // corrected later) must not stretch the daily wait.
        pthread_condattr_t attributes;
        bool made = pthread_condattr_init(&attributes) == 0;
        if (made) {
            made = pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC) == 0 &&
                   pthread_cond_init(&client->certCheckThreadCondition, &attributes) == 0;
            pthread_condattr_destroy(&attributes);
        }
        if (!made) {
            pthread_mutex_destroy(&client->certCheckThreadMutex);
            return 0;
        }
        client->certCheckThreadSyncInitialized = 1;
    }
    pthread_mutex_lock(&client->certCheckThreadMutex);
    // A stop under way on another thread ends that thread before a new one
    // starts; both would otherwise share the stop flag.
    while (client->certCheckThreadStarted && client->certCheckThreadStop) {
        pthread_cond_wait(&client->certCheckThreadCondition, &client->certCheckThreadMutex);
    }
    if (!client->certCheckThreadStarted) {
        client->certCheckThreadStop = 0;
        if (pthread_create(&client->certCheckThread, nullptr, CertificateCheckingThread, client) == 0) {
            client->certCheckThreadStarted = 1;
        }
    }
    int running = client->certCheckThreadStarted;
    pthread_mutex_unlock(&client->certCheckThreadMutex);
    return running;
}

void StopCertificateCheckingThread(KAVRO_Client* client) {
    if (client == nullptr || !client->certCheckThreadSyncInitialized) {
        return;
    }
    pthread_mutex_lock(&client->certCheckThreadMutex);
    if (!client->certCheckThreadStarted) {
        pthread_mutex_unlock(&client->certCheckThreadMutex);
        return;
    }
    if (client->certCheckThreadStop) {
        // Another thread (deprovisioning completion, deletion) is joining it:
        // the caller still gets a thread that has ended.
        while (client->certCheckThreadStarted) {
            pthread_cond_wait(&client->certCheckThreadCondition, &client->certCheckThreadMutex);
        }
        pthread_mutex_unlock(&client->certCheckThreadMutex);
        return;
    }
    client->certCheckThreadStop = 1;
    pthread_cond_broadcast(&client->certCheckThreadCondition);
    pthread_t thread = client->certCheckThread;
    pthread_mutex_unlock(&client->certCheckThreadMutex);

    (void)pthread_join(thread, nullptr);

    pthread_mutex_lock(&client->certCheckThreadMutex);
    client->certCheckThreadStarted = 0;
    client->certCheckThreadStop = 0;
    pthread_cond_broadcast(&client->certCheckThreadCondition);
    pthread_mutex_unlock(&client->certCheckThreadMutex);
}

void* CertificateCheckingThread(void* param) {
    if (param == nullptr) {
        return reinterpret_cast<void*>(1);
    }
    auto* client = static_cast<KAVRO_Client*>(param);
    for (;;) {
        // Measured from the end of the previous cycle.
        struct timespec deadline {};
        clock_gettime(CLOCK_MONOTONIC, &deadline);
        deadline.tv_sec += kavro::kCertificateCheckPeriodSeconds;
        deadline.tv_nsec = 0;

        pthread_mutex_lock(&client->certCheckThreadMutex);
        // The condition is also broadcast for other waiters (a renewal that
        // ends, a stop on another thread); only the stop or the deadline
        // ends the wait.
        while (!client->certCheckThreadStop && pthread_cond_timedwait(&client->certCheckThreadCondition,
                                                                      &client->certCheckThreadMutex, &deadline) == 0) {
        }
        bool stop = client->certCheckThreadStop != 0;
        pthread_mutex_unlock(&client->certCheckThreadMutex);
        if (stop) {
            return nullptr;
        }
        kavro::CheckCertificatesExpirationDates(client);
    }
}

// --- checks and reports ---------------------------------------------------------------

void CallOnCertificateRenewCallback(KAVRO_Client* client, KAVRO_Error err) {
    if (client == nullptr) {
        return;
    }
    OnCertificateRenewCallback callback = nullptr;
    void* parameter = nullptr;
    {
        kavro::ClientLock lock(client);
        callback = client->OnCertificateRenew;
        parameter = client->callbackParameter;
    }
    if (callback != nullptr) {
        callback(client, parameter, err);
    }
    if (err != KAVRO_Error_Success) {
        kavro::LogFormatted(client, "Failed to renew the Certificate: error - %d", err);
    }
}

KAVRO_Error SendCertificateContentToCheckExpireDate(KAVRO_Client* client, const char* fileName) {
    if (client == nullptr || fileName == nullptr) {
        return KAVRO_Error_InvalidArguments;
    }
    kavro::UniqueText content(GetFileContent(fileName));
    if (!content) {
        return KAVRO_Error_WrongCertificateFile;
    }
    kavro::UniqueText topic;
    KAVRO_Error err = FormatCommandTopic(client, kCheckExpireDate, &topic);
    if (err != KAVRO_Error_Success) {
        return err;
    }
    size_t length = strlen(content.get());
    if (length > INT32_MAX) {
        return KAVRO_Error_PayloadSize;
    }
    return SendMessageToAgent(client, topic.get(), content.get(), static_cast<int>(length), nullptr);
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
        return Report(client, KAVRO_Error_WrongCertificateFile);
    }
    kavro::UniqueText path = FolderPath(client, KAVRO_CERT_FILE_NAME);
    if (!path) {
        return Report(client, KAVRO_Error_NoMemory);
    }
    KAVRO_Error err = SendCertificateContentToCheckExpireDate(client, path.get());
    return err == KAVRO_Error_Success ? err : Report(client, err);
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
        return Report(client, KAVRO_Error_Success);
    }
    KAVRO_Error err = SendCertificateContentToCheckExpireDate(client, client->caFile);
    return err == KAVRO_Error_Success ? err : Report(client, err);
}

void CertificateRenewOnConnectCallback(KAVRO_Client* client, void*, KAVRO_Error err) {
    if (client == nullptr) {
        return;
    }
    CallOnCertificateRenewCallback(client, err);
    RestoreCallbacks(client);
}

// --- the agent's replies -------------------------------------------------------------

KAVRO_Error ProcessCheckExpireDateCommand(KAVRO_Client* client, char** topics, int topicCount, const char* message,
                                          const char*) {
    if (client == nullptr) {
        return KAVRO_Error_InvalidArguments;
    }
    if (!IsReplyTopic(topics, topicCount, kCheckExpireDate) || message == nullptr) {
        return Report(client, KAVRO_Error_WrongReply);
    }
    Json reply(json_tokener_parse(message));
    if (!reply) {
        return Report(client, KAVRO_Error_WrongReply);
    }
    const char* expiresAt = kavro::GetStringValueForKeyFromJson(reply.get(), "providedExpiresAt");
    if (expiresAt == nullptr) {
        return Report(client, KAVRO_Error_WrongReply);
    }
    bool due = kavro::WillDateExpireInDays(expiresAt, kavro::kRenewalThresholdDays) != 0;
    const char* type = kavro::GetStringValueForKeyFromJson(reply.get(), "certificateType");
    if (type == nullptr) {
        return Report(client, KAVRO_Error_WrongReply);
    }
    if (!due) {
        return Report(client, KAVRO_Error_Success);
    }
    if (strcmp(type, kClientCertificate) == 0) {
        reply.reset();
        return kavro::RenewClientCertificate(client);
    }
    if (strcmp(type, kCertificateAuthority) != 0) {
        return Report(client, KAVRO_Error_Success);
    }
    const char* validity = kavro::GetStringValueForKeyFromJson(reply.get(), "validity");
    if (validity == nullptr) {
        return Report(client, KAVRO_Error_WrongReply);
    }
    const char* newCa = kavro::GetStringValueForKeyFromJson(reply.get(), "newCa");
    // The agent's own authority file is never replaced, even on a reply that
    // no check of this library asked for.
    if (strcmp(validity, kNewOneAvailable) != 0 || newCa == nullptr ||
        strcmp(client->caFile, kavro::kOriginalPathOfCA) == 0) {
        return Report(client, KAVRO_Error_Success);
    }
    return InstallAuthorityCertificate(client, newCa);
}

KAVRO_Error ProcessNewCertificateCommand(KAVRO_Client* client, char** topics, int topicCount, const char* message,
                                         const char*) {
    if (client == nullptr) {
        return KAVRO_Error_InvalidArguments;
    }
    if (!IsReplyTopic(topics, topicCount, kRenewCertificate) || message == nullptr) {
        return Report(client, KAVRO_Error_WrongReply);
    }
    return InstallClientCertificate(client, message);
}
