// SPDX-License-Identifier: MIT
/*
 * device_demo: one device's life through the agent, step by step.
 *
 *   device_demo CONFIG_FILE [--verbose]
 *
 * Provisions the device, connects, creates a sensor and its metrics, pushes
 * values, reads the inventory back, pings, reports an error, provokes an error
 * reply, has the agent check the client certificate (a certificate that is
 * due is renewed), waits for the agent's two sensor-job commands, cleans up,
 * deprovisions and deletes the client.
 *
 * Each step prints a line beginning with "==>", each callback an indented
 * line with its name. A step that fails, or whose answer does not come within
 * STEP_TIMEOUT_SECONDS, prints "FAILED:" with the reason and ends the program
 * with exit status 1. With --verbose the library's log lines are printed too.
 *
 * Only the public header is used. Callbacks run on the library's threads, so
 * what they learn is handed to the main thread under one mutex with one
 * condition variable.
 */
#define _POSIX_C_SOURCE 200809L

#include <errno.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "kavro_client.h"

// Applies to each wait on its own, not to the whole run: WaitFor works out a new deadline every
// time it is called.
#define STEP_TIMEOUT_SECONDS 30
// Keep writes up to this many bytes whatever its target, so each buffer given to it must have this
// size. An id of 256 or more characters is cut to 255.
#define TEXT_SIZE 256

/* The callbacks whose calls the main thread waits for. */
enum Answer {
    // The values serve as indexes into demo.calls and demo.err, so they must start at 0 and leave
    // no gaps.
    ANSWER_PROVISION,
    ANSWER_CONNECT,
    ANSWER_CREATE_SENSOR,
    ANSWER_MODIFY_SENSOR,
    ANSWER_DELETE_SENSOR,
    ANSWER_CREATE_METRICS,
    ANSWER_UPDATE_METRICS,
    ANSWER_DELETE_METRICS,
    ANSWER_PUSH_VALUES,
    ANSWER_LIST_SENSORS,
    ANSWER_DESCRIBE_METRIC,
    ANSWER_CHECK_CONNECTION,
    ANSWER_CERTIFICATE, /* a certificate check's outcome */
    ANSWER_CREATE_JOB,
    ANSWER_DELETE_JOB,
    ANSWER_DEPROVISION,
    ANSWER_DISCONNECT,
    // Must stay last: its value, 17 here, is the number of kinds above it and sizes both arrays.
    ANSWER_KINDS
};

/* What the callbacks saw; guarded by `lock`. */
static struct {
    pthread_mutex_t lock;
    // One condition serves all kinds of answer, so a waiter may be woken for another kind and has
    // to test its own count again.
    pthread_cond_t changed;
    // A count rather than a flag, since some callbacks are awaited more than once, such as the one
    // for the two pushes. It only goes up; a waiter compares it with a value read earlier.
    unsigned calls[ANSWER_KINDS]; /* calls so far, per callback */
    // Holds a KAVRO_Error or a KAVRO_ApiError, depending on the kind. Callbacks that get no error
    // code store 0.
    int err[ANSWER_KINDS];        /* the error of the latest call */

    // The ids the agent gave, empty until the callbacks for new sensors and metrics fill them in.
    // The main thread copies them out under the lock.
    char sensorId[TEXT_SIZE];
    char temperatureId[TEXT_SIZE];
    char stateId[TEXT_SIZE];
} demo = {PTHREAD_MUTEX_INITIALIZER, PTHREAD_COND_INITIALIZER, {0}, {0}, "", "", ""};

// Set once in main before the client exists and only read after that, so OnLog can read it without
// the lock.
static int verbose;
// Not null exactly while there is a client to delete, which is what Fail goes by. The callbacks
// use the pointer they are handed instead.
static KAVRO_Client* client;
static const char* currentStep = "start";

/* One line of output, written at once so that lines from the library's
 * threads never interleave. */
static void Line(const char* format, ...) {
    char text[1024];
    va_list arguments;
    va_start(arguments, format);
    vsnprintf(text, sizeof text, format, arguments);
    va_end(arguments);
    printf("%s\n", text);
    // Standard output is fully buffered when it goes to a pipe or a file; without the flush, a
    // script that watches for a line would see it late.
    fflush(stdout);
}

// Keeps the pointer and not a copy, because Fail prints the name later. Pass a string literal or
// text that lives as long.
static void Step(const char* step) {
    currentStep = step;
    Line("==> %s", step);
}

/* Ends the demo: the client is deleted first, so that no library thread is
 * left running while the process exits. */
static void Fail(const char* format, ...) {
    char why[512];
    va_list arguments;
    va_start(arguments, format);
    vsnprintf(why, sizeof why, format, arguments);
    va_end(arguments);
    Line("FAILED: %s: %s", currentStep, why);
    // The caller must not hold demo.lock here: a callback still running may need it before the
    // library's threads can finish. The client is null when its creation was what failed.
    if (client != NULL) {
        KAVRO_DeleteClient(client);
        client = NULL;
    }
    KAVRO_LibCleanup();
    // Fail never returns, so callers go on as if the tested condition held and need no return of
    // their own.
    exit(1);
}

/* "21, KAVRO_Error_TlsSetFailed: TLS cannot be set up: ..." for a result
 * code; main thread only (one buffer). */
static const char* Why(int err) {
    static char text[512];
    snprintf(text, sizeof text, "%d, %s: %s", err, KAVRO_ErrorName((KAVRO_Error)err),
             KAVRO_ErrorString((KAVRO_Error)err));
    return text;
}

/* The same for an agent error code. */
static const char* ApiWhy(int err) {
    // A buffer apart from the one in Why, so a text from each can appear in the same message. Two
    // calls of the same function in one message would share a buffer.
    static char text[512];
    snprintf(text, sizeof text, "%d, %s: %s", err, KAVRO_ApiErrorName((KAVRO_ApiError)err),
             KAVRO_ApiErrorString((KAVRO_ApiError)err));
    return text;
}

/* A copy of `from` ("" for null). Call with the lock held. */
static void Keep(char* to, const char* from) { snprintf(to, TEXT_SIZE, "%s", from != NULL ? from : ""); }

/* Counts a call of `answer`; the caller holds the lock. */
static void Answered(enum Answer answer, int err) {
    // Count and error change under the same lock that WaitFor holds while it tests them, so a
    // waiter cannot miss the wakeup between its test and its sleep.
    demo.calls[answer]++;
    demo.err[answer] = err;
    pthread_cond_broadcast(&demo.changed);
}

// For callbacks that do not hold the lock, since it takes the lock itself. The mutex is not
// recursive: a callback that already holds it must use Answered, or it would block on itself.
static void AnsweredUnlocked(enum Answer answer, int err) {
    pthread_mutex_lock(&demo.lock);
    Answered(answer, err);
    pthread_mutex_unlock(&demo.lock);
}

// Read the count before sending a request. The answer comes on another thread and may arrive
// before the sending call returns; a count read afterwards could already include it, and the wait
// would then be for a call that never comes.
static unsigned Calls(enum Answer answer) {
    pthread_mutex_lock(&demo.lock);
    unsigned calls = demo.calls[answer];
    pthread_mutex_unlock(&demo.lock);
    return calls;
}

/* Waits until `answer` has been called more than `before` times; gives the
 * error of that call. */
static int WaitFor(enum Answer answer, unsigned before, const char* what) {
    // The condition variable has default attributes and so measures its deadline against the
    // realtime clock. The deadline is an absolute time fixed once, so wakeups for other answers do
    // not extend it.
    struct timespec deadline;
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += STEP_TIMEOUT_SECONDS;
    pthread_mutex_lock(&demo.lock);
    // The loop covers wakeups without cause and those meant for other answers. For the second push
    // `before` is 1, so the wait ends when the count reaches 2.
    while (demo.calls[answer] <= before) {
        // The wait can report a timeout although the answer was counted while this thread was
        // getting the lock back. The second test accepts such an answer instead of failing.
        if (pthread_cond_timedwait(&demo.changed, &demo.lock, &deadline) == ETIMEDOUT && demo.calls[answer] <= before) {
            pthread_mutex_unlock(&demo.lock);
            Fail("no %s within %d s", what, STEP_TIMEOUT_SECONDS);
        }
    }
    // Read before unlocking, so that the error belongs to the count just tested. If several calls
    // came in meanwhile, it is that of the latest.
    int err = demo.err[answer];
    pthread_mutex_unlock(&demo.lock);
    return err;
}

// Checks only that the library took the request; what the agent makes of it arrives later through
// a callback. Used alone where no answer is due or where the wait differs from that in Expect.
static void Sent(KAVRO_Error err, const char* call) {
    if (err != KAVRO_Error_Success) {
        Fail("%s gave error %s", call, Why(err));
    }
}

/* Sends a request (its result is `sent`) and waits for its callback; ends the
 * demo unless the agent's answer is `expected`. */
static void Expect(KAVRO_Error sent, const char* call, enum Answer answer, unsigned before, const char* callback,
                   KAVRO_ApiError expected) {
    // A refused request ends the demo at once with the library's own reason, rather than after a
    // full timeout spent on an answer.
    Sent(sent, call);
    int err = WaitFor(answer, before, callback);
    // The expected answer may itself be an error: deleting an unknown sensor has to give
    // UnknownSensorId, and a plain success would end the demo there.
    if (err != (int)expected) {
        Fail("%s got the agent's error %s", callback, ApiWhy(err));
    }
}

// Has to be a macro: `call` is evaluated only inside the argument list of Expect, after the count
// has been read. A function would receive the request already sent. The macro also turns the call
// into text for the failure message, and the do-while makes it a single statement that takes a
// semicolon.
#define REQUEST(call, answer, callback)                                               \
    do {                                                                              \
        unsigned before_ = Calls(answer);                                             \
        Expect((call), #call, (answer), before_, (callback), KAVRO_ApiError_NoError); \
    } while (0)

// Knows only the codes the demo is likely to meet and calls the rest "error reply", which is why
// the callbacks that use it print the number as well.
static const char* AgentError(int err) {
    return err == KAVRO_ApiError_NoError           ? "done"
           : err == KAVRO_ApiError_UnknownSensorId ? "unknown sensor id"
           : err == KAVRO_ApiError_UnknownMetricId ? "unknown metric id"
                                                   : "error reply";
}

/* --- callbacks: one line each ---------------------------------------------- */

static void OnLog(KAVRO_Client* c, const char* log, void* parameter) {
    (void)c;
    (void)parameter;
    // The callback is set in every run, so without --verbose the lines end here.
    if (verbose) {
        Line("        log: %s", log);
    }
}

static void OnProvision(KAVRO_Client* c, void* parameter, KAVRO_Error err) {
    (void)parameter;
    // "Already provisioned" is told apart from real errors because main accepts it too, so the
    // demo also runs on a device that has its certificate.
    if (err == KAVRO_Error_Success) {
        Line("    OnProvisionClient: the agent issued the certificate; the client id is %s", KAVRO_GetClientId(c));
    } else if (err == KAVRO_Error_AlreadyProvisioned) {
        Line("    OnProvisionClient: already provisioned as %s", KAVRO_GetClientId(c));
    } else {
        Line("    OnProvisionClient: error %d (%s: %s)", (int)err, KAVRO_ErrorName(err), KAVRO_ErrorString(err));
    }
    // Comes after the printing, so the callback's line is out before the main thread wakes and
    // prints its next step. The other callbacks keep the same order.
    AnsweredUnlocked(ANSWER_PROVISION, err);
}

static void OnConnect(KAVRO_Client* c, void* parameter, KAVRO_Error err) {
    (void)c;
    (void)parameter;
    if (err == KAVRO_Error_Success) {
        Line("    OnConnect: connected and subscribed to the device's topics");
    } else {
        Line("    OnConnect: error %d (%s: %s)", (int)err, KAVRO_ErrorName(err), KAVRO_ErrorString(err));
    }
    AnsweredUnlocked(ANSWER_CONNECT, err);
}

static void OnDisconnect(KAVRO_Client* c, void* parameter, KAVRO_Error err) {
    (void)c;
    (void)parameter;
    // Serves both a requested disconnect and a lost connection. Each raises the count, which is
    // why main reads it afresh just before it disconnects.
    Line("    OnDisconnect: %s", err == KAVRO_Error_Success ? "disconnected" : "connection lost (reconnecting)");
    AnsweredUnlocked(ANSWER_DISCONNECT, err);
}

static void OnCreateSensor(KAVRO_Client* c, void* parameter, const char* name, const char* sensorId,
                           KAVRO_ApiError err) {
    (void)c;
    (void)parameter;
    // Held until the answer is counted, so the id and the count change together and the woken main
    // thread finds the id in place. Line does not take this lock and may be called here.
    pthread_mutex_lock(&demo.lock);
    if (err == KAVRO_ApiError_NoError) {
        // Copied, so that nothing depends on how long the pointer stays valid after the callback.
        Keep(demo.sensorId, sensorId);
        Line("    OnCreateSensor: \"%s\" is sensor %s", name, sensorId);
    } else {
        Line("    OnCreateSensor: %s (%d)", AgentError(err), (int)err);
    }
    Answered(ANSWER_CREATE_SENSOR, err);
    pthread_mutex_unlock(&demo.lock);
}

// The common body of the five callbacks that report only a sensor id and an error. It takes the
// lock itself, so they must not hold it.
static void SensorAnswer(const char* callback, enum Answer answer, const char* sensorId, KAVRO_ApiError err) {
    if (err == KAVRO_ApiError_NoError) {
        Line("    %s: sensor %s, done", callback, sensorId != NULL ? sensorId : "?");
    } else {
        Line("    %s: sensor %s, error %d (%s)", callback, sensorId != NULL ? sensorId : "?", (int)err,
             AgentError(err));
    }
    AnsweredUnlocked(answer, err);
}

static void OnModifySensor(KAVRO_Client* c, void* p, const char* sensorId, KAVRO_ApiError err) {
    (void)c;
    (void)p;
    SensorAnswer("OnModifySensor", ANSWER_MODIFY_SENSOR, sensorId, err);
}
// Called for two steps: first for the sensor that does not exist, where an error is the right
// answer, and near the end for the real one.
static void OnDeleteSensor(KAVRO_Client* c, void* p, const char* sensorId, KAVRO_ApiError err) {
    (void)c;
    (void)p;
    SensorAnswer("OnDeleteSensor", ANSWER_DELETE_SENSOR, sensorId, err);
}
static void OnUpdateMetrics(KAVRO_Client* c, void* p, const char* sensorId, KAVRO_ApiError err) {
    (void)c;
    (void)p;
    SensorAnswer("OnUpdateMetrics", ANSWER_UPDATE_METRICS, sensorId, err);
}
static void OnDeleteMetrics(KAVRO_Client* c, void* p, const char* sensorId, KAVRO_ApiError err) {
    (void)c;
    (void)p;
    SensorAnswer("OnDeleteMetrics", ANSWER_DELETE_METRICS, sensorId, err);
}
static void OnPushMetricValues(KAVRO_Client* c, void* p, const char* sensorId, KAVRO_ApiError err) {
    (void)c;
    (void)p;
    SensorAnswer("OnPushMetricValues", ANSWER_PUSH_VALUES, sensorId, err);
}

/* The records handed to callbacks are the device program's: each is read and
 * then released with its destroy function. */
static void OnCreateMetrics(KAVRO_Client* c, void* parameter, KAVRO_CreatedMetrics* created, KAVRO_ApiError err) {
    (void)c;
    (void)parameter;
    pthread_mutex_lock(&demo.lock);
    // A null record means an error. Either way the code below counts the answer, so the main
    // thread learns the error instead of waiting for the timeout.
    if (created != NULL) {
        char ids[512] = "";
        for (int i = 0; i < created->metricsCount; ++i) {
            const KAVRO_CreatedMetric* metric = &created->metrics[i];
            // The matching ids are the strings main gave when it defined the metrics, so the order
            // of the records does not matter. If one is missing, its id stays empty and main stops
            // there.
            if (strcmp(metric->matchingId, "temperature") == 0) {
                Keep(demo.temperatureId, metric->metricId);
            } else if (strcmp(metric->matchingId, "state") == 0) {
                Keep(demo.stateId, metric->metricId);
            }
            // Appends at the end of the text so far. "temperature is metric m1" takes 24 bytes, so
            // the next entry starts at offset 24 with 488 left. snprintf cuts and terminates the
            // text, so `used` is at most 511 and the space left never falls below 1.
            size_t used = strlen(ids);
            snprintf(ids + used, sizeof ids - used, "%s%s is metric %s", i > 0 ? ", " : "", metric->matchingId,
                     metric->metricId);
        }
        Line("    OnCreateMetrics: %s", ids);
        // Only after the last use of the record: `ids` and the stored ids are copies and stay
        // valid.
        KAVRO_DestroyCreatedMetrics(created);
    } else {
        Line("    OnCreateMetrics: error %d (%s)", (int)err, AgentError(err));
    }
    Answered(ANSWER_CREATE_METRICS, err);
    pthread_mutex_unlock(&demo.lock);
}

static void OnListSensors(KAVRO_Client* c, KAVRO_SensorsInfo* sensors, void* parameter, KAVRO_ApiError err) {
    (void)c;
    (void)parameter;
    if (sensors != NULL) {
        char list[512] = "";
        // Builds the tail of the line: one sensor s1 called Boiler room with two metrics gives "1
        // sensor: s1 "Boiler room" with 2 metrics". Without sensors the tail stays empty and the
        // line reads "0 sensors".
        for (int i = 0; i < sensors->sensorsCount; ++i) {
            const KAVRO_SensorMetadata* sensor = &sensors->sensors[i];
            size_t used = strlen(list);
            snprintf(list + used, sizeof list - used, "%s%s \"%s\" with %d metric%s", i > 0 ? "; " : ": ",
                     sensor->sensorId, sensor->name, (int)sensor->metricsCount, sensor->metricsCount == 1 ? "" : "s");
        }
        Line("    OnListSensors: %d sensor%s%s", (int)sensors->sensorsCount, sensors->sensorsCount == 1 ? "" : "s",
             list);
        KAVRO_DestroySensorsInfo(sensors);
    } else {
        Line("    OnListSensors: error %d (%s)", (int)err, AgentError(err));
    }
    AnsweredUnlocked(ANSWER_LIST_SENSORS, err);
}

static void OnDescribeMetric(KAVRO_Client* c, const char* sensorId, KAVRO_MetricMetadata* metric, void* parameter,
                             KAVRO_ApiError err) {
    (void)c;
    (void)parameter;
    if (metric != NULL) {
        time_t updated = (time_t)metric->lastUpdated;
        struct tm utc;
        char when[32] = "?";
        // The callback runs on a library thread, so it uses the variant that fills a local
        // structure instead of the one shared by the process. If the time cannot be converted, the
        // "?" stays.
        if (gmtime_r(&updated, &utc) != NULL) {
            strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S UTC", &utc);
        }
        Line("    OnDescribeMetric: sensor %s, \"%s\" = %s, last updated %s", sensorId, metric->name, metric->value,
             when);
        // The name and the value belong to the record, so it is released only after the line has
        // been printed.
        KAVRO_DestroyMetricMetadata(metric);
    } else {
        Line("    OnDescribeMetric: error %d (%s)", (int)err, AgentError(err));
    }
    AnsweredUnlocked(ANSWER_DESCRIBE_METRIC, err);
}

static void OnCheckConnection(KAVRO_Client* c, void* parameter, KAVRO_ApiError err) {
    (void)c;
    (void)parameter;
    Line("    OnCheckConnection: %s", err == KAVRO_ApiError_NoError ? "the agent answers" : "error reply");
    AnsweredUnlocked(ANSWER_CHECK_CONNECTION, err);
}

static void OnCreateSensorJob(KAVRO_Client* c, KAVRO_SensorMetadata* sensor, void* parameter) {
    (void)c;
    (void)parameter;
    if (sensor != NULL) {
        Line("    OnCreateSensorJob: the agent asks for sensor \"%s\" (%s), every %d s, with %d metric%s", sensor->name,
             sensor->sensorId, (int)sensor->frequency, (int)sensor->metricsCount, sensor->metricsCount == 1 ? "" : "s");
        KAVRO_DestroySensorMetadata(sensor);
    }
    // Counted even without a sensor record, so the main thread's wait ends in that case too. There
    // is no error code to pass on, hence the 0.
    AnsweredUnlocked(ANSWER_CREATE_JOB, 0);
}

static void OnDeleteSensorJob(KAVRO_Client* c, const char* sensorId, void* parameter) {
    (void)c;
    (void)parameter;
    Line("    OnDeleteSensorJob: the agent drops sensor %s", sensorId);
    AnsweredUnlocked(ANSWER_DELETE_JOB, 0);
}

static void OnDeprovision(KAVRO_Client* c, void* parameter) {
    (void)c;
    (void)parameter;
    Line("    OnDeprovisionClient: the key and the certificate are removed");
    AnsweredUnlocked(ANSWER_DEPROVISION, 0);
}

/* The outcome of a certificate check (and of the renewal it led to). */
static void OnCertificateRenew(KAVRO_Client* c, void* parameter, KAVRO_Error err) {
    (void)c;
    (void)parameter;
    if (err == KAVRO_Error_Success) {
        Line("    OnCertificateRenew: done; the connection runs with the certificate that is now in place");
    } else {
        Line("    OnCertificateRenew: error %d (%s: %s)", (int)err, KAVRO_ErrorName(err), KAVRO_ErrorString(err));
    }
    AnsweredUnlocked(ANSWER_CERTIFICATE, err);
}

/* --- the device's life ------------------------------------------------------ */

int main(int argc, char** argv) {
    // --verbose is accepted only as the second argument, after the file. Wrong usage gives 2,
    // which sets it apart from the 1 of a failed step.
    if (argc < 2 || argc > 3 || (argc == 3 && strcmp(argv[2], "--verbose") != 0)) {
        fprintf(stderr, "usage: %s CONFIG_FILE [--verbose]\n", argv[0]);
        return 2;
    }
    verbose = argc == 3;

    Step("Create the client from the configuration file");
    KAVRO_LibInit();
    KAVRO_Error err = KAVRO_Error_Success;
    client = KAVRO_NewClient(argv[1], NULL, &err);
    if (client == NULL) {
        Fail("KAVRO_NewClient gave error %s for %s", Why(err), argv[1]);
    }
    // All callbacks are in place before the first request, so no answer can arrive without its
    // handler.
    KAVRO_LogCallbackSet(client, OnLog);
    KAVRO_ProvisionClientCallbackSet(client, OnProvision);
    KAVRO_ConnectCallbackSet(client, OnConnect);
    KAVRO_DisconnectCallbackSet(client, OnDisconnect);
    KAVRO_CreateSensorCallbackSet(client, OnCreateSensor);
    KAVRO_UpdateSensorCallbackSet(client, OnModifySensor);
    KAVRO_DeleteSensorCallbackSet(client, OnDeleteSensor);
    KAVRO_CreateMetricsCallbackSet(client, OnCreateMetrics);
    KAVRO_UpdateMetricsCallbackSet(client, OnUpdateMetrics);
    KAVRO_DeleteMetricsCallbackSet(client, OnDeleteMetrics);
    KAVRO_PushMetricValuesCallbackSet(client, OnPushMetricValues);
    KAVRO_ListSensorsCallbackSet(client, OnListSensors);
    KAVRO_DescribeMetricCallbackSet(client, OnDescribeMetric);
    KAVRO_CheckConnectionCallbackSet(client, OnCheckConnection);
    KAVRO_CreateSensorJobCallbackSet(client, OnCreateSensorJob);
    KAVRO_DeleteSensorJobCallbackSet(client, OnDeleteSensorJob);
    /* Before KAVRO_Connect, so that the connection carries the handler that
     * completes a deprovisioning. */
    KAVRO_DeprovisionClientCallbackSet(client, OnDeprovision);

    Step("Provision the device: a new key pair, and a certificate request sent to the agent");
    err = KAVRO_ProvisionClient(client);
    if (err != KAVRO_Error_Success && err != KAVRO_Error_AlreadyProvisioned) {
        Fail("KAVRO_ProvisionClient gave error %s", Why(err));
    }
    // `before` is 0 because this callback is awaited only once; a call that came before this line
    // counts as well. The callback is awaited even when the call above returned
    // AlreadyProvisioned.
    err = (KAVRO_Error)WaitFor(ANSWER_PROVISION, 0, "OnProvisionClient");
    if (err != KAVRO_Error_Success && err != KAVRO_Error_AlreadyProvisioned) {
        Fail("the device was not provisioned (error %s)", Why(err));
    }

    Step("Connect to the broker with the client certificate");
    Sent(KAVRO_Connect(client), "KAVRO_Connect");
    err = (KAVRO_Error)WaitFor(ANSWER_CONNECT, 0, "OnConnect");
    if (err != KAVRO_Error_Success) {
        Fail("the connection failed (error %s)", Why(err));
    }

    Step("Create a sensor \"Boiler\"");
    REQUEST(KAVRO_CreateSensor(client, "Boiler"), ANSWER_CREATE_SENSOR, "OnCreateSensor");
    // Local copies let the later requests use the ids without the lock. Holding it during a
    // request could block a callback that needs it.
    char sensorId[TEXT_SIZE], temperatureId[TEXT_SIZE], stateId[TEXT_SIZE];
    pthread_mutex_lock(&demo.lock);
    Keep(sensorId, demo.sensorId);
    pthread_mutex_unlock(&demo.lock);

    Step("Rename it \"Boiler room\"");
    REQUEST(KAVRO_UpdateSensor(client, sensorId, "Boiler room"), ANSWER_MODIFY_SENSOR, "OnModifySensor");

    Step("Define two metrics: a water temperature in degrees Celsius, and the burner state as text");
    KAVRO_MetricSchemaContainer* schema = KAVRO_CreateMetricSchemaContainer();
    // The tests run from left to right and stop at the first failure, so nothing is added to a
    // null container. "temperature" and "state" must match the words OnCreateMetrics looks for.
    if (schema == NULL ||
        KAVRO_AddStandardMetricSchema(schema, "temperature", "Water temperature", KAVRO_ValueUnit_SICelsius) !=
            KAVRO_Error_Success ||
        KAVRO_AddCustomMetricSchema(schema, "state", "Burner", KAVRO_ValueType_String, "on or off") !=
            KAVRO_Error_Success) {
        Fail("the metric definitions could not be built");
    }
    REQUEST(KAVRO_CreateMetrics(client, sensorId, schema), ANSWER_CREATE_METRICS, "OnCreateMetrics");
    // The containers are this program's to release, which is done here only after the answer has
    // come.
    KAVRO_DestroyMetricSchemaContainer(schema);
    pthread_mutex_lock(&demo.lock);
    Keep(temperatureId, demo.temperatureId);
    Keep(stateId, demo.stateId);
    pthread_mutex_unlock(&demo.lock);
    // An answer without error could still lack one of the two matching ids, and the steps below
    // would then send an empty metric id.
    if (temperatureId[0] == '\0' || stateId[0] == '\0') {
        Fail("the agent did not give an id for both metrics");
    }

    Step("Rename the temperature metric \"Flow temperature\"");
    KAVRO_MetricSchemaContainer* changes = KAVRO_CreateMetricSchemaContainer();
    if (changes == NULL ||
        KAVRO_AddMetricUpdateSchema(changes, temperatureId, "Flow temperature", NULL) != KAVRO_Error_Success) {
        Fail("the metric change could not be built");
    }
    REQUEST(KAVRO_UpdateMetrics(client, sensorId, changes), ANSWER_UPDATE_METRICS, "OnUpdateMetrics");
    KAVRO_DestroyMetricSchemaContainer(changes);

    Step("Push 21.5 and \"on\"; the agent stamps them with the time of arrival");
    KAVRO_MetricValueContainer* values = KAVRO_CreateMetricValueContainer();
    if (values == NULL || KAVRO_AddDoubleMetricValue(values, 21.5, temperatureId) != KAVRO_Error_Success ||
        KAVRO_AddStringMetricValue(values, "on", stateId) != KAVRO_Error_Success) {
        Fail("the values could not be built");
    }
    REQUEST(KAVRO_PushMetricValues(client, sensorId, values), ANSWER_PUSH_VALUES, "OnPushMetricValues");
    KAVRO_DestroyMetricValueContainer(values);

    Step("Push 22.5 measured an hour ago, with the device's own time stamp (epoch seconds)");
    values = KAVRO_CreateMetricValueContainer();
    // The stamp is the current time less 3600 seconds: at 1700003600 the value is sent as measured
    // at 1700000000.
    if (values == NULL || KAVRO_AddDoubleMetricValue(values, 22.5, temperatureId) != KAVRO_Error_Success ||
        KAVRO_AddEpochTimeStamp(values, (uint64_t)time(NULL) - 3600u) != KAVRO_Error_Success) {
        Fail("the values could not be built");
    }
    REQUEST(KAVRO_PushMetricValues(client, sensorId, values), ANSWER_PUSH_VALUES, "OnPushMetricValues");
    KAVRO_DestroyMetricValueContainer(values);

    Step("List the device's sensors");
    REQUEST(KAVRO_ListSensors(client), ANSWER_LIST_SENSORS, "OnListSensors");

    Step("Describe the temperature metric");
    REQUEST(KAVRO_DescribeMetric(client, sensorId, temperatureId), ANSWER_DESCRIBE_METRIC, "OnDescribeMetric");

    Step("Ping the agent");
    REQUEST(KAVRO_CheckConnection(client), ANSWER_CHECK_CONNECTION, "OnCheckConnection");

    Step("Report an error of the sensor (the agent records it and does not answer)");
    // Only the sending is checked: there is no answer, so a wait here could end only in a timeout.
    Sent(KAVRO_ReportSensorError(client, sensorId, 3, "probe loose"), "KAVRO_ReportSensorError");

    Step("Delete a sensor that does not exist: the agent answers with an error");
    // Written out because REQUEST accepts nothing but success, while this step needs an error.
    unsigned before = Calls(ANSWER_DELETE_SENSOR);
    Expect(KAVRO_DeleteSensor(client, "no-such-sensor"), "KAVRO_DeleteSensor", ANSWER_DELETE_SENSOR, before,
           "OnDeleteSensor", KAVRO_ApiError_UnknownSensorId);

    Step("Ask the agent whether the client certificate expires within 30 days; if so it is renewed");
    before = Calls(ANSWER_CERTIFICATE);
    // The callback goes along with this call instead of being set beforehand like the others. The
    // one wait below has to cover both the check and any renewal it leads to.
    Sent(CheckClientCertificateExpirationDate(client, OnCertificateRenew), "CheckClientCertificateExpirationDate");
    err = (KAVRO_Error)WaitFor(ANSWER_CERTIFICATE, before, "outcome of the certificate check");
    if (err != KAVRO_Error_Success) {
        Fail("the certificate check or renewal failed (error %s)", Why(err));
    }

    Step("Ping the agent again, over the connection as it is now");
    REQUEST(KAVRO_CheckConnection(client), ANSWER_CHECK_CONNECTION, "OnCheckConnection");

    /* The demo's script watches for this line and then has the agent send
     * the two commands. */
    Step("Wait for the agent's two sensor-job commands");
    // With `before` at 0, commands that came early count too. If the delete command arrives first,
    // its count is already 1 and the second wait returns at once.
    WaitFor(ANSWER_CREATE_JOB, 0, "create-sensor-job command");
    WaitFor(ANSWER_DELETE_JOB, 0, "delete-sensor-job command");

    Step("Delete both metrics");
    const char* metricIds[] = {temperatureId, stateId};
    // Needs the id of the sensor, so it comes before the sensor itself is deleted. The 2 is the
    // length of the array and must change with it.
    REQUEST(KAVRO_DeleteMetrics(client, sensorId, metricIds, 2), ANSWER_DELETE_METRICS, "OnDeleteMetrics");

    Step("Delete the sensor");
    // The earlier attempt has already raised this count to 1, so REQUEST waits for the second call
    // and cannot take the old answer for this one.
    REQUEST(KAVRO_DeleteSensor(client, sensorId), ANSWER_DELETE_SENSOR, "OnDeleteSensor");

    Step("Deprovision the device");
    Sent(KAVRO_DeprovisionClient(client), "KAVRO_DeprovisionClient");
    WaitFor(ANSWER_DEPROVISION, 0, "OnDeprovisionClient");

    Step("Disconnect and delete the client");
    // A connection lost earlier in the run would already be in this count; starting from 0 could
    // end the wait before the disconnect asked for here.
    before = Calls(ANSWER_DISCONNECT);
    Sent(KAVRO_Disconnect(client), "KAVRO_Disconnect");
    WaitFor(ANSWER_DISCONNECT, before, "OnDisconnect");
    KAVRO_DeleteClient(client);
    // Keeps to the rule Fail relies on: a pointer that is not null is a client still to be
    // deleted.
    client = NULL;
    KAVRO_LibCleanup();
    Line("Done: the device went through its whole life.");
    return 0;
}
