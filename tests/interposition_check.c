// SPDX-License-Identifier: MIT
/* A device program that defines functions named like two of the library's
 * exported internal ones. The library's own calls must still reach its own
 * LoadConfig (an incomplete configuration is refused, a complete one loaded)
 * and its own LogMessage (lines reach OnLog). Usage: interposition_check DIR */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include "kavro_client.h"

static int programLoadConfigCalls = 0;
static int programLogMessageCalls = 0;
static int libraryLines = 0;

KAVRO_Error LoadConfig(KAVRO_Client* client, const char* confFile);
void LogMessage(KAVRO_Client* client, const char* message);

/* The program's own: taken by the library, they would load nothing and log
 * nowhere. */
KAVRO_Error LoadConfig(KAVRO_Client* client, const char* confFile) {
    (void)client;
    (void)confFile;
    ++programLoadConfigCalls;
    return KAVRO_Error_Success;
}

void LogMessage(KAVRO_Client* client, const char* message) {
    (void)client;
    (void)message;
    ++programLogMessageCalls;
}

static void OnLog(KAVRO_Client* client, const char* log, void* callbackParameter) {
    (void)client;
    (void)callbackParameter;
    if (strncmp(log, "WriteCertificateFile failed", 27) == 0) {
        ++libraryLines;
    }
}

static int WriteText(const char* path, const char* text) {
    FILE* file = fopen(path, "w");
    if (file == NULL) {
        return 0;
    }
    int written = fputs(text, file) >= 0;
    return fclose(file) == 0 && written;
}

int main(int argc, char** argv) {
    if (argc != 2 || (mkdir(argv[1], 0700) != 0 && errno != EEXIST)) {
        fprintf(stderr, "usage: interposition_check DIR\n");
        return 2;
    }
    char incomplete[4096], complete[4096], authority[4096], text[8192];
    snprintf(incomplete, sizeof incomplete, "%s/incomplete.conf", argv[1]);
    snprintf(authority, sizeof authority, "%s/ca.crt", argv[1]);
    snprintf(complete, sizeof complete, "%s/complete.conf", argv[1]);
    /* The certificate folder's parent does not exist: provisioning fails to
     * write the key and logs why, before any connection. */
    snprintf(text, sizeof text,
             "MqttHost localhost\nMqttPort 8883\nMqttProvisionPort 8884\nCaFile %s/ca.crt\n"
             "CertFolder %s/missing/certs\n",
             argv[1], argv[1]);
    if (!WriteText(incomplete, "MqttHost localhost\nMqttPort 8883\n") || !WriteText(complete, text) ||
        !WriteText(authority, "an authority file that can be read\n")) {
        fprintf(stderr, "cannot write the configuration files\n");
        return 2;
    }

    int failures = 0;
    KAVRO_LibInit();
    KAVRO_Error err = KAVRO_Error_Success;
    KAVRO_Client* client = KAVRO_NewClient(incomplete, NULL, &err);
    if (client != NULL || err != KAVRO_Error_WrongConfigParams) {
        fprintf(stderr, "an incomplete configuration gave client %p, error %d (want none, %d)\n", (void*)client, err,
                KAVRO_Error_WrongConfigParams);
        ++failures;
        if (client != NULL) {
            KAVRO_DeleteClient(client);
        }
    }

    client = KAVRO_NewClient(complete, NULL, &err);
    if (client == NULL) {
        fprintf(stderr, "a complete configuration gave no client (error %d)\n", err);
        ++failures;
    } else {
        KAVRO_LogCallbackSet(client, OnLog);
        err = KAVRO_ProvisionClient(client);
        if (err != KAVRO_Error_CreatePrivateKey || libraryLines != 1) {
            fprintf(stderr, "provisioning gave %d (want %d) and %d lines through OnLog (want 1)\n", err,
                    KAVRO_Error_CreatePrivateKey, libraryLines);
            ++failures;
        }
        KAVRO_DeleteClient(client);
    }
    KAVRO_LibCleanup();

    if (programLoadConfigCalls != 0 || programLogMessageCalls != 0) {
        fprintf(stderr, "the library called the program's LoadConfig %d times and LogMessage %d times\n",
                programLoadConfigCalls, programLogMessageCalls);
        ++failures;
    }
    return failures == 0 ? 0 : 1;
}
