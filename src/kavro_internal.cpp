// Client creation and the log convention.
#include "kavro_internal.h"

#include <errno.h>
#include <openssl/crypto.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace kavro {

void FreeDeleter::operator()(void* p) const noexcept { free(p); }

void SecretDeleter::operator()(char* text) const noexcept {
    if (text != nullptr) {
        // OPENSSL_cleanse is used because a plain memset just before free may be optimised away.
        // The wipe ends at the first null byte, so the text must be terminated and bytes behind
        // the terminator stay as they are.
        OPENSSL_cleanse(text, strlen(text));
        free(text);
    }
}

TopicLevels::TopicLevels(const char* topic) {
    // With a null topic or a failed split, count_ stays 0, so operator[] gives null for every
    // level and Is is false without a check of valid().
    if (topic == nullptr || mosquitto_sub_topic_tokenise(topic, &topics_, &count_) != MOSQ_ERR_SUCCESS) {
        topics_ = nullptr;  // the tokeniser released what it had made
        count_ = 0;
    }
}

TopicLevels::~TopicLevels() {
    if (topics_ != nullptr) {
        mosquitto_sub_topic_tokens_free(&topics_, count_);
    }
}

bool TopicLevels::Is(int level, const char* text) const {
    const char* value = (*this)[level];
    // An empty level is a null entry and matches nothing, not even "": for "a//b", Is(1, "") is
    // false and Is(2, "b") is true.
    return value != nullptr && strcmp(value, text) == 0;
}

UniqueText Format(const char* format, ...) {
    va_list args;
    va_start(args, format);
    char* text = nullptr;
    int length = vasprintf(&text, format, args);
    va_end(args);
    // After a failure vasprintf may leave the pointer undefined, so the length decides and the
    // pointer is neither used nor freed.
    if (length < 0) {
        return UniqueText();
    }
    return UniqueText(text);
}

void LogFormatted(KAVRO_Client* client, const char* format, ...) {
    // Tested first so that a line without a receiver costs no formatting. LogMessage takes the
    // lock itself and reads the handler again, so one removed in between is not called.
    if (client == nullptr || Locked(client, [&] { return client->OnLog; }) == nullptr) {
        return;
    }
    va_list args;
    va_start(args, format);
    char* text = nullptr;
    int length = vasprintf(&text, format, args);
    va_end(args);
    if (length < 0) {
        return;
    }
    LogMessage(client, text);
    free(text);
}

}  // namespace kavro

void LogMessage(KAVRO_Client* client, const char* message) {
    if (client == nullptr || message == nullptr) {
        return;
    }
    KAVRO_OnLog onLog = nullptr;
    void* callbackParameter = nullptr;
    {
        // Handler and parameter are copied under one lock, so they belong together; the lock ends
        // before the call, which lets the handler call back into functions that take it.
        kavro::ClientLock lock(client);
        onLog = client->OnLog;
        callbackParameter = client->callbackParameter;
    }
    if (onLog != nullptr) {
        onLog(client, message, callbackParameter);
    }
}

KAVRO_Client* NewClientInternal(const char* confFile, void* callbackParameter, KAVRO_Error* err,
                                CreateMosquittoClientFunction createMosquittoClientFunction,
                                DestroyMosquittoClientFunction destroyMosquittoClientFunction) {
    KAVRO_Error ignored = KAVRO_Error_Success;
    KAVRO_Error& result = err != nullptr ? *err : ignored;
    if (confFile == nullptr) {
        result = KAVRO_Error_InvalidArguments;
        return nullptr;
    }
    // Zeroed memory makes each pointer null and each flag 0, so a deletion after a partial setup
    // finds no stray values.
    auto* client = static_cast<KAVRO_Client*>(calloc(1, sizeof(KAVRO_Client)));
    if (client == nullptr) {
        result = KAVRO_Error_NoMemory;
        return nullptr;
    }
    if (pthread_mutex_init(&client->clientMutex, nullptr) != 0) {
        free(client);
        result = KAVRO_Error_NoResource;
        return nullptr;
    }
    if (pthread_cond_init(&client->tablesIdle, nullptr) != 0) {
        pthread_mutex_destroy(&client->clientMutex);
        free(client);
        result = KAVRO_Error_NoResource;
        return nullptr;
    }
    // Set once both the mutex and the condition exist. The failures above release by hand what was
    // made; those below go through KAVRO_DeleteClient.
    client->clientMutexInitialized = 1;

    result = LoadConfig(client, confFile);
    if (result != KAVRO_Error_Success) {
        KAVRO_DeleteClient(client);
        return nullptr;
    }
    client->callbackParameter = callbackParameter;
    client->createMosquittoClientFunction = createMosquittoClientFunction;
    client->destroyMosquittoClientFunction = destroyMosquittoClientFunction;
    // Started last, because the new thread may read the record at once: configuration, parameter
    // and table functions must be in place by then.
    if (!StartCertificateCheckingThread(client)) {
        KAVRO_DeleteClient(client);
        result = KAVRO_Error_ThreadCreate;
        return nullptr;
    }
    result = KAVRO_Error_Success;
    return client;
}
