/* SPDX-License-Identifier: MIT */
/* A device program's own functions that bear names the library has inside
 * (sha256, LogMessage, LoadConfig, StrnDup, MessageCallback), with meanings
 * and types of the program's. Linked with libkavroclient.a they are the
 * program's alone: the link has no "multiple definition", each gives the
 * program's result, and the library never calls them (a call from it makes
 * the program end with status 3). */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static int own_calls;
static int calls;

unsigned sha256(const char* text) {
    unsigned sum = 0;
    calls++;
    while (*text) sum = sum * 31u + (unsigned char)*text++;
    return sum;
}
int LogMessage(int level) {
    calls++;
    return level * 2;
}
double LoadConfig(double scale) {
    calls++;
    return scale / 2;
}
int StrnDup(int n) {
    calls++;
    return n + 1;
}
void MessageCallback(int* counter) {
    calls++;
    ++*counter;
}

static void NoneCalledByTheLibrary(void) {
    if (calls != own_calls) {
        fprintf(stderr, "own_names: the library called the program's own functions %d times\n", calls - own_calls);
        _exit(3);
    }
}

__attribute__((constructor)) static void CallEachOnce(void) {
    int counter = 0;
    MessageCallback(&counter);
    if (sha256("ab") != 97u * 31u + 98u || LogMessage(2) != 4 || LoadConfig(3.0) != 1.5 || StrnDup(4) != 5 ||
        counter != 1) {
        fprintf(stderr, "own_names: a function of the program's own gave another result\n");
        _exit(3);
    }
    own_calls = calls;
    atexit(NoneCalledByTheLibrary);
}
