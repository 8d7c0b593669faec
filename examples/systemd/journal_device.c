// SPDX-License-Identifier: MIT
/*
 * journal_device: a device program as a systemd service, its log in the
 * journal.
 *
 *   journal_device CONFIG_FILE [PING_SECONDS] [--once] [--stderr]
 *
 * Provisions the device when it has no certificate yet, connects, and checks
 * the way to the agent every PING_SECONDS (default 300) until SIGTERM (what
 * "systemctl stop" sends), then disconnects and exits with 0. --once stops
 * after the first answer; --stderr also copies every line to standard error
 * (LOG_PERROR), for running it by hand.
 *
 * The library's lines reach syslog(3) with their level through OnLogLevel
 * (KAVRO_LogLevelCallbackSet), and the process-wide lines (why a
 * configuration file is refused) through KAVRO_LibLogCallbackSet; journald
 * keeps them with their priority: journalctl -u kavro-journal-device -p warning.
 */
#define _POSIX_C_SOURCE 200809L

#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <syslog.h>
#include <time.h>

#include "kavro_client.h"

#define ANSWER_TIMEOUT_SECONDS 30

/* What the callbacks tell the main thread. */
static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t changed = PTHREAD_COND_INITIALIZER;
static int provisioned; /* 1 done, -1 failed */
static int connected;   /* 1 up, -1 the first attempt failed */
static int pongs;       /* answers to the checks */
static volatile sig_atomic_t stopping;

static int Priority(KAVRO_LogLevel level) {
    switch (level) {
        case KAVRO_LogLevel_Error: return LOG_ERR;
        case KAVRO_LogLevel_Warning: return LOG_WARNING;
        case KAVRO_LogLevel_Info: return LOG_INFO;
        default: return LOG_DEBUG;
    }
}

/* A client's lines, any thread. "%s": a line is text, never a format. */
static void OnLogLevel(KAVRO_Client* client, KAVRO_LogLevel level, const char* log, void* parameter) {
    (void)client;
    (void)parameter;
    syslog(Priority(level), "%s", log);
}

static void OnLibLog(KAVRO_LogLevel level, const char* log, void* parameter) {
    (void)parameter;
    syslog(Priority(level), "%s", log);
}

static void Tell(int* field, int value) {
    pthread_mutex_lock(&lock);
    *field = value;
    pthread_cond_broadcast(&changed);
    pthread_mutex_unlock(&lock);
}

static void OnProvision(KAVRO_Client* client, void* parameter, KAVRO_Error err) {
    (void)client;
    (void)parameter;
    Tell(&provisioned, err == KAVRO_Error_Success ? 1 : -1);
}

static void OnConnect(KAVRO_Client* client, void* parameter, KAVRO_Error err) {
    (void)client;
    (void)parameter;
    if (err == KAVRO_Error_Success) {
        syslog(LOG_NOTICE, "connected to the agent's broker");
        Tell(&connected, 1);
    } else {
        /* The library tries again by itself; the first failure is reported. */
        syslog(LOG_WARNING, "no connection yet: %s", KAVRO_ErrorString(err));
        pthread_mutex_lock(&lock);
        if (connected == 0) connected = -1;
        pthread_cond_broadcast(&changed);
        pthread_mutex_unlock(&lock);
    }
}

static void OnCheckConnection(KAVRO_Client* client, void* parameter, KAVRO_ApiError err) {
    (void)client;
    (void)parameter;
    if (err == KAVRO_ApiError_NoError) {
        syslog(LOG_INFO, "the agent answered the check");
    } else {
        syslog(LOG_WARNING, "the agent answered the check with: %s", KAVRO_ApiErrorString(err));
    }
    pthread_mutex_lock(&lock);
    pongs++;
    pthread_cond_broadcast(&changed);
    pthread_mutex_unlock(&lock);
}

static void OnSignal(int signal) {
    (void)signal;
    stopping = 1;
    /* The main thread waits on the condition variable with a deadline of at
     * most one second, so it sees the flag soon. */
}

/* Waits until *field is not 0, a stop or the timeout; returns *field. */
static int WaitFor(const int* field, int seconds) {
    struct timespec until;
    clock_gettime(CLOCK_REALTIME, &until);
    time_t end = until.tv_sec + seconds;
    pthread_mutex_lock(&lock);
    while (*field == 0 && !stopping) {
        clock_gettime(CLOCK_REALTIME, &until);
        if (until.tv_sec >= end) break;
        until.tv_sec += 1;
        pthread_cond_timedwait(&changed, &lock, &until);
    }
    int value = *field;
    pthread_mutex_unlock(&lock);
    return value;
}

int main(int argc, char** argv) {
    const char* config = NULL;
    int period = 300, once = 0, options = LOG_PID;
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--once") == 0) {
            once = 1;
        } else if (strcmp(argv[i], "--stderr") == 0) {
            options |= LOG_PERROR;
        } else if (!config) {
            config = argv[i];
        } else {
            period = atoi(argv[i]);
        }
    }
    if (!config || period <= 0) {
        fprintf(stderr, "usage: %s CONFIG_FILE [PING_SECONDS] [--once] [--stderr]\n", argv[0]);
        return 2;
    }
    openlog("kavro-journal-device", options, LOG_DAEMON);
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = OnSignal;
    sigaction(SIGTERM, &action, NULL);
    sigaction(SIGINT, &action, NULL);

    /* Before the client: a refused configuration file says why. */
    KAVRO_LibLogCallbackSet(OnLibLog, NULL);
    KAVRO_Error err = KAVRO_LibInit();
    if (err != KAVRO_Error_Success) {
        syslog(LOG_ERR, "KAVRO_LibInit: %s", KAVRO_ErrorString(err));
        return 1;
    }
    KAVRO_Client* client = KAVRO_NewClient(config, NULL, &err);
    if (!client) {
        syslog(LOG_ERR, "KAVRO_NewClient %s: %s", config, KAVRO_ErrorString(err));
        KAVRO_LibCleanup();
        return 1;
    }
    /* Info and above: the payload traces of Debug stay out of the journal. */
    KAVRO_LogLevelSet(client, KAVRO_LogLevel_Info);
    KAVRO_LogLevelCallbackSet(client, OnLogLevel);
    KAVRO_ProvisionClientCallbackSet(client, OnProvision);
    KAVRO_ConnectCallbackSet(client, OnConnect);
    KAVRO_CheckConnectionCallbackSet(client, OnCheckConnection);

    int status = 1;
    err = KAVRO_ProvisionClient(client);
    if (err == KAVRO_Error_Success && WaitFor(&provisioned, ANSWER_TIMEOUT_SECONDS) != 1) {
        syslog(LOG_ERR, "provisioning did not complete");
        goto end;
    } else if (err != KAVRO_Error_Success && err != KAVRO_Error_AlreadyProvisioned) {
        syslog(LOG_ERR, "KAVRO_ProvisionClient: %s", KAVRO_ErrorString(err));
        goto end;
    }
    syslog(LOG_NOTICE, "device %s", KAVRO_GetClientId(client));
    err = KAVRO_Connect(client);
    if (err != KAVRO_Error_Success) {
        syslog(LOG_ERR, "KAVRO_Connect: %s", KAVRO_ErrorString(err));
        goto end;
    }
    while (!stopping) {
        if (WaitFor(&connected, ANSWER_TIMEOUT_SECONDS) == 1) {
            pthread_mutex_lock(&lock);
            int before = pongs;
            pthread_mutex_unlock(&lock);
            err = KAVRO_CheckConnection(client);
            if (err != KAVRO_Error_Success) syslog(LOG_WARNING, "KAVRO_CheckConnection: %s", KAVRO_ErrorString(err));
            if (once) {
                struct timespec until;
                clock_gettime(CLOCK_REALTIME, &until);
                until.tv_sec += ANSWER_TIMEOUT_SECONDS;
                pthread_mutex_lock(&lock);
                while (pongs == before && !stopping && pthread_cond_timedwait(&changed, &lock, &until) == 0) {
                }
                int answered = pongs != before;
                pthread_mutex_unlock(&lock);
                status = answered ? 0 : 1;
                break;
            }
        }
        for (int waited = 0; waited < period && !stopping; waited++) {
            struct timespec second = {1, 0};
            nanosleep(&second, NULL);
        }
    }
    if (stopping) status = 0;
    KAVRO_Disconnect(client);
end:
    KAVRO_DeleteClient(client);
    KAVRO_LibCleanup();
    syslog(LOG_NOTICE, "stopped");
    closelog();
    return status;
}
