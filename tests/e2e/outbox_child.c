/* SPDX-License-Identifier: MIT */
/* A device program for the outbox's crash test, over the public header only.
 *
 *   outbox_child CONFIG FIRST push   reports FIRST, FIRST+1, ... as client
 *                                    errors (code = the number, message
 *                                    "numbered") until it is killed, and
 *                                    writes "A <number>" on standard output
 *                                    once a report's call returned success
 *   outbox_child CONFIG 0 drain      connects and waits until the outbox is
 *                                    empty (at most 60 s), then ends
 *
 * It also writes "C" when the main connection is up. Each line goes out with
 * one write(2): what the test reads is exactly what the program was told. */
#define _POSIX_C_SOURCE 200809L
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "kavro_client.h"

static void Say(const char* line) {
    size_t length = strlen(line);
    if (write(STDOUT_FILENO, line, length) != (ssize_t)length) {
        _exit(3);
    }
}

static void OnConnect(KAVRO_Client* client, void* parameter, KAVRO_Error err) {
    (void)client;
    (void)parameter;
    if (err == KAVRO_Error_Success) {
        Say("C\n");
    }
}

static void Pause(long microseconds) {
    struct timespec wait = {microseconds / 1000000, (microseconds % 1000000) * 1000};
    nanosleep(&wait, NULL);
}

int main(int argc, char** argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: outbox_child CONFIG FIRST push|drain\n");
        return 2;
    }
    long long number = atoll(argv[2]);
    int drain = strcmp(argv[3], "drain") == 0;
    KAVRO_LibInit();
    KAVRO_Error err = KAVRO_Error_Success;
    KAVRO_Client* client = KAVRO_NewClient(argv[1], NULL, &err);
    if (client == NULL) {
        fprintf(stderr, "outbox_child: KAVRO_NewClient: %s\n", KAVRO_ErrorString(err));
        return 1;
    }
    KAVRO_ConnectCallbackSet(client, OnConnect);
    err = KAVRO_ProvisionClient(client);
    if (err != KAVRO_Error_AlreadyProvisioned) {
        fprintf(stderr, "outbox_child: not provisioned: %s\n", KAVRO_ErrorString(err));
        return 1;
    }
    err = KAVRO_Connect(client);
    if (err != KAVRO_Error_Success) {
        fprintf(stderr, "outbox_child: KAVRO_Connect: %s\n", KAVRO_ErrorString(err));
        return 1;
    }
    if (drain) {
        /* The outbox empties once the broker has confirmed what waits. */
        for (int i = 0; i < 6000; ++i) {
            KAVRO_Stats stats;
            if (KAVRO_GetStats(client, &stats, sizeof stats) == KAVRO_Error_Success && stats.outboxRecords == 0 &&
                stats.linkState == KAVRO_LinkState_Connected) {
                KAVRO_DeleteClient(client);
                KAVRO_LibCleanup();
                return 0;
            }
            Pause(10000);
        }
        fprintf(stderr, "outbox_child: the outbox did not empty\n");
        return 1;
    }
    for (;;) {
        err = KAVRO_ReportClientError(client, (int32_t)number, "numbered");
        if (err == KAVRO_Error_Success) {
            char line[32];
            snprintf(line, sizeof line, "A %lld\n", number);
            Say(line);
            ++number;
        } else if (err != KAVRO_Error_Busy) {
            fprintf(stderr, "outbox_child: report %lld: %s\n", number, KAVRO_ErrorString(err));
            return 1;
        }
        /* About 250 a second, and the backlog of a cut link all at once on
         * its return: enough to cross every stage of the exchange at a kill,
         * few enough that the agent's simulator, which records every report,
         * keeps up. */
        Pause(4000);
    }
}
