// SPDX-License-Identifier: MIT
/**
 * @file kavro_client.h
 * @brief The C interface of libkavroclient: result codes, records, callback
 * types and functions.
 *
 * The one header a device program includes. It compiles as C99 and as C++,
 * and declares only C names. See the @ref index "main page" for the order of
 * use, the meaning of a result, the threads and who owns what; each
 * declaration below says the rest.
 */

/**
 * @mainpage libkavroclient
 *
 * `libkavroclient.so.1` is the library through which a Linux device program
 * reports sensor data to the agent, a local service that runs an MQTT broker
 * with TLS and relays to a back end. The library provisions the device (a
 * key pair, a certificate request, the client certificate), keeps a TLS MQTT
 * connection up with that certificate, sends every request of the agent's
 * protocol, hands the agent's replies and commands to the device program's
 * callbacks, and renews the certificates before they expire.
 *
 * @section order Order of use
 *
 * 1. KAVRO_LibInit() once per process.
 * 2. KAVRO_NewClient() with a configuration file: one client per identity.
 * 3. Register the callbacks (KAVRO_ConnectCallbackSet() and the others).
 * 4. KAVRO_ProvisionClient(): a new device gets its certificate, reported
 *    through `OnProvisionClient`; a provisioned device learns its client id
 *    from the stored certificate and gets ::KAVRO_Error_AlreadyProvisioned.
 * 5. KAVRO_Connect(): `OnConnect` tells when the main connection is up.
 * 6. Requests (KAVRO_CreateSensor(), KAVRO_PushMetricValues(), ...): each
 *    returns at once; the agent's answer comes to the request's callback.
 * 7. KAVRO_Disconnect(), KAVRO_DeleteClient(), and KAVRO_LibCleanup() once
 *    the last client is deleted.
 *
 * In code, with the waits for the callbacks left out (the examples wait on
 * a condition variable that the callbacks signal):
 * @code
 * KAVRO_Error err = KAVRO_LibInit();
 * KAVRO_Client* client = KAVRO_NewClient("/etc/boiler/kavro.conf", &state, &err);
 * if (!client) return 1;                         // err tells why
 * KAVRO_ProvisionClientCallbackSet(client, OnProvision);
 * KAVRO_ConnectCallbackSet(client, OnConnect);
 * KAVRO_CreateSensorCallbackSet(client, OnCreateSensor);
 * err = KAVRO_ProvisionClient(client);           // then wait for OnProvision,
 *                                                // unless KAVRO_Error_AlreadyProvisioned
 * err = KAVRO_Connect(client);                   // then wait for OnConnect
 * err = KAVRO_CreateSensor(client, "Boiler");    // OnCreateSensor gets the id
 * ...
 * KAVRO_Disconnect(client);
 * KAVRO_DeleteClient(client);
 * KAVRO_LibCleanup();
 * @endcode
 * Two whole programs are the examples: @ref device_demo.c, one device's
 * life step by step, and @ref systemd/journal_device.c, a service whose log
 * goes to the journal.
 *
 * @section results What a result means
 *
 * Every function returns a ::KAVRO_Error (::KAVRO_Error_Success is 0), or a
 * pointer that is null on failure. KAVRO_ErrorString() and
 * KAVRO_ApiErrorString() give an English text for a code, KAVRO_ErrorName()
 * and KAVRO_ApiErrorName() its enumerator's name.
 *
 * @anchor delivery
 * A request that returns ::KAVRO_Error_Success has been accepted: the library
 * delivers it to the broker while the process lives, holding it in memory
 * across losses of the connection and sending it, in order, when the
 * connection is back. A request that returns any other code was not sent and
 * never will be, so retrying it sends it once. At most `MqttQueueLimit`
 * accepted messages that the broker has not confirmed are held (configuration
 * key, default 10000); past that a request gets ::KAVRO_Error_Busy. A client
 * without a main connection (never connected, or after KAVRO_Disconnect())
 * accepts no request: ::KAVRO_Error_NoConnectionToServer. The provisioning
 * connection carries the certificate request and nothing else. "While the
 * process lives" ends with the connection that holds the messages:
 * KAVRO_Disconnect() gives a connected broker up to `MqttDisconnectTimeout`
 * seconds (default 10) to confirm them, and the reconnection of a certificate
 * renewal up to 10 seconds (requests get ::KAVRO_Error_Busy meanwhile);
 * KAVRO_DeleteClient() does not wait. What is still unconfirmed then is
 * dropped, with a log line giving the number. With the configuration key
 * `OutboxFolder` the values (KAVRO_PushMetricValues() and the three error
 * reports) are kept on disk instead, across the end of the connection, a
 * crash and, up to the last sync, a power cut: see @ref outbox "the outbox".
 *
 * The agent's verdict on a request comes later, to its callback, with a
 * ::KAVRO_ApiError: ::KAVRO_ApiError_NoError for success, else the agent's
 * code. The library matches replies by their topic only and times nothing
 * out: a request that the agent never answers leaves its callback uncalled,
 * and a reply whose payload cannot be read is dropped with a warning line
 * naming its topic.
 *
 * @anchor earlier_runs
 * Replies of an earlier run: the main connection keeps its session at the
 * broker (clean session off) across losses and across runs of the device
 * program, until the device deprovisions. A reply to a request of a previous
 * process, or an agent command sent while the device was away, is therefore
 * delivered when the next run connects, soon after its `OnConnect` (measured:
 * an `OnCreateSensor` 16 ms after connecting, for a request that the earlier
 * run had logged as dropped). A callback cannot tell such a reply from one to
 * a request of this run: match replies by the ids they carry (a sensor's
 * name, a metric's `matchingId`), not by their order.
 *
 * @section threads Threads
 *
 * Every function may be called from any thread and from inside any callback.
 * It either works or returns a code (::KAVRO_Error_Busy where it cannot run
 * now, with a log line); no lock of the library is held while a callback
 * runs. The one function that cannot run inside a callback is
 * KAVRO_DeleteClient(): inside any callback, and anywhere on a thread of the
 * library, it returns ::KAVRO_Error_Busy and leaves the client whole. A
 * second KAVRO_Connect() while one is being set up or runs, and a call that
 * would start a connection once KAVRO_DeleteClient() has begun, return
 * ::KAVRO_Error_Busy too. Nothing recurses: KAVRO_ProvisionClient() inside
 * `OnProvisionClient` never calls back from within (on a provisioned device
 * it returns ::KAVRO_Error_AlreadyProvisioned alone; otherwise it makes a new
 * request, answered later), and a line logged by a call made inside `OnLog`
 * is not handed to `OnLog`.
 *
 * Callbacks run on these threads:
 * - the main connection's network thread (started by KAVRO_Connect()):
 *   `OnConnect`, `OnDisconnect`, every reply and command callback,
 *   `OnDeprovisionClient`, the certificate renewal and its callback;
 * - the provisioning connection's network thread (started by
 *   KAVRO_ProvisionClient()): `OnProvisionClient`;
 * - the client's certificate-checking thread, which wakes once a day to send
 *   the expiry checks: only `OnLog`;
 * - with an @ref outbox "outbox", the library's one syncer thread, which
 *   syncs the outboxes' files to the disk: only `OnLog` (a sync that fails);
 * - the device program's own thread, inside a call: `OnLog`, the
 *   ::KAVRO_Error_AlreadyProvisioned report of KAVRO_ProvisionClient(), the
 *   immediate failures of the two certificate checks, and
 *   `OnDeprovisionClient` when the broker confirms the deprovisioning before
 *   KAVRO_DeprovisionClient() has returned.
 *
 * The callbacks of one connection run one at a time, in the order of the
 * events: a callback that blocks holds up every later message of its
 * connection. Callbacks of different threads, `OnLog` above all, can run at
 * the same time. A callback registered or cleared takes effect for the events
 * handled after the setter returns; one that another thread has already
 * picked for an event may still run once.
 *
 * @section ownership Who owns what
 *
 * - The library copies every text and array that it keeps; arguments are
 *   only read during the call.
 * - Texts handed to a callback are lent for the call: copy what you keep.
 * - Records handed to a callback (::KAVRO_SensorsInfo,
 *   ::KAVRO_SensorMetadata, ::KAVRO_MetricMetadata, ::KAVRO_CreatedMetrics)
 *   belong to the device program from then on; it may read them on any
 *   thread and releases each with its destroy function.
 * - Metric builders belong to the device program, which destroys them;
 *   requests read them and leave them unchanged. A builder is used by one
 *   thread at a time (sending it counts as a use).
 * - The text of KAVRO_GetClientId() stays valid until the client is deleted
 *   or its id changes.
 *
 * @section logging The log
 *
 * The library writes log lines only to the client's `OnLog`
 * (KAVRO_LogCallbackSet()): the lines of the MQTT library, one line for each
 * message that the main connection sends or receives (with its payload), and
 * a line for each failure that no result or callback can carry. A line names its cause in
 * words and never holds private key material.
 */
#ifndef KAVRO_CLIENT_H
#define KAVRO_CLIENT_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Everything declared here is part of the shared object's interface. */
#if defined(__GNUC__)
#pragma GCC visibility push(default)
#endif

/**
 * @defgroup version Version and texts of the codes
 * @brief Which library this is, and English texts for the result codes.
 * @{
 */

/** Major version of this header: a change breaks existing device programs. */
#define KAVRO_VERSION_MAJOR 1
/** Minor version of this header: additions that keep existing programs working. */
#define KAVRO_VERSION_MINOR 1
/** Patch version of this header: fixes only. */
#define KAVRO_VERSION_PATCH 0

/** @} */

/**
 * @defgroup results Result codes
 * @brief ::KAVRO_Error, the result of every call, and ::KAVRO_ApiError, the
 * agent's verdict on a request.
 * @{
 */

/**
 * @brief The result of every library call, and the error argument of
 * `OnConnect`, `OnDisconnect`, `OnProvisionClient` and the renewal callback.
 *
 * 0 is success. The names are spelled as they stand, odd ones included
 * (::KAVRO_Error_CertifcateFolderPath). KAVRO_ErrorString() gives a text.
 */
typedef enum KAVRO_ErrorTag {
    /** A result of the MQTT library or of the agent that no mapping names: a
     *  broker refusal other than codes 1 to 3 (4 bad user name or password, 5
     *  not authorised), an agent code at provisioning other than 1, 20, 21,
     *  22 and 25, an MQTT library failure without a code of its own. */
    KAVRO_Error_Unknown = -1,
    /** Success. From a request: accepted and delivered while the process
     *  lives (see @ref delivery "what a result means"); from a stored call
     *  with an outbox, in the outbox (see @ref outbox "the outbox"). */
    KAVRO_Error_Success = 0,
    /** Not returned by this version of the library. */
    KAVRO_Error_WrongApiVersion = 1,
    /** KAVRO_NewClient(): the configuration path is empty. */
    KAVRO_Error_WrongConfigName = 2,
    /** KAVRO_NewClient(): the configuration file cannot be opened. */
    KAVRO_Error_ConfigReadFailed = 3,
    /** KAVRO_NewClient(): a required key is missing or a value is out of
     *  range (the keys and their ranges are listed there). */
    KAVRO_Error_WrongConfigParams = 4,
    /** An allocation or a formatted text failed. */
    KAVRO_Error_NoMemory = 5,
    /** A required argument is null or out of range; a request while the
     *  client id is not known yet; an argument that the MQTT library refuses
     *  (for instance a sensor id holding the wildcard `+` or `#`). */
    KAVRO_Error_InvalidArguments = 6,
    /** Not returned by this version of the library. */
    KAVRO_Error_NoResource = 7,
    /** Through `OnConnect`: the broker refused the subscription to the
     *  client's topics (its access rules do not let the client id read its
     *  own tree), so no reply could arrive. */
    KAVRO_Error_ConnectionFailed = 8,
    /** Through `OnConnect` or `OnProvisionClient`: the broker refused the
     *  connection with code 1 (unacceptable protocol version). From a
     *  request: the MQTT library reported a protocol error. */
    KAVRO_Error_WrongProtocol = 9,
    /** Through `OnConnect` or `OnProvisionClient`: the broker refused the
     *  client identifier (code 2). */
    KAVRO_Error_WrongIdentifier = 10,
    /** Through `OnConnect` or `OnProvisionClient`: nothing answers at the
     *  host and port (connection refused, host unreachable, host name not
     *  resolved), or the broker refused the connection as unavailable
     *  (code 3). */
    KAVRO_Error_ServerUnavailable = 11,
    /** Through `OnDisconnect`: the main connection was lost. The library
     *  reconnects by itself; `OnConnect` tells when it is back. */
    KAVRO_Error_UnexpectedDisconnect = 12,
    /** A request while the client has no main connection (never connected,
     *  after KAVRO_Disconnect(), or only the provisioning connection), while
     *  KAVRO_Disconnect() waits for the broker's confirmations, or a
     *  deprovisioning while the main connection is not up: nothing was sent
     *  and nothing will be. Through `OnConnect` or
     *  `OnProvisionClient`: the MQTT library refused the subscription for
     *  lack of a connection. */
    KAVRO_Error_NoConnectionToServer = 13,
    /** A request whose message is larger than the MQTT library accepts;
     *  nothing was sent. */
    KAVRO_Error_PayloadSize = 14,
    /** Through the renewal callback: a message on a certificate-check or
     *  renewal topic that is no usable reply (an unexpected topic, the
     *  device's own request handed back by the broker included; a payload
     *  that is not the expected JSON; a certificate that is not PEM or does
     *  not match the pending key). Nothing was changed. */
    KAVRO_Error_WrongReply = 15,
    /** The call cannot run now and changed nothing: KAVRO_Connect() while the
     *  main connection runs or is being set up; KAVRO_DeleteClient() inside a
     *  callback or on a thread of the library; KAVRO_Connect() or
     *  KAVRO_ProvisionClient() once KAVRO_DeleteClient() has begun; a
     *  request past `MqttQueueLimit`, or while a renewal waits for the
     *  broker to confirm what the main connection holds before it
     *  reconnects; a renewal while another one runs. Call again later, from
     *  another context. */
    KAVRO_Error_Busy = 16,
    /** Through `OnProvisionClient`: the certificate that the agent sent does
     *  not match the private key (the request stays pending), or it cannot
     *  be written. */
    KAVRO_Error_CreateCertificate = 17,
    /** KAVRO_ProvisionClient() or the renewal callback: the key pair or the
     *  certificate request cannot be made. */
    KAVRO_Error_CreateProvisionCertificate = 18,
    /** KAVRO_ProvisionClient(): the private key cannot be written into the
     *  certificate folder. */
    KAVRO_Error_CreatePrivateKey = 19,
    /** KAVRO_ProvisionClient() on a provisioned device: the common name of
     *  the stored certificate cannot be read. */
    KAVRO_Error_GetClientId = 20,
    /** KAVRO_Connect() or KAVRO_ProvisionClient(): the MQTT library refused
     *  the TLS files (the authority certificate, the client certificate or
     *  the key is missing or unreadable). */
    KAVRO_Error_TlsSetFailed = 21,
    /** KAVRO_Connect() before the client id is known: provision first. */
    KAVRO_Error_ClientProvision = 22,
    /** Not returned by this version of the library (the agent's verdict on a
     *  request comes as a ::KAVRO_ApiError). */
    KAVRO_Error_ModifySensor = 23,
    /** Not returned by this version of the library. */
    KAVRO_Error_DeleteSensor = 24,
    /** Not returned by this version of the library. */
    KAVRO_Error_DeleteMetrics = 25,
    /** Not returned by this version of the library. */
    KAVRO_Error_RemoveCertificates = 26,
    /** The TLS handshake or a certificate check failed: through `OnConnect`
     *  or `OnProvisionClient` for a connection attempt (the log line gives
     *  OpenSSL's reason); from KAVRO_Connect() or KAVRO_ProvisionClient()
     *  when the attempt cannot even start. */
    KAVRO_Error_TlsConnection = 27,
    /** KAVRO_Connect() or KAVRO_ProvisionClient(): a system call failed as
     *  the attempt started. */
    KAVRO_Error_Errno = 28,
    /** A request body cannot be composed. */
    KAVRO_Error_ComposeJson = 29,
    /** The MQTT library has no thread support. */
    KAVRO_Error_NoThreadSupport = 30,
    /** Through `OnProvisionClient`: the certificate that the agent sent has
     *  no readable common name. */
    KAVRO_Error_ReadCertificateCN = 31,
    /** Not returned by this version of the library. */
    KAVRO_Error_CertificateRequestPath = 32,
    /** Through `OnProvisionClient`: a path in the certificate folder cannot
     *  be formed. */
    KAVRO_Error_CertifcateFolderPath = 33,
    /** KAVRO_ProvisionClient(): the device already has its credentials; its
     *  client id was read from the stored certificate. Not a failure. */
    KAVRO_Error_AlreadyProvisioned = 34,
    /** Through the renewal callback: a new key, client certificate or
     *  authority certificate cannot be written; the old files stay in place
     *  and in use. */
    KAVRO_Error_WritingToCertificateFile = 35,
    /** The certificate checks: the credentials are incomplete, or the
     *  certificate to check is missing, unreadable or empty. */
    KAVRO_Error_WrongCertificateFile = 36,
    /** KAVRO_NewClient(): the certificate-checking thread, or its mutex or
     *  condition variable, cannot be made. */
    KAVRO_Error_ThreadCreate = 37,
    /** Through `OnProvisionClient`: the agent has no connection to its back
     *  end (agent code 1). */
    KAVRO_Error_NoBackendConnection = 38,
    /** Through `OnProvisionClient`: the agent refused the certificate
     *  request (agent codes 20, 21, 22 and 25). */
    KAVRO_Error_CertificateRequest = 39,
    /** From a stored call (see @ref outbox "the outbox"): the record cannot
     *  be written to the outbox folder (disk full, an I/O error, a read-only
     *  or removed folder); nothing was stored or sent, and a log line names
     *  the folder and the system's reason. From KAVRO_Connect(): the outbox
     *  folder cannot be opened. */
    KAVRO_Error_OutboxWrite = 40
} KAVRO_Error;

/**
 * @brief The agent's verdict on a request, handed to the request callbacks.
 *
 * ::KAVRO_ApiError_NoError means the request succeeded; every other value is
 * the code of the agent's error reply. A code outside 1 to 27 reaches the
 * callback as ::KAVRO_ApiError_UnknownError, so an error reply never reads as
 * success. KAVRO_ApiErrorString() gives a text.
 */
typedef enum KAVRO_ApiErrorTag {
    KAVRO_ApiError_NoError = -1,                             /**< The request succeeded. */
    KAVRO_ApiError_UnknownError = 0,                         /**< An error without a known code. */
    KAVRO_ApiError_NoBackendConnection = 1,                  /**< The agent has no connection to its back end. */
    KAVRO_ApiError_InternalError = 3,                        /**< Internal error of the agent. */
    KAVRO_ApiError_InvalidJson = 4,                          /**< The request body is not valid JSON. */
    KAVRO_ApiError_JsonIsNotAnObject = 5,                    /**< The request body is not a JSON object. */
    KAVRO_ApiError_MissingParameter = 6,                     /**< A required parameter is missing. */
    KAVRO_ApiError_ParameterIsNotAString = 7,                /**< A parameter is not a string. */
    KAVRO_ApiError_ParameterIsNotANumber = 8,                /**< A parameter is not a number. */
    KAVRO_ApiError_ParameterIsNotABool = 9,                  /**< A parameter is not a bool. */
    KAVRO_ApiError_ParameterIsNotAnArray = 10,               /**< A parameter is not an array. */
    KAVRO_ApiError_ParameterIsNotAnInteger = 11,             /**< A parameter is not an integer. */
    KAVRO_ApiError_UnknownValueUnit = 12,                    /**< Unknown value unit. */
    KAVRO_ApiError_UnknownMetricType = 13,                   /**< Unknown metric value type. */
    KAVRO_ApiError_ValueUnitOrValueTypeHasToBeProvided = 14, /**< Neither a value unit nor a value type. */
    KAVRO_ApiError_UnknownSensorId = 15,                     /**< Unknown sensor id. */
    KAVRO_ApiError_UnknownMetricId = 16,                     /**< Unknown metric id. */
    KAVRO_ApiError_NoMetricsUpdated = 17,                    /**< No metric was updated. */
    KAVRO_ApiError_ForbiddendAccess = 18,                    /**< Access forbidden. */
    KAVRO_ApiError_OutOfRange = 19,                          /**< A value is out of range. */
    KAVRO_ApiError_CertificateFormatError = 20,              /**< The certificate request has a format error. */
    KAVRO_ApiError_CertificateIsEmptyError = 21,             /**< The certificate request is empty. */
    KAVRO_ApiError_CertificateWithoutCommonName = 22,        /**< The certificate request has no common name. */
    KAVRO_ApiError_DeleteMetricsFailed = 23,                 /**< Deleting the metrics failed. */
    KAVRO_ApiError_ChangeMetricsFailed = 24,                 /**< Changing the metrics failed. */
    KAVRO_ApiError_InvalidClientName = 25,                   /**< The client name is not valid. */
    KAVRO_ApiError_CreateMetricsFailed = 26,                 /**< Creating the metrics failed. */
    KAVRO_ApiError_PushValuesFailed = 27                     /**< Pushing the values failed. */
} KAVRO_ApiError;

/** @} */

/** @addtogroup version
 *  @{
 */

/**
 * @brief An English text for a result code.
 *
 * @param err any value, also one that is not a ::KAVRO_Error
 * @return a static text, never null and never to be freed; for a value that
 *         is no code, a text that says so
 *
 * Any thread, also inside a callback.
 */
const char* KAVRO_ErrorString(KAVRO_Error err);

/**
 * @brief An English text for an agent error code.
 *
 * @param err any value, also one that is not a ::KAVRO_ApiError
 * @return a static text, never null and never to be freed; for a value that
 *         is no code, a text that says so
 *
 * Any thread, also inside a callback.
 */
const char* KAVRO_ApiErrorString(KAVRO_ApiError err);

/**
 * @brief The name of a result code as the header spells it, for log lines
 * and JSON: `"KAVRO_Error_TlsSetFailed"` for ::KAVRO_Error_TlsSetFailed.
 *
 * @param err any value, also one that is not a ::KAVRO_Error
 * @return a static text, never null and never to be freed; for a value that
 *         is no code, the text of KAVRO_ErrorString() for it (which does not
 *         begin with `KAVRO_Error_`)
 *
 * Any thread, also inside a callback.
 */
const char* KAVRO_ErrorName(KAVRO_Error err);

/**
 * @brief The name of an agent error code as the header spells it:
 * `"KAVRO_ApiError_UnknownSensorId"` for ::KAVRO_ApiError_UnknownSensorId.
 *
 * @param err any value, also one that is not a ::KAVRO_ApiError
 * @return a static text, never null and never to be freed; for a value that
 *         is no code, the text of KAVRO_ApiErrorString() for it (which does
 *         not begin with `KAVRO_ApiError_`)
 *
 * Any thread, also inside a callback.
 */
const char* KAVRO_ApiErrorName(KAVRO_ApiError err);

/**
 * @brief The version of the library that is loaded, which may be newer than
 * the header a program was built with.
 *
 * @param major receives the major version; may be null
 * @param minor receives the minor version; may be null
 * @param patch receives the patch version; may be null
 * @return the version as a static text such as "1.0.0", never null and never
 *         to be freed
 *
 * Any thread, also inside a callback.
 */
const char* KAVRO_GetVersion(int* major, int* minor, int* patch);

/** @} */

/**
 * @defgroup vocabulary Value vocabulary
 * @brief Units, value types and sensor kinds, with the names the agent uses
 * for them on the wire.
 * @{
 */

/** @brief The unit of a standard metric (KAVRO_AddStandardMetricSchema()). */
typedef enum KAVRO_ValueUnitTag {
    KAVRO_ValueUnit_NoUnit = 0,                   /**< No unit: a custom metric. Refused by the builders. */
    KAVRO_ValueUnit_SIAmpere = 1,                 /**< Electric current, ampere. */
    KAVRO_ValueUnit_SIBit = 2,                    /**< Data amount, bit. */
    KAVRO_ValueUnit_SICandela = 3,                /**< Luminous intensity, candela. */
    KAVRO_ValueUnit_SICelsius = 4,                /**< Temperature, degree Celsius. */
    KAVRO_ValueUnit_SIFarad = 5,                  /**< Electric capacitance, farad. */
    KAVRO_ValueUnit_SIKilogram = 6,               /**< Mass, kilogram. */
    KAVRO_ValueUnit_SIHertz = 7,                  /**< Frequency, hertz. */
    KAVRO_ValueUnit_SIJoule = 8,                  /**< Energy, joule. */
    KAVRO_ValueUnit_SIMeter = 9,                  /**< Length, metre. */
    KAVRO_ValueUnit_SIMetersPerSecond = 10,       /**< Velocity, metres per second. */
    KAVRO_ValueUnit_SIMetersPerSquareSecond = 11, /**< Acceleration, metres per second squared. */
    KAVRO_ValueUnit_SIMole = 12,                  /**< Amount of substance, mole. */
    KAVRO_ValueUnit_SINewtone = 13,               /**< Force, newton (the name is spelled so). */
    KAVRO_ValueUnit_SIOhm = 14,                   /**< Electric resistance, ohm. */
    KAVRO_ValueUnit_SIPascal = 15,                /**< Pressure, pascal. */
    KAVRO_ValueUnit_SIRadian = 16,                /**< Angle, radian. */
    KAVRO_ValueUnit_SISecond = 17,                /**< Duration, second. */
    KAVRO_ValueUnit_SISquareMeter = 18,           /**< Area, square metre. */
    KAVRO_ValueUnit_SIVolt = 19,                  /**< Electric potential, volt. */
    KAVRO_ValueUnit_SIWatt = 20,                  /**< Power, watt. */
    KAVRO_ValueUnit_NoSIDecibel = 21,             /**< Dimensionless, decibel. */
    KAVRO_ValueUnit_NoSIPercent = 22              /**< Dimensionless, percent. */
} KAVRO_ValueUnit;

/** @brief The value type of a custom metric (KAVRO_AddCustomMetricSchema()). */
typedef enum KAVRO_ValueTypeTag {
    KAVRO_ValueType_NoType = 0,  /**< No type: a standard metric. Refused by the builders. */
    KAVRO_ValueType_Integer = 1, /**< A 64-bit signed integer. */
    KAVRO_ValueType_Double = 2,  /**< A double. */
    KAVRO_ValueType_Bool = 3,    /**< A bool. */
    KAVRO_ValueType_String = 4   /**< A text. */
} KAVRO_ValueType;

/** @brief The kind of a sensor in a ::KAVRO_SensorMetadata record. */
typedef enum KAVRO_SensorTypeTag {
    KAVRO_SensorType_None = 0,     /**< The description names neither a plug-in nor a monitoring service. */
    KAVRO_SensorType_Standard = 1, /**< A sensor of a monitoring service (`monitoringService` is set). */
    KAVRO_SensorType_Plugin = 2    /**< A plug-in sensor (`pluginName` and `pluginDownloadUrl` are set). */
} KAVRO_SensorType;

/** @brief One row of ::valueUnits: a unit and its wire name. */
typedef struct ValueUnitPairTag {
    const char* strType;         /**< The wire name, for instance "SI.Temperature.CELSIUS"; null in the last row. */
    KAVRO_ValueUnit numericUnit; /**< The unit; 0 in the last row. */
} ValueUnitPair;

/** @brief One row of ::valueTypes: a value type and its wire name. */
typedef struct ValueTypePairTag {
    const char* strType;         /**< The wire name, for instance "integer"; null in the last row. */
    KAVRO_ValueType numericType; /**< The value type; 0 in the last row. */
} ValueTypePair;

/** @brief The wire names of the units: row i holds unit i, and a last row
 *  {NULL, 0} ends the table. Read only. */
extern const ValueUnitPair valueUnits[24];
/** @brief The wire names of the value types ("Non", "integer", "double",
 *  "bool", "string"): row i holds type i, and a last row {NULL, 0} ends the
 *  table. Read only. */
extern const ValueTypePair valueTypes[6];

/** @} */

/**
 * @defgroup records Records handed to callbacks
 * @brief What the agent's replies and commands carry.
 *
 * The library builds every record; a callback that receives one owns it from
 * then on and releases it with its destroy function, on any thread. Every
 * text in a record is a copy owned by the record; a text without a value is
 * null, and an array without elements is null with a count of 0.
 * @{
 */

/** @brief One parameter of a plug-in sensor. Both texts are set and not empty. */
typedef struct KAVRO_PluginParameterTag {
    char* parameterName;  /**< The parameter's name. */
    char* parameterValue; /**< Its value, as text. */
} KAVRO_PluginParameter;

/** @brief The id of one metric of a sensor. */
typedef struct KAVRO_MetricInfoTag {
    char* metricId; /**< The metric's id. */
} KAVRO_MetricInfo;

/** @brief One sensor, as the agent describes it. */
typedef struct KAVRO_SensorMetadataTag {
    char* name;                              /**< The sensor's name. */
    char* sensorId;                          /**< The sensor's id, as the agent assigned it. */
    int32_t frequency;                       /**< The agent's "frequency"; 0 when it gives none. */
    KAVRO_SensorType sensorType;             /**< Plug-in, standard, or neither. */
    char* pluginName;                        /**< The plug-in's name; plug-in sensors only. */
    char* pluginDownloadUrl;                 /**< Where the plug-in is downloaded from; plug-in sensors only. */
    KAVRO_PluginParameter* pluginParameters; /**< The plug-in's parameters in the agent's order, or null. */
    int32_t pluginParametersCount;           /**< Number of elements of `pluginParameters`. */
    char* monitoringService;                 /**< The monitoring service; standard sensors only. */
    KAVRO_MetricInfo* metrics;               /**< The sensor's metrics in the agent's order, or null. */
    int32_t metricsCount;                    /**< Number of elements of `metrics`. */
} KAVRO_SensorMetadata;

/** @brief A sensor list (`OnListSensors`). */
typedef struct KAVRO_SensorsInfoTag {
    KAVRO_SensorMetadata* sensors; /**< The sensors, held by value (an array of records, not of pointers), or null. */
    int32_t sensorsCount;          /**< Number of elements of `sensors`. */
} KAVRO_SensorsInfo;

/** @brief The description of one metric (`OnDescribeMetric`). */
typedef struct KAVRO_MetricMetadataTag {
    char* id;                  /**< The metric's id. */
    KAVRO_ValueUnit valueUnit; /**< The unit of a standard metric; ::KAVRO_ValueUnit_NoUnit for a custom one. */
    KAVRO_ValueType valueType; /**< The value type of a custom metric; ::KAVRO_ValueType_NoType for a standard one. */
    char* valueAnnotation;     /**< The annotation of a custom metric (may be empty); null for a standard one. */
    uint64_t lastUpdated;      /**< When the value was last updated, as the agent gives it (a negative number
                                    keeps its two's-complement bits); the library does not interpret it. */
    char* value;               /**< The metric's value as text, as the agent reports it. */
    char* name;                /**< The metric's name. */
} KAVRO_MetricMetadata;

/** @brief The agent's id for one metric definition of a KAVRO_CreateMetrics() request. */
typedef struct KAVRO_CreatedMetricTag {
    char* matchingId; /**< The device program's own id of the definition (KAVRO_AddStandardMetricSchema()). */
    char* metricId;   /**< The id that the agent gave the new metric. */
} KAVRO_CreatedMetric;

/** @brief The result of a KAVRO_CreateMetrics() request (`OnCreateMetrics`). */
typedef struct KAVRO_CreatedMetricsTag {
    char* sensorId;               /**< The sensor whose metrics were created. */
    KAVRO_CreatedMetric* metrics; /**< One element per created metric, or null. */
    int32_t metricsCount;         /**< Number of elements of `metrics`. */
} KAVRO_CreatedMetrics;

/**
 * @brief Releases a sensor list and every record in it.
 * @param sensorsInfo the list that `OnListSensors` received; null is ignored
 *
 * Any thread, also inside a callback. The list and its records are invalid
 * afterwards.
 */
void KAVRO_DestroySensorsInfo(KAVRO_SensorsInfo* sensorsInfo);
/**
 * @brief Releases a sensor record handed over on its own.
 * @param sensorMetadata the record that `OnCreateSensorJob` received; null is
 *        ignored. Never a record inside a ::KAVRO_SensorsInfo, which goes with
 *        its list.
 *
 * Any thread, also inside a callback.
 */
void KAVRO_DestroySensorMetadata(KAVRO_SensorMetadata* sensorMetadata);
/**
 * @brief Releases a metric description.
 * @param metricMetadata the record that `OnDescribeMetric` received; null is ignored
 *
 * Any thread, also inside a callback.
 */
void KAVRO_DestroyMetricMetadata(KAVRO_MetricMetadata* metricMetadata);
/**
 * @brief Releases a created-metrics result.
 * @param createdMetrics the record that `OnCreateMetrics` received; null is ignored
 *
 * Any thread, also inside a callback.
 */
void KAVRO_DestroyCreatedMetrics(KAVRO_CreatedMetrics* createdMetrics);

/** @} */

/**
 * @defgroup client The client and its callbacks
 * @brief Creation, deletion, the client id, and the callback types with their
 * setters.
 *
 * Every callback receives the client first and the `callbackParameter` given
 * to KAVRO_NewClient() where its type puts it. Each is registered by its own
 * setter; null clears the registration. A setter returns
 * ::KAVRO_Error_InvalidArguments for a null client and ::KAVRO_Error_Success
 * otherwise, may be called at any time from any thread, also inside a
 * callback, and takes effect for the events handled after it returns (see
 * @ref threads).
 * @{
 */

/** @brief The opaque client handle, made by KAVRO_NewClient() and released by KAVRO_DeleteClient(). */
typedef struct KAVRO_ClientTag KAVRO_Client;

/**
 * @brief Receives the library's log lines.
 *
 * Runs on whichever thread writes the line, possibly on several at once.
 * @param client the client
 * @param log the line, lent for the call; it holds no private key material
 * @param callbackParameter the pointer given to KAVRO_NewClient()
 */
typedef void (*KAVRO_OnLog)(KAVRO_Client* client, const char* log, void* callbackParameter);

/**
 * @brief Receives the outcome of a main-connection attempt (KAVRO_Connect()
 * and every reconnection), on the main connection's network thread.
 *
 * Called once with ::KAVRO_Error_Success for each connection that is up and
 * subscribed to the client's topics. A failed attempt is told once per
 * cause: the first failure after KAVRO_Connect() and the first after each
 * loss, then again only when the cause changes; the library logs each
 * further attempt and keeps trying every second (or with the backoff of
 * `MqttReconnectDelayMax`). Not called for the reconnection of a
 * certificate renewal, whose outcome goes to the renewal callback.
 *
 * The broker keeps the main connection's session from one run of the device
 * program to the next (see @ref earlier_runs "replies of an earlier run"): right
 * after this callback, replies and agent commands addressed to an earlier
 * run may arrive and reach the request callbacks.
 *
 * @param client the client
 * @param callbackParameter the pointer given to KAVRO_NewClient()
 * @param err ::KAVRO_Error_Success; ::KAVRO_Error_ServerUnavailable (nothing
 *        answers, the host name does not resolve, or the broker's code 3);
 *        ::KAVRO_Error_TlsConnection (handshake or certificate check);
 *        ::KAVRO_Error_WrongProtocol or ::KAVRO_Error_WrongIdentifier (the
 *        broker's codes 1 and 2); ::KAVRO_Error_Unknown (any other refusal,
 *        such as 5, not authorised); ::KAVRO_Error_ConnectionFailed (the
 *        broker refused the subscription); ::KAVRO_Error_NoMemory,
 *        ::KAVRO_Error_InvalidArguments or ::KAVRO_Error_NoConnectionToServer
 *        (the subscription could not be asked for)
 */
typedef void (*KAVRO_OnConnect)(KAVRO_Client* client, void* callbackParameter, KAVRO_Error err);

/**
 * @brief Receives the end of the main connection, on its network thread.
 *
 * Not called for the disconnection of a certificate renewal.
 * @param client the client
 * @param callbackParameter the pointer given to KAVRO_NewClient()
 * @param err ::KAVRO_Error_Success after KAVRO_Disconnect() and when a
 *        deprovisioning replaces the connection by one with a clean session
 *        (KAVRO_DeprovisionClient()), or ::KAVRO_Error_UnexpectedDisconnect
 *        once per loss of the connection (the library reconnects by itself)
 */
typedef void (*KAVRO_OnDisconnect)(KAVRO_Client* client, void* callbackParameter, KAVRO_Error err);

/**
 * @brief Receives the agent's answer to KAVRO_CreateSensor(), on the main
 * connection's network thread.
 * @param client the client
 * @param callbackParameter the pointer given to KAVRO_NewClient()
 * @param name the sensor's name, lent for the call; null for an error reply
 * @param sensorId the new sensor's id, lent for the call; null for an error reply
 * @param err ::KAVRO_ApiError_NoError, or the agent's code
 */
typedef void (*KAVRO_OnCreateSensor)(KAVRO_Client* client, void* callbackParameter, const char* name,
                                     const char* sensorId, KAVRO_ApiError err);

/**
 * @brief Receives the agent's answer to KAVRO_CreateMetrics(), on the main
 * connection's network thread.
 * @param client the client
 * @param callbackParameter the pointer given to KAVRO_NewClient()
 * @param createdMetrics the agent's id for each definition, owned by the
 *        device program from now on (KAVRO_DestroyCreatedMetrics()); null for
 *        an error reply
 * @param err ::KAVRO_ApiError_NoError, or the agent's code
 */
typedef void (*KAVRO_OnCreateMetrics)(KAVRO_Client* client, void* callbackParameter,
                                      KAVRO_CreatedMetrics* createdMetrics, KAVRO_ApiError err);

/**
 * @brief Receives the agent's answer to KAVRO_UpdateMetrics(), on the main
 * connection's network thread.
 * @param client the client
 * @param callbackParameter the pointer given to KAVRO_NewClient()
 * @param sensorId the sensor's id from the reply's topic, lent for the call
 * @param err ::KAVRO_ApiError_NoError, or the agent's code
 */
typedef void (*KAVRO_OnUpdateMetrics)(KAVRO_Client* client, void* callbackParameter, const char* sensorId,
                                      KAVRO_ApiError err);

/**
 * @brief Tells that a deprovisioning is complete.
 *
 * Called once the broker has confirmed the message of
 * KAVRO_DeprovisionClient() and the library has stopped the certificate
 * checks and deleted the key and the client certificate: the device now
 * counts as not provisioned. Runs on the main connection's network thread,
 * or on the thread of KAVRO_DeprovisionClient() when the confirmation comes
 * before that call returns. The main connection goes on, with a clean session
 * (see KAVRO_DeprovisionClient()); disconnect and delete the client when
 * done.
 * @param client the client
 * @param callbackParameter the pointer given to KAVRO_NewClient()
 */
typedef void (*KAVRO_OnDeprovisionClient)(KAVRO_Client* client, void* callbackParameter);

/**
 * @brief Receives the agent's answer to KAVRO_ListSensors(), on the main
 * connection's network thread.
 * @param client the client
 * @param sensorsInfo the client's sensors, owned by the device program from
 *        now on (KAVRO_DestroySensorsInfo()); null for an error reply
 * @param callbackParameter the pointer given to KAVRO_NewClient()
 * @param err ::KAVRO_ApiError_NoError, or the agent's code
 */
typedef void (*KAVRO_OnListSensors)(KAVRO_Client* client, KAVRO_SensorsInfo* sensorsInfo, void* callbackParameter,
                                    KAVRO_ApiError err);

/**
 * @brief Receives the agent's answer to KAVRO_DescribeMetric(), on the main
 * connection's network thread.
 * @param client the client
 * @param sensorId the sensor's id from the reply's topic, lent for the call
 * @param metricMetadata the metric's description, owned by the device program
 *        from now on (KAVRO_DestroyMetricMetadata()); null for an error reply
 * @param callbackParameter the pointer given to KAVRO_NewClient()
 * @param err ::KAVRO_ApiError_NoError, or the agent's code
 */
typedef void (*KAVRO_OnDescribeMetric)(KAVRO_Client* client, const char* sensorId, KAVRO_MetricMetadata* metricMetadata,
                                       void* callbackParameter, KAVRO_ApiError err);

/**
 * @brief Receives the outcome of KAVRO_ProvisionClient().
 *
 * Runs on the provisioning connection's network thread, except the
 * ::KAVRO_Error_AlreadyProvisioned report, which comes on the calling thread
 * before KAVRO_ProvisionClient() returns. A failed connection attempt is
 * told once per cause, as for `OnConnect`; the request stays pending and the
 * library keeps trying until the agent answers or the client is deleted.
 * KAVRO_Connect() may be called from here.
 * @param client the client
 * @param callbackParameter the pointer given to KAVRO_NewClient()
 * @param err ::KAVRO_Error_Success (the certificate is stored and the client
 *        id known); ::KAVRO_Error_AlreadyProvisioned; a failed attempt:
 *        ::KAVRO_Error_ServerUnavailable, ::KAVRO_Error_TlsConnection,
 *        ::KAVRO_Error_WrongProtocol, ::KAVRO_Error_WrongIdentifier,
 *        ::KAVRO_Error_Unknown; the agent's refusal:
 *        ::KAVRO_Error_NoBackendConnection, ::KAVRO_Error_CertificateRequest,
 *        ::KAVRO_Error_Unknown; a certificate that cannot be used:
 *        ::KAVRO_Error_CreateCertificate, ::KAVRO_Error_ReadCertificateCN,
 *        ::KAVRO_Error_CertifcateFolderPath; a subscription that the MQTT
 *        library refused: ::KAVRO_Error_NoMemory,
 *        ::KAVRO_Error_InvalidArguments, ::KAVRO_Error_NoConnectionToServer;
 *        or the result of sending the request again after a reconnection
 *        (see KAVRO_CreateSensor())
 */
typedef void (*KAVRO_OnProvisionClient)(KAVRO_Client* client, void* callbackParameter, KAVRO_Error err);

/**
 * @brief Receives the agent's answer to KAVRO_UpdateSensor(), on the main
 * connection's network thread.
 * @param client the client
 * @param callbackParameter the pointer given to KAVRO_NewClient()
 * @param sensorId the sensor's id from the reply's topic, lent for the call
 * @param err ::KAVRO_ApiError_NoError, or the agent's code
 */
typedef void (*KAVRO_OnModifySensor)(KAVRO_Client* client, void* callbackParameter, const char* sensorId,
                                     KAVRO_ApiError err);

/**
 * @brief Receives the agent's answer to KAVRO_DeleteSensor(), on the main
 * connection's network thread.
 * @param client the client
 * @param callbackParameter the pointer given to KAVRO_NewClient()
 * @param sensorId the sensor's id from the reply's topic, lent for the call
 * @param err ::KAVRO_ApiError_NoError, or the agent's code
 */
typedef void (*KAVRO_OnDeleteSensor)(KAVRO_Client* client, void* callbackParameter, const char* sensorId,
                                     KAVRO_ApiError err);

/**
 * @brief Receives the agent's answer to KAVRO_PushMetricValues(), on the main
 * connection's network thread.
 * @param client the client
 * @param callbackParameter the pointer given to KAVRO_NewClient()
 * @param sensorId the sensor's id from the reply's topic, lent for the call
 * @param err ::KAVRO_ApiError_NoError, or the agent's code
 */
typedef void (*KAVRO_OnPushMetricValues)(KAVRO_Client* client, void* callbackParameter, const char* sensorId,
                                         KAVRO_ApiError err);

/**
 * @brief Receives the agent's answer to KAVRO_DeleteMetrics(), on the main
 * connection's network thread.
 * @param client the client
 * @param callbackParameter the pointer given to KAVRO_NewClient()
 * @param sensorId the sensor's id from the reply's topic, lent for the call
 * @param err ::KAVRO_ApiError_NoError, or the agent's code
 */
typedef void (*KAVRO_OnDeleteMetrics)(KAVRO_Client* client, void* callbackParameter, const char* sensorId,
                                      KAVRO_ApiError err);

/**
 * @brief Receives the agent's answer to KAVRO_CheckConnection(), on the main
 * connection's network thread.
 * @param client the client
 * @param callbackParameter the pointer given to KAVRO_NewClient()
 * @param err ::KAVRO_ApiError_NoError, or the agent's code
 */
typedef void (*KAVRO_OnCheckConnection)(KAVRO_Client* client, void* callbackParameter, KAVRO_ApiError err);

/**
 * @brief Receives the agent's command to set up a sensor, on the main
 * connection's network thread.
 * @param client the client
 * @param sensorMetadata the sensor to set up, owned by the device program
 *        from now on (KAVRO_DestroySensorMetadata())
 * @param callbackParameter the pointer given to KAVRO_NewClient()
 */
typedef void (*KAVRO_OnCreateSensorJob)(KAVRO_Client* client, KAVRO_SensorMetadata* sensorMetadata,
                                        void* callbackParameter);

/**
 * @brief Receives the agent's command to remove a sensor, on the main
 * connection's network thread.
 * @param client the client
 * @param sensorId the sensor's id from the command's topic, lent for the call
 * @param callbackParameter the pointer given to KAVRO_NewClient()
 */
typedef void (*KAVRO_OnDeleteSensorJob)(KAVRO_Client* client, const char* sensorId, void* callbackParameter);

/**
 * @brief Receives the outcomes of a certificate check and renewal
 * (CheckClientCertificateExpirationDate(), CheckCAExpirationDate()).
 *
 * Runs on the calling thread for a failure of the check itself, and on the
 * main connection's network thread for everything that follows the agent's
 * reply; a renewal that waited for the broker's confirmations may instead be
 * completed, and a failure of its replacement reported, on the thread of a
 * request that it refused meanwhile. A check can give several reports: a certificate that needs no
 * renewal gives ::KAVRO_Error_Success; a renewal gives the result of its
 * reconnection (::KAVRO_Error_Success, or the cause of its first failed
 * attempt as for `OnConnect`); and the device's own request, handed back by
 * the broker on the client's subscription, gives ::KAVRO_Error_WrongReply
 * and changes nothing.
 * @param client the client
 * @param callbackParameter the pointer given to KAVRO_NewClient()
 * @param err the outcome: ::KAVRO_Error_Success, ::KAVRO_Error_WrongReply,
 *        ::KAVRO_Error_WrongCertificateFile, ::KAVRO_Error_NoMemory,
 *        ::KAVRO_Error_CreateProvisionCertificate,
 *        ::KAVRO_Error_WritingToCertificateFile, ::KAVRO_Error_Busy, the
 *        result of sending the request, of taking the connection down
 *        (KAVRO_Disconnect()) or of connecting again (KAVRO_Connect())
 */
typedef void (*OnCertificateRenewCallback)(KAVRO_Client* client, void* callbackParameter, KAVRO_Error err);

/**
 * @brief Starts the library: once per process, before the first client.
 * @return ::KAVRO_Error_Success, always
 *
 * Not to be called while a client exists, nor at the same time as
 * KAVRO_LibCleanup().
 */
KAVRO_Error KAVRO_LibInit(void);
/**
 * @brief Ends the library: once per process, after the last client is deleted.
 * @return ::KAVRO_Error_Success, always
 *
 * Not to be called while a client exists, nor at the same time as
 * KAVRO_LibInit().
 */
KAVRO_Error KAVRO_LibCleanup(void);

/**
 * @brief Creates a client from a configuration file.
 *
 * Reads the file once and starts the client's certificate-checking thread.
 * The file holds one setting a line: a key, white space, and the value up to
 * the end of the line (there is no `=`; white space at the end is dropped).
 * Keys are case-sensitive, a line whose first visible character is not a
 * letter or digit is a comment, unknown keys are ignored, and a key given
 * twice keeps its last value. A comment takes a whole line: a value that
 * holds white space and `#` (`CaFile /etc/ca.crt  # CA`) is taken whole,
 * with a warning line.
 *
 * `MqttPort`, `MqttProvisionPort` and `MqttKeepAlive` are read as an
 * optional sign and digits; characters after the digits are ignored with a
 * warning line (`60.5` and `60s` read as 60). `MqttQueueLimit`,
 * `MqttReconnectDelayMax` and `MqttDisconnectTimeout` take digits only,
 * nothing before or after them.
 *
 * | key | value | required |
 * |---|---|---|
 * | `MqttHost` | host name or address of the agent's broker | yes |
 * | `MqttPort` | port of the main connection, 1 to 65535 | yes |
 * | `MqttProvisionPort` | port of the provisioning connection, 1 to 65535 | yes |
 * | `MqttKeepAlive` | keep-alive in whole seconds, 0 to 65535 | no; 0 (none) |
 * | `CaFile` | the authority certificate both connections trust; a renewal may replace it | yes |
 * | `CertFolder` | folder of `priv_key.key` and `cert.crt`, made 0700 | yes |
 * | `ClientName` | the common name asked for in the certificate request | no; "IOT-Client" |
 * | `MqttQueueLimit` | most accepted messages held unconfirmed by the broker, 1 to 1000000000 | no; 10000 |
 * | `MqttReconnectDelayMax` | seconds, 1 to 86400; above 1, retries back off (full jitter) up to it | no; each 1 s |
 * | `MqttDisconnectTimeout` | seconds, 0 to 3600, KAVRO_Disconnect() waits for confirmations; 0: none | no; 10 |
 *
 * @param confFile path of the configuration file
 * @param callbackParameter any pointer; handed back unchanged to every
 *        callback of the client, never dereferenced
 * @param err receives ::KAVRO_Error_Success or the reason of the failure;
 *        may be null
 * @return the new client, or null with the reason in @p err:
 *         - ::KAVRO_Error_InvalidArguments: @p confFile is null;
 *         - ::KAVRO_Error_WrongConfigName: @p confFile is empty;
 *         - ::KAVRO_Error_ConfigReadFailed: the file cannot be opened (the
 *           line names the file and the system's reason);
 *         - ::KAVRO_Error_WrongConfigParams: a required key is missing or a
 *           value is out of range (a line written `MqttPort=8883` has the
 *           key `MqttPort` and a value that is no number;
 *           `MqttQueueLimit`, `MqttReconnectDelayMax` and `MqttDisconnectTimeout`
 *           take digits only, so `+5` is refused).
 *           The reason, with the key and the line, goes to the process-wide
 *           log callback (KAVRO_LibLogCallbackSet());
 *         - ::KAVRO_Error_NoMemory, ::KAVRO_Error_ThreadCreate: the client
 *           cannot be made.
 *
 * Any thread, also inside a callback of another client.
 */
KAVRO_Client* KAVRO_NewClient(const char* confFile, void* callbackParameter, KAVRO_Error* err);

/**
 * @brief Ends the client: stops its threads, ends its connections and
 * releases it.
 *
 * Waits for a change of the main connection under way (a set-up, a
 * renewal's or a deprovisioning's replacement) and for the calls of other
 * threads inside KAVRO_Connect() or KAVRO_Disconnect() of the client (a
 * disconnection waiting for the broker stops waiting and returns); a
 * renewal waiting for confirmations puts its new files in place and reports
 * once. Then it stops the certificate checks, disconnects both connections
 * (no `OnDisconnect` for that) and joins every thread the client started.
 * Once it has returned ::KAVRO_Error_Success no callback of the client runs
 * any more and the handle is invalid. It does not wait for the broker to
 * confirm the messages held (call KAVRO_Disconnect() first for that): the
 * accepted messages that the broker has not confirmed are dropped and not
 * sent again, and a line logged through the client's log callbacks gives
 * their number (one that was on its way may still have reached the broker).
 *
 * @param client the client
 * @retval KAVRO_Error_Success the client is gone
 * @retval KAVRO_Error_InvalidArguments @p client is null
 * @retval KAVRO_Error_Busy called inside a callback or on a thread of the
 *         library; nothing changed, a line is logged, and the client is to
 *         be deleted from a thread of the device program
 *
 * Only from a thread of the device program, once per client.
 */
KAVRO_Error KAVRO_DeleteClient(KAVRO_Client* client);

/**
 * @brief The client id: the common name of the client certificate.
 *
 * Known after KAVRO_ProvisionClient() has found the stored certificate or
 * received a new one; every topic of the client carries it.
 * @param client the client
 * @return the id, owned by the client and valid until the client is deleted
 *         or its id changes (a new provisioning that brings another id); null
 *         for a null client or while the id is not known
 *
 * Any thread, also inside a callback.
 */
const char* KAVRO_GetClientId(KAVRO_Client* client);

/**
 * @brief Registers `OnLog`, which receives the library's log lines.
 * @param client the client
 * @param onLog the callback, or null to clear it
 * @retval KAVRO_Error_Success registered
 * @retval KAVRO_Error_InvalidArguments @p client is null
 */
KAVRO_Error KAVRO_LogCallbackSet(KAVRO_Client* client, KAVRO_OnLog onLog);
/**
 * @brief Registers `OnConnect`, which receives the outcome of each main-connection attempt.
 * @param client the client
 * @param OnConnect the callback, or null to clear it
 * @retval KAVRO_Error_Success registered
 * @retval KAVRO_Error_InvalidArguments @p client is null
 */
KAVRO_Error KAVRO_ConnectCallbackSet(KAVRO_Client* client, KAVRO_OnConnect OnConnect);
/**
 * @brief Registers `OnDisconnect`, which receives the end of the main connection.
 * @param client the client
 * @param OnDisconnect the callback, or null to clear it
 * @retval KAVRO_Error_Success registered
 * @retval KAVRO_Error_InvalidArguments @p client is null
 */
KAVRO_Error KAVRO_DisconnectCallbackSet(KAVRO_Client* client, KAVRO_OnDisconnect OnDisconnect);
/**
 * @brief Registers `OnProvisionClient`, which receives the outcome of provisioning.
 * @param client the client
 * @param OnProvisionClient the callback, or null to clear it
 * @retval KAVRO_Error_Success registered
 * @retval KAVRO_Error_InvalidArguments @p client is null
 */
KAVRO_Error KAVRO_ProvisionClientCallbackSet(KAVRO_Client* client, KAVRO_OnProvisionClient OnProvisionClient);
/**
 * @brief Registers `OnCreateSensor`, which receives the answers to KAVRO_CreateSensor().
 * @param client the client
 * @param OnCreateSensor the callback, or null to clear it
 * @retval KAVRO_Error_Success registered
 * @retval KAVRO_Error_InvalidArguments @p client is null
 */
KAVRO_Error KAVRO_CreateSensorCallbackSet(KAVRO_Client* client, KAVRO_OnCreateSensor OnCreateSensor);
/**
 * @brief Registers `OnModifySensor`, which receives the answers to KAVRO_UpdateSensor().
 * @param client the client
 * @param OnModifySensor the callback, or null to clear it
 * @retval KAVRO_Error_Success registered
 * @retval KAVRO_Error_InvalidArguments @p client is null
 */
KAVRO_Error KAVRO_UpdateSensorCallbackSet(KAVRO_Client* client, KAVRO_OnModifySensor OnModifySensor);
/**
 * @brief Registers `OnDeleteSensor`, which receives the answers to KAVRO_DeleteSensor().
 * @param client the client
 * @param OnDeleteSensor the callback, or null to clear it
 * @retval KAVRO_Error_Success registered
 * @retval KAVRO_Error_InvalidArguments @p client is null
 */
KAVRO_Error KAVRO_DeleteSensorCallbackSet(KAVRO_Client* client, KAVRO_OnDeleteSensor OnDeleteSensor);
/**
 * @brief Registers `OnCreateMetrics`, which receives the answers to KAVRO_CreateMetrics().
 * @param client the client
 * @param OnCreateMetrics the callback, or null to clear it
 * @retval KAVRO_Error_Success registered
 * @retval KAVRO_Error_InvalidArguments @p client is null
 */
KAVRO_Error KAVRO_CreateMetricsCallbackSet(KAVRO_Client* client, KAVRO_OnCreateMetrics OnCreateMetrics);
/**
 * @brief Registers `OnUpdateMetrics`, which receives the answers to KAVRO_UpdateMetrics().
 * @param client the client
 * @param OnUpdateMetrics the callback, or null to clear it
 * @retval KAVRO_Error_Success registered
 * @retval KAVRO_Error_InvalidArguments @p client is null
 */
KAVRO_Error KAVRO_UpdateMetricsCallbackSet(KAVRO_Client* client, KAVRO_OnUpdateMetrics OnUpdateMetrics);
/**
 * @brief Registers `OnDeleteMetrics`, which receives the answers to KAVRO_DeleteMetrics().
 * @param client the client
 * @param OnDeleteMetrics the callback, or null to clear it
 * @retval KAVRO_Error_Success registered
 * @retval KAVRO_Error_InvalidArguments @p client is null
 */
KAVRO_Error KAVRO_DeleteMetricsCallbackSet(KAVRO_Client* client, KAVRO_OnDeleteMetrics OnDeleteMetrics);
/**
 * @brief Registers `OnPushMetricValues`, which receives the answers to KAVRO_PushMetricValues().
 * @param client the client
 * @param OnPushMetricValues the callback, or null to clear it
 * @retval KAVRO_Error_Success registered
 * @retval KAVRO_Error_InvalidArguments @p client is null
 */
KAVRO_Error KAVRO_PushMetricValuesCallbackSet(KAVRO_Client* client, KAVRO_OnPushMetricValues OnPushMetricValues);
/**
 * @brief Registers `OnListSensors`, which receives the answers to KAVRO_ListSensors().
 * @param client the client
 * @param OnListSensors the callback, or null to clear it
 * @retval KAVRO_Error_Success registered
 * @retval KAVRO_Error_InvalidArguments @p client is null
 */
KAVRO_Error KAVRO_ListSensorsCallbackSet(KAVRO_Client* client, KAVRO_OnListSensors OnListSensors);
/**
 * @brief Registers `OnDescribeMetric`, which receives the answers to KAVRO_DescribeMetric().
 * @param client the client
 * @param OnDescribeMetric the callback, or null to clear it
 * @retval KAVRO_Error_Success registered
 * @retval KAVRO_Error_InvalidArguments @p client is null
 */
KAVRO_Error KAVRO_DescribeMetricCallbackSet(KAVRO_Client* client, KAVRO_OnDescribeMetric OnDescribeMetric);
/**
 * @brief Registers `OnCheckConnection`, which receives the answers to KAVRO_CheckConnection().
 * @param client the client
 * @param OnCheckConnection the callback, or null to clear it
 * @retval KAVRO_Error_Success registered
 * @retval KAVRO_Error_InvalidArguments @p client is null
 */
KAVRO_Error KAVRO_CheckConnectionCallbackSet(KAVRO_Client* client, KAVRO_OnCheckConnection OnCheckConnection);
/**
 * @brief Registers `OnCreateSensorJob`, which receives the agent's commands to set up a sensor.
 * @param client the client
 * @param OnCreateSensorJob the callback, or null to clear it
 * @retval KAVRO_Error_Success registered
 * @retval KAVRO_Error_InvalidArguments @p client is null
 */
KAVRO_Error KAVRO_CreateSensorJobCallbackSet(KAVRO_Client* client, KAVRO_OnCreateSensorJob OnCreateSensorJob);
/**
 * @brief Registers `OnDeleteSensorJob`, which receives the agent's commands to remove a sensor.
 * @param client the client
 * @param OnDeleteSensorJob the callback, or null to clear it
 * @retval KAVRO_Error_Success registered
 * @retval KAVRO_Error_InvalidArguments @p client is null
 */
KAVRO_Error KAVRO_DeleteSensorJobCallbackSet(KAVRO_Client* client, KAVRO_OnDeleteSensorJob OnDeleteSensorJob);
/**
 * @brief Registers `OnDeprovisionClient`, which tells that a deprovisioning
 * is complete.
 *
 * Only with this callback registered does the broker's confirmation of
 * KAVRO_DeprovisionClient() delete the key and the certificate; without it,
 * the message is only sent. Registered before KAVRO_Connect() it holds for
 * every later connection; registered while connected it takes effect on the
 * running connection at once.
 * @param client the client
 * @param OnDeprovisionClient the callback, or null to clear it
 * @retval KAVRO_Error_Success registered
 * @retval KAVRO_Error_InvalidArguments @p client is null
 */
KAVRO_Error KAVRO_DeprovisionClientCallbackSet(KAVRO_Client* client, KAVRO_OnDeprovisionClient OnDeprovisionClient);

/** @} */

/**
 * @defgroup connection Provisioning and connection
 * @brief Getting the client certificate, and the main connection that uses it.
 * @{
 */

/**
 * @brief Provisions the client: gets it a client certificate, or finds the
 * one it has.
 *
 * The device's identity is kept through a mistake of the configuration:
 * when `CaFile` cannot be read (missing, a typo, no permission), or a file of
 * the certificate folder exists and cannot be read, nothing is written, the
 * call returns ::KAVRO_Error_TlsSetFailed and an error line names the file
 * and the system's reason. A device whose certificate folder holds
 * `priv_key.key` and `cert.crt` counts as provisioned: its client id is read
 * from the certificate, `OnProvisionClient` is called with
 * ::KAVRO_Error_AlreadyProvisioned on the calling thread, and the call
 * returns the same. Otherwise a new RSA key is written to `priv_key.key`, a
 * certificate request is sent to the agent on the provisioning connection
 * (port `MqttProvisionPort`, the broker's certificate checked against
 * `CaFile`), and `OnProvisionClient` reports the outcome on that connection's
 * thread. A call while a request is pending replaces it with a new key and
 * request. A connection attempt that fails is reported through
 * `OnProvisionClient` on the provisioning network thread, with
 * ::KAVRO_Error_ServerUnavailable, ::KAVRO_Error_TlsConnection or the broker's
 * refusal: the first one, and each one whose cause differs from the last; the
 * request stays pending and the attempts go on every second.
 *
 * @param client the client
 * @retval KAVRO_Error_Success the request is under way; `OnProvisionClient` tells the outcome
 * @retval KAVRO_Error_AlreadyProvisioned the device was provisioned; the client id is known
 * @retval KAVRO_Error_InvalidArguments @p client is null, or the MQTT library refused the connection's settings
 * @retval KAVRO_Error_NoMemory out of memory
 * @retval KAVRO_Error_GetClientId provisioned, but the stored certificate has no readable common name
 * @retval KAVRO_Error_CreateProvisionCertificate the key pair or the request cannot be made
 * @retval KAVRO_Error_CreatePrivateKey the key cannot be written into `CertFolder` (a
 *         missing parent folder is not made); the line names the file or folder and the reason
 * @retval KAVRO_Error_TlsSetFailed `CaFile`, the certificate folder, its key or its
 *         certificate cannot be read (the line names which, and why), or the MQTT library
 *         refused `CaFile`; nothing was written
 * @retval KAVRO_Error_TlsConnection the connection attempt cannot start (TLS)
 * @retval KAVRO_Error_Errno the connection attempt cannot start (a system call failed)
 * @retval KAVRO_Error_NoThreadSupport the MQTT library has no thread support
 * @retval KAVRO_Error_Unknown another failure of the MQTT library
 * @retval KAVRO_Error_Busy KAVRO_DeleteClient() has begun; nothing changed, a line is logged
 * @retval KAVRO_Error_NoConnectionToServer the provisioning connection runs
 *         but is not connected just then; the new request stays pending and
 *         is sent again when the connection is back
 * @retval KAVRO_Error_PayloadSize the MQTT library refused the request on
 *         the running provisioning connection (::KAVRO_Error_WrongProtocol
 *         likewise); the new request stays pending
 *
 * Inside `OnProvisionClient`, on a device that counts as provisioned (after a
 * ::KAVRO_Error_Success or ::KAVRO_Error_AlreadyProvisioned report, say), the
 * call returns ::KAVRO_Error_AlreadyProvisioned without calling back again.
 * Otherwise (after a failed attempt or a refusal) it is an ordinary new
 * request, whose outcome comes to `OnProvisionClient` later.
 *
 * When the provisioning connection already runs, the new request replaces
 * the pending one and is sent on it at once; the call returns what sending it
 * gives. Any thread; inside a callback it returns a code and does not
 * recurse.
 */
KAVRO_Error KAVRO_ProvisionClient(KAVRO_Client* client);

/**
 * @brief Opens the main connection: TLS with the client certificate, to
 * `MqttHost` and `MqttPort`, subscribed to the client's topics.
 *
 * Ends the provisioning connection first. Returns once the attempt runs;
 * `OnConnect` reports its outcome on the main connection's network thread,
 * and again after every reconnection. A connection that is lost, or an
 * attempt that fails, is tried again every second (or with the backoff of
 * `MqttReconnectDelayMax`) until KAVRO_Disconnect() or KAVRO_DeleteClient().
 * `OnConnect` gets ::KAVRO_Error_Success once per connection, and for the
 * first failed attempt after this call or after a loss, and each change of
 * cause, ::KAVRO_Error_ServerUnavailable (refused, unreachable, host not
 * resolved), ::KAVRO_Error_TlsConnection (handshake or certificate check) or
 * the broker's refusal; each failed attempt is logged.
 *
 * With `OutboxFolder` the first call opens the @ref outbox "outbox" (and
 * keeps it until KAVRO_DeleteClient()): what an earlier process left in it is
 * checked and, once connected, delivered before anything stored later.
 *
 * @param client the client
 * @retval KAVRO_Error_Success the attempt runs; `OnConnect` tells how it went
 * @retval KAVRO_Error_InvalidArguments @p client is null, or the MQTT library refused the connection's settings
 * @retval KAVRO_Error_ClientProvision the client id is not known: provision first
 * @retval KAVRO_Error_Busy the main connection runs, another call is setting it up, or KAVRO_DeleteClient() has
 *         begun; or another client, of this process or another, uses the same `OutboxFolder`; nothing
 *         changed, a line is logged (naming the folder)
 * @retval KAVRO_Error_OutboxWrite the outbox folder cannot be opened, read or written; a line names the
 *         folder and the system's reason
 * @retval KAVRO_Error_NoMemory out of memory
 * @retval KAVRO_Error_TlsSetFailed the MQTT library refused `CaFile`, `cert.crt` or `priv_key.key`;
 *         an error line names each of them that cannot be read, and why
 * @retval KAVRO_Error_TlsConnection the attempt cannot start (TLS)
 * @retval KAVRO_Error_Errno the attempt cannot start (a system call failed)
 * @retval KAVRO_Error_NoThreadSupport the MQTT library has no thread support
 * @retval KAVRO_Error_Unknown another failure of the MQTT library
 *
 * Nothing is reported through `OnConnect` for a failure that the call
 * returns. Any thread, also inside a callback (`OnProvisionClient` included).
 */
KAVRO_Error KAVRO_Connect(KAVRO_Client* client);

/**
 * @brief Closes the main connection.
 *
 * While the connection is up and holds accepted messages, the broker is
 * first given up to `MqttDisconnectTimeout` seconds (default 10; 0: no wait)
 * to confirm them (requests meanwhile get
 * ::KAVRO_Error_NoConnectionToServer); not on the network thread, whose loop
 * would have to run for the confirmations. Then it sends the MQTT
 * disconnection and waits for the network thread to end; called on that
 * thread (inside a callback) it lets the thread end by itself after the
 * callback. Whatever change of the connection is under way ends with it: a
 * certificate renewal waiting for confirmations puts its new files in place
 * for the next connection (its callback reports once), a renewal's or a
 * deprovisioning's replacement of the connection is finished first and then
 * closed. Once it has returned ::KAVRO_Error_Success no main connection runs,
 * no `OnConnect` success comes, and requests get
 * ::KAVRO_Error_NoConnectionToServer until the next KAVRO_Connect().
 * `OnDisconnect` receives ::KAVRO_Error_Success once, before the call returns,
 * when a main connection ran (up, connecting, or lost and reconnecting). A
 * second call while one waits waits for it and drops nothing. Accepted
 * messages that the broker has not confirmed by then (after the timeout, or
 * at once when the connection was not up) are dropped and not sent again,
 * also by a later KAVRO_Connect(), and a log line gives their number; one
 * that was on its way may still have reached the broker.
 *
 * @param client the client
 * @retval KAVRO_Error_Success disconnected, or there was no connection to close
 * @retval KAVRO_Error_InvalidArguments @p client is null, or the MQTT library refused
 * @retval KAVRO_Error_NoThreadSupport the MQTT library has no thread support
 * @retval KAVRO_Error_Busy the client is being deleted, or the change of the
 *         connection under way runs on the calling thread (a callback inside
 *         it) and cannot be waited for there
 *
 * Any thread, also inside a callback.
 */
KAVRO_Error KAVRO_Disconnect(KAVRO_Client* client);

/** @} */

/**
 * @defgroup requests Requests
 * @brief Sensors, error reports, the inventory, the connection check and
 * deprovisioning.
 *
 * Each request sends one message on the main connection and returns at once;
 * its texts are only read during the call. A result of
 * ::KAVRO_Error_Success means accepted and delivered while the process lives;
 * any other result means never sent (see @ref delivery "what a result
 * means"). Codes common to all:
 * - ::KAVRO_Error_InvalidArguments: the client or a required text is null,
 *   the client id is not known yet, or the MQTT library refused the topic
 *   (an id holding `+` or `#`);
 * - ::KAVRO_Error_NoConnectionToServer: no main connection (never
 *   connected, or after KAVRO_Disconnect());
 * - ::KAVRO_Error_Busy: `MqttQueueLimit` accepted messages are not yet
 *   confirmed by the broker;
 * - ::KAVRO_Error_NoMemory, ::KAVRO_Error_ComposeJson: the message cannot be
 *   made;
 * - ::KAVRO_Error_PayloadSize, ::KAVRO_Error_WrongProtocol,
 *   ::KAVRO_Error_Unknown: the MQTT library refused the message.
 *
 * A request's callback may also receive the agent's reply to the same
 * request made by an earlier run of the device program, right after
 * `OnConnect` (the broker keeps the session between runs; see
 * @ref earlier_runs "replies of an earlier run").
 *
 * Every request may be called from any thread, also inside a callback.
 * @{
 */

/**
 * @brief Asks the agent to create a sensor; `OnCreateSensor` receives its name and new id.
 * @param client the client
 * @param name the sensor's name
 * @return ::KAVRO_Error_Success when accepted, else a code of the @ref requests "requests"
 */
KAVRO_Error KAVRO_CreateSensor(KAVRO_Client* client, const char* name);
/**
 * @brief Asks the agent to rename a sensor; `OnModifySensor` receives the verdict.
 * @param client the client
 * @param sensorId the sensor's id
 * @param sensorName its new name
 * @return ::KAVRO_Error_Success when accepted, else a code of the @ref requests "requests"
 */
KAVRO_Error KAVRO_UpdateSensor(KAVRO_Client* client, const char* sensorId, const char* sensorName);
/**
 * @brief Asks the agent to delete a sensor; `OnDeleteSensor` receives the verdict.
 * @param client the client
 * @param sensorId the sensor's id (an empty id is sent as it is)
 * @return ::KAVRO_Error_Success when accepted, else a code of the @ref requests "requests"
 */
KAVRO_Error KAVRO_DeleteSensor(KAVRO_Client* client, const char* sensorId);
/**
 * @brief Reports an error of the device to the agent; the agent does not answer.
 *
 * With `OutboxFolder`, stored: ::KAVRO_Error_Success means in the outbox,
 * and a full outbox gives ::KAVRO_Error_Busy, a write that fails
 * ::KAVRO_Error_OutboxWrite (see @ref outbox "the outbox").
 * @param client the client
 * @param error the device program's own code, sent as it is
 * @param errMessage a text describing the error
 * @return ::KAVRO_Error_Success when accepted, else a code of the @ref requests "requests"
 */
KAVRO_Error KAVRO_ReportClientError(KAVRO_Client* client, int32_t error, const char* errMessage);
/**
 * @brief Reports an error of a sensor to the agent; the agent does not answer.
 *
 * With `OutboxFolder`, stored: ::KAVRO_Error_Success means in the outbox,
 * and a full outbox gives ::KAVRO_Error_Busy, a write that fails
 * ::KAVRO_Error_OutboxWrite (see @ref outbox "the outbox").
 * @param client the client
 * @param sensorId the sensor's id
 * @param error the device program's own code, sent as it is
 * @param errMessage a text describing the error
 * @return ::KAVRO_Error_Success when accepted, else a code of the @ref requests "requests"
 */
KAVRO_Error KAVRO_ReportSensorError(KAVRO_Client* client, const char* sensorId, int32_t error, const char* errMessage);
/**
 * @brief Reports an error of a metric to the agent; the agent does not answer.
 *
 * With `OutboxFolder`, stored: ::KAVRO_Error_Success means in the outbox,
 * and a full outbox gives ::KAVRO_Error_Busy, a write that fails
 * ::KAVRO_Error_OutboxWrite (see @ref outbox "the outbox").
 * @param client the client
 * @param sensorId the sensor's id
 * @param metricId the metric's id
 * @param error the device program's own code, sent as it is
 * @param errMessage a text describing the error
 * @return ::KAVRO_Error_Success when accepted, else a code of the @ref requests "requests"
 */
KAVRO_Error KAVRO_ReportMetricError(KAVRO_Client* client, const char* sensorId, const char* metricId, int32_t error,
                                    const char* errMessage);
/**
 * @brief Asks the agent for the client's sensors; `OnListSensors` receives them.
 * @param client the client
 * @return ::KAVRO_Error_Success when accepted, else a code of the @ref requests "requests"
 */
KAVRO_Error KAVRO_ListSensors(KAVRO_Client* client);
/**
 * @brief Asks the agent to describe a metric; `OnDescribeMetric` receives the description.
 * @param client the client
 * @param sensorId the sensor's id
 * @param metricId the metric's id
 * @return ::KAVRO_Error_Success when accepted, else a code of the @ref requests "requests"
 */
KAVRO_Error KAVRO_DescribeMetric(KAVRO_Client* client, const char* sensorId, const char* metricId);
/**
 * @brief Checks the way to the agent (a ping); `OnCheckConnection` receives its answer.
 * @param client the client
 * @return ::KAVRO_Error_Success when accepted, else a code of the @ref requests "requests"
 */
KAVRO_Error KAVRO_CheckConnection(KAVRO_Client* client);
/**
 * @brief Tells the agent to forget the client.
 *
 * When the broker has confirmed the message and `OnDeprovisionClient` is
 * registered, the library stops the certificate checks, deletes
 * `priv_key.key` and `cert.crt`, and calls `OnDeprovisionClient`. A message
 * that the call did not accept completes nothing, now or later. Unlike the
 * other requests it is taken only while the main connection is up, not held
 * for a reconnection: after a broker's restart the broker may confirm it
 * before the agent is back, and the credentials would go with the agent
 * untold. Before the files go, the main connection is replaced by one with a
 * clean session, which ends the device's session at the broker; the device
 * program hears of neither the disconnection nor the new connection's
 * success (requests get ::KAVRO_Error_Busy meanwhile). While later
 * messages are still unconfirmed, or when the connection is no longer up,
 * the connection and its session are kept instead, with a log line.
 * @param client the client
 * @return ::KAVRO_Error_Success when accepted,
 *         ::KAVRO_Error_NoConnectionToServer while the main connection is not up,
 *         else a code of the @ref requests "requests"
 */
KAVRO_Error KAVRO_DeprovisionClient(KAVRO_Client* client);

/** @} */

/**
 * @defgroup metrics Metric builders and metric requests
 * @brief Defining, changing and deleting the metrics of a sensor, and pushing
 * their values.
 *
 * A schema container collects metric definitions (and changes); a value
 * container collects typed values and an optional time stamp. Both belong to
 * the device program: the add functions copy their texts, requests read the
 * container and leave it as it was, so one container can be sent again or to
 * several sensors, and is released with its destroy function. A container is
 * used by one thread at a time; a failed add leaves it as it was.
 * @{
 */

/** @brief Collects metric definitions or metric changes (opaque). */
typedef struct KAVRO_MetricSchemaContainerTag KAVRO_MetricSchemaContainer;
/** @brief Collects typed metric values and an optional time stamp (opaque). */
typedef struct KAVRO_MetricValueContainerTag KAVRO_MetricValueContainer;

/**
 * @brief Makes an empty schema container.
 * @return the container, owned by the caller (KAVRO_DestroyMetricSchemaContainer()),
 *         or null when out of memory
 *
 * Any thread, also inside a callback.
 */
KAVRO_MetricSchemaContainer* KAVRO_CreateMetricSchemaContainer(void);
/**
 * @brief Releases a schema container and everything in it.
 * @param container the container
 * @retval KAVRO_Error_Success released
 * @retval KAVRO_Error_InvalidArguments @p container is null
 */
KAVRO_Error KAVRO_DestroyMetricSchemaContainer(KAVRO_MetricSchemaContainer* container);
/**
 * @brief Adds the definition of a standard metric (one with a unit).
 * @param container the container
 * @param matchingId the device program's own id for the definition; `OnCreateMetrics`
 *        pairs it with the id the agent gives the metric
 * @param name the metric's name
 * @param value_unit its unit; not ::KAVRO_ValueUnit_NoUnit
 * @retval KAVRO_Error_Success added
 * @retval KAVRO_Error_InvalidArguments a null argument, or a unit that is
 *         ::KAVRO_ValueUnit_NoUnit or no ::KAVRO_ValueUnit
 * @retval KAVRO_Error_NoMemory out of memory
 * @retval KAVRO_Error_ComposeJson the entry cannot be composed
 */
KAVRO_Error KAVRO_AddStandardMetricSchema(KAVRO_MetricSchemaContainer* container, const char* matchingId,
                                          const char* name, KAVRO_ValueUnit value_unit);
/**
 * @brief Adds the definition of a custom metric (one with a value type).
 * @param container the container
 * @param matchingId the device program's own id for the definition
 * @param name the metric's name
 * @param valueType its value type; not ::KAVRO_ValueType_NoType
 * @param valueAnnotation a description of the values
 * @retval KAVRO_Error_Success added
 * @retval KAVRO_Error_InvalidArguments a null argument, or a type that is
 *         ::KAVRO_ValueType_NoType or no ::KAVRO_ValueType
 * @retval KAVRO_Error_NoMemory out of memory
 * @retval KAVRO_Error_ComposeJson the entry cannot be composed
 */
KAVRO_Error KAVRO_AddCustomMetricSchema(KAVRO_MetricSchemaContainer* container, const char* matchingId,
                                        const char* name, KAVRO_ValueType valueType, const char* valueAnnotation);
/**
 * @brief Adds a change of an existing metric, for KAVRO_UpdateMetrics().
 * @param container the container
 * @param metricId the metric's id
 * @param name its new name, or null to keep it
 * @param valueAnnotation its new annotation, or null to keep it
 * @retval KAVRO_Error_Success added
 * @retval KAVRO_Error_InvalidArguments @p container or @p metricId is null,
 *         or both @p name and @p valueAnnotation are
 * @retval KAVRO_Error_NoMemory out of memory
 * @retval KAVRO_Error_ComposeJson the entry cannot be composed
 */
KAVRO_Error KAVRO_AddMetricUpdateSchema(KAVRO_MetricSchemaContainer* container, const char* metricId, const char* name,
                                        const char* valueAnnotation);

/**
 * @brief Makes an empty value container.
 * @return the container, owned by the caller (KAVRO_DestroyMetricValueContainer()),
 *         or null when out of memory
 *
 * Any thread, also inside a callback.
 */
KAVRO_MetricValueContainer* KAVRO_CreateMetricValueContainer(void);
/**
 * @brief Releases a value container and everything in it.
 * @param container the container
 * @retval KAVRO_Error_Success released
 * @retval KAVRO_Error_InvalidArguments @p container is null
 */
KAVRO_Error KAVRO_DestroyMetricValueContainer(KAVRO_MetricValueContainer* container);
/**
 * @brief Adds an integer value. Values keep the order of the add calls; a
 * metric may have several.
 * @param container the container
 * @param value the value
 * @param metricId the metric's id
 * @retval KAVRO_Error_Success added
 * @retval KAVRO_Error_InvalidArguments a null argument
 * @retval KAVRO_Error_NoMemory out of memory
 */
KAVRO_Error KAVRO_AddIntegerMetricValue(KAVRO_MetricValueContainer* container, int64_t value, const char* metricId);
/**
 * @brief Adds a bool value.
 * @param container the container
 * @param value 0 for false, any other value for true
 * @param metricId the metric's id
 * @retval KAVRO_Error_Success added
 * @retval KAVRO_Error_InvalidArguments a null argument
 * @retval KAVRO_Error_NoMemory out of memory
 */
KAVRO_Error KAVRO_AddBoolMetricValue(KAVRO_MetricValueContainer* container, int value, const char* metricId);
/**
 * @brief Adds a double value.
 * @param container the container
 * @param value the value
 * @param metricId the metric's id
 * @retval KAVRO_Error_Success added
 * @retval KAVRO_Error_InvalidArguments a null argument
 * @retval KAVRO_Error_NoMemory out of memory
 */
KAVRO_Error KAVRO_AddDoubleMetricValue(KAVRO_MetricValueContainer* container, double value, const char* metricId);
/**
 * @brief Adds a text value.
 * @param container the container
 * @param value the value
 * @param metricId the metric's id
 * @retval KAVRO_Error_Success added
 * @retval KAVRO_Error_InvalidArguments a null argument
 * @retval KAVRO_Error_NoMemory out of memory
 */
KAVRO_Error KAVRO_AddStringMetricValue(KAVRO_MetricValueContainer* container, const char* value, const char* metricId);
/**
 * @brief Sets the time stamp that goes with the values; a later call replaces it.
 * @param container the container
 * @param epochTimestamp the time stamp, sent as a JSON integer in the unit
 *        the agent expects (the library does not interpret it; values from
 *        2 to the 63 on go out negative). Without one, the values go without
 *        a time stamp.
 * @retval KAVRO_Error_Success set
 * @retval KAVRO_Error_InvalidArguments @p container is null
 */
KAVRO_Error KAVRO_AddEpochTimeStamp(KAVRO_MetricValueContainer* container, uint64_t epochTimestamp);

/**
 * @brief Asks the agent to create the metrics defined in a schema container;
 * `OnCreateMetrics` receives the agent's id for each.
 * @param client the client
 * @param sensorId the sensor's id
 * @param container the definitions (an empty container sends none)
 * @return ::KAVRO_Error_Success when accepted, else a code of the @ref requests "requests"
 *         (::KAVRO_Error_InvalidArguments also for a null container)
 */
KAVRO_Error KAVRO_CreateMetrics(KAVRO_Client* client, const char* sensorId, KAVRO_MetricSchemaContainer* container);
/**
 * @brief Asks the agent to change metrics as a schema container says;
 * `OnUpdateMetrics` receives the verdict.
 * @param client the client
 * @param sensorId the sensor's id
 * @param container the changes (KAVRO_AddMetricUpdateSchema())
 * @return ::KAVRO_Error_Success when accepted, else a code of the @ref requests "requests"
 *         (::KAVRO_Error_InvalidArguments also for a null container)
 */
KAVRO_Error KAVRO_UpdateMetrics(KAVRO_Client* client, const char* sensorId, KAVRO_MetricSchemaContainer* container);
/**
 * @brief Sends the values of a value container; `OnPushMetricValues` receives the verdict.
 *
 * With `OutboxFolder`, stored: ::KAVRO_Error_Success means in the outbox,
 * and a full outbox gives ::KAVRO_Error_Busy, a write that fails
 * ::KAVRO_Error_OutboxWrite (see @ref outbox "the outbox").
 * @param client the client
 * @param sensorId the sensor's id
 * @param container the values and the time stamp; pushing it again sends the same
 * @return ::KAVRO_Error_Success when accepted, else a code of the @ref requests "requests"
 *         (::KAVRO_Error_InvalidArguments also for a null or empty container)
 */
KAVRO_Error KAVRO_PushMetricValues(KAVRO_Client* client, const char* sensorId, KAVRO_MetricValueContainer* container);
/**
 * @brief Asks the agent to delete metrics of a sensor; `OnDeleteMetrics` receives the verdict.
 * @param client the client
 * @param sensorId the sensor's id
 * @param metricIds the metrics' ids; the first @p metricsCount entries are read during the call
 * @param metricsCount how many ids; not 0 (a negative count sends an empty list)
 * @return ::KAVRO_Error_Success when accepted, else a code of the @ref requests "requests"
 *         (::KAVRO_Error_InvalidArguments also for a null @p metricIds, a count
 *         of 0, or a null id among the first @p metricsCount)
 */
KAVRO_Error KAVRO_DeleteMetrics(KAVRO_Client* client, const char* sensorId, const char** metricIds, int metricsCount);

/** @} */

/**
 * @defgroup certificates Certificate checks on demand
 * @brief Asking now what the daily check asks.
 *
 * Once a day the client's certificate-checking thread sends the client
 * certificate, then the authority certificate, to the agent, which answers
 * with their expiry. A client certificate that expires within 30 days is
 * renewed: a new key and request are sent, and when the new certificate
 * arrives it is stored with its key and the main connection is made again
 * with them. An authority certificate that the agent replaces is written over
 * `CaFile` likewise. The device program's `OnConnect` and `OnDisconnect`
 * are not called for the reconnection: the renewal callback gets its
 * outcome. While the main connection holds accepted messages that the
 * broker has not confirmed, the new files wait beside the old ones and
 * requests get ::KAVRO_Error_Busy; the files take their place and the
 * connection is made again with the last confirmation (on the main
 * connection's network thread). After about 10 seconds without it, the
 * renewal goes on by itself (a timer of the checking thread), and what is
 * still unconfirmed is dropped and not sent again, with a log line giving the
 * number. A KAVRO_Disconnect() or KAVRO_DeleteClient() meanwhile puts the new
 * files in place once it has closed the connection, and the renewal callback
 * reports ::KAVRO_Error_Success; the next connection uses them. The two
 * functions below run a check at once and register a renewal callback for its
 * outcomes, until the next daily check clears it.
 * @{
 */

/**
 * @brief Checks the client certificate's expiry now, renewing it when due.
 *
 * Sends `cert.crt` to the agent on the main connection.
 * @param client the client
 * @param callback receives the outcomes (see ::OnCertificateRenewCallback), or null
 * @retval KAVRO_Error_Success the check went out; @p callback gets the outcomes
 * @retval KAVRO_Error_InvalidArguments @p client is null, or the client id is not known
 * @retval KAVRO_Error_WrongCertificateFile the credentials are incomplete, or `cert.crt`
 *         is unreadable or empty
 * @retval KAVRO_Error_NoMemory out of memory
 * @retval KAVRO_Error_NoConnectionToServer no main connection
 * @retval KAVRO_Error_Busy `MqttQueueLimit` messages are not yet confirmed
 * @retval KAVRO_Error_PayloadSize the certificate is too large to send
 * @retval KAVRO_Error_Unknown the MQTT library refused the message
 *
 * A failure is also reported to @p callback, on the calling thread, and
 * logged. Any thread, also inside a callback.
 */
KAVRO_Error CheckClientCertificateExpirationDate(KAVRO_Client* client, OnCertificateRenewCallback callback);
/**
 * @brief Checks the expiry of the authority certificate `CaFile` now,
 * installing the agent's replacement when due.
 *
 * Sends `CaFile` to the agent on the main connection. The agent's own
 * authority certificate is never checked or replaced: when `CaFile` is
 * "/var/lib/quillmount-iot-agent/certs/QuillmountAuthority.crt", nothing is
 * sent and @p callback gets ::KAVRO_Error_Success.
 * @param client the client
 * @param callback receives the outcomes (see ::OnCertificateRenewCallback), or null
 * @retval KAVRO_Error_Success the check went out (or `CaFile` is the agent's own)
 * @retval KAVRO_Error_InvalidArguments @p client is null, or the client id is not known
 * @retval KAVRO_Error_WrongCertificateFile `CaFile` is missing, unreadable or empty
 * @retval KAVRO_Error_NoMemory out of memory
 * @retval KAVRO_Error_NoConnectionToServer no main connection
 * @retval KAVRO_Error_Busy `MqttQueueLimit` messages are not yet confirmed
 * @retval KAVRO_Error_PayloadSize the certificate is too large to send
 * @retval KAVRO_Error_Unknown the MQTT library refused the message
 *
 * A failure is also reported to @p callback, on the calling thread, and
 * logged. Any thread, also inside a callback.
 */
KAVRO_Error CheckCAExpirationDate(KAVRO_Client* client, OnCertificateRenewCallback callback);

/** @} */

/**
 * @defgroup outbox The outbox and the counters
 * @brief Accepted values kept on disk across crashes and power cuts, and
 * counters a device program can read.
 *
 * @anchor outbox
 * Without the configuration key `OutboxFolder` accepted messages live in the
 * MQTT library's memory only, as @ref delivery "what a result means" says.
 * With it, the stored calls write each accepted message to the outbox, a
 * folder of append-only files of checked records, before they return:
 * KAVRO_PushMetricValues(), KAVRO_ReportClientError(),
 * KAVRO_ReportSensorError() and KAVRO_ReportMetricError(). No other request
 * is stored: one that creates, changes, deletes, asks, pings or deprovisions
 * would act twice or answer nobody when replayed by a later run.
 *
 * - ::KAVRO_Error_Success from a stored call means the record is in the
 *   outbox: a crash of the process right after loses nothing, a power cut at
 *   most the records of the last `OutboxSyncMs` milliseconds (default 1000;
 *   0 syncs every record before the call returns).
 * - The outbox holds at most `OutboxLimit` bytes (default 64 MiB); a full one
 *   refuses with ::KAVRO_Error_Busy and one warning line per fill, and never
 *   drops the oldest to make room. A record that cannot be written is refused
 *   with ::KAVRO_Error_OutboxWrite and a line naming the folder and the
 *   system's reason; what was stored before stays.
 * - Records go to the broker oldest first, also those of an earlier process
 *   once KAVRO_Connect() has connected, before anything newer; a record
 *   leaves the outbox only when the broker has confirmed it (PUBCOMP). The
 *   library hands the MQTT library a bounded window of records at a time, so
 *   memory does not grow with the backlog.
 * - While the process lives each record is delivered once. After a crash a
 *   record whose delivery was under way may reach the agent twice (at most
 *   the window's size of them); `resentAfterRestart` counts the records sent
 *   again by a later process.
 * - KAVRO_Disconnect()'s bound and KAVRO_DeleteClient() keep what is
 *   unconfirmed for the next connection, in this or a later process. A
 *   completed deprovisioning empties the outbox; a renewal keeps it. Records
 *   accepted for another client id are set aside with a warning line, never
 *   sent under the new one.
 * - One client per folder: a second client or process that names the same
 *   `OutboxFolder` gets ::KAVRO_Error_Busy from KAVRO_Connect(), with a line
 *   naming the folder, before it can take the first one's broker session.
 * - What is refused without an outbox stays refused with the same code:
 *   before KAVRO_Connect(), during KAVRO_Disconnect() and after it
 *   (::KAVRO_Error_NoConnectionToServer), during a renewal's or a
 *   deprovisioning's reconnection (::KAVRO_Error_Busy).
 * @{
 */

/** The state of the main connection, in ::KAVRO_Stats. */
typedef enum KAVRO_LinkStateTag {
    /** No main connection: never connected, or disconnected. */
    KAVRO_LinkState_Idle = 0,
    /** KAVRO_Connect() runs the network loop; the broker has not accepted yet. */
    KAVRO_LinkState_Connecting = 1,
    /** The broker accepted the connection. */
    KAVRO_LinkState_Connected = 2,
    /** The connection was lost; the library reconnects. */
    KAVRO_LinkState_Lost = 3,
    /** A disconnection is under way. */
    KAVRO_LinkState_Stopping = 4
} KAVRO_LinkState;

/**
 * @brief What a client has done since KAVRO_NewClient(), filled by
 * KAVRO_GetStats().
 *
 * The record begins with its own size, so that a later library can add
 * fields at its end: a program built with this header passes
 * `sizeof(KAVRO_Stats)`, and the library fills no more than that. Counts
 * start at 0 with the client; the outbox fields are 0 without `OutboxFolder`.
 * Times are seconds since 1970 (UTC), 0 when there is none.
 */
typedef struct KAVRO_StatsTag {
    /** Set by KAVRO_GetStats() to the number of bytes it filled: the smaller
     *  of the caller's size and the library's own record. */
    uint32_t size;
    /** The main connection's state, a ::KAVRO_LinkState. */
    int32_t linkState;
    /** Main connections that the broker accepted, reconnections included. */
    uint64_t connectionsMade;
    /** Main connections lost without a disconnection being asked for. */
    uint64_t connectionLosses;
    /** Main connection attempts that failed (refused, unreachable, TLS,
     *  refused by the broker). */
    uint64_t failedAttempts;
    /** The ::KAVRO_Error of the last failed attempt; ::KAVRO_Error_Success
     *  when none failed. */
    int32_t lastFailureCode;
    /** When the last attempt failed; 0 when none failed. */
    int64_t lastFailureTime;
    /** Requests accepted for the main connection (stored ones included). */
    uint64_t accepted;
    /** Messages the broker confirmed (PUBCOMP) on the main connection. */
    uint64_t confirmed;
    /** Requests refused with ::KAVRO_Error_Busy because `MqttQueueLimit`
     *  messages were held or the outbox was full. */
    uint64_t refusedBusy;
    /** Messages handed to the MQTT library and not yet confirmed now. */
    uint64_t heldInMemory;
    /** Records in the outbox now, waiting for the broker's confirmation. */
    uint64_t outboxRecords;
    /** Bytes of the outbox's files now. */
    uint64_t outboxBytes;
    /** Age in milliseconds of the oldest record waiting in the outbox now
     *  (since it was stored, also by an earlier process); 0 when none waits. */
    uint64_t oldestWaitingMs;
    /** Syncs of the outbox's files to the disk. */
    uint64_t syncs;
    /** Stored calls refused with ::KAVRO_Error_OutboxWrite, and failed syncs. */
    uint64_t outboxWriteErrors;
    /** Corrupt records that opening the outbox skipped (never sent). */
    uint64_t corruptRecordsSkipped;
    /** Records of an earlier process sent again by this one. */
    uint64_t resentAfterRestart;
    /** When the client certificate expires, as read from `cert.crt` by the
     *  last provisioning, connection or renewal; 0 when not known. */
    int64_t certificateExpiry;
    /** Certificate renewals completed (a new certificate in place). */
    uint64_t renewalsDone;
    /** Certificate renewals that failed (reported to the renewal callback
     *  with a code other than ::KAVRO_Error_Success). */
    uint64_t renewalsFailed;
} KAVRO_Stats;

/**
 * @brief Fills @p stats with the client's counters and state now.
 *
 * Any thread, also inside any callback; it takes no lock that a callback
 * could hold and allocates nothing. Each field is read on its own, so fields
 * changing meanwhile (a confirmation arriving) may be one event apart.
 * @param client the client
 * @param stats  the record to fill
 * @param size   `sizeof(KAVRO_Stats)` as the caller knows it; at least the
 *               size of the `size` field
 * @retval KAVRO_Error_Success filled; `stats->size` says how much
 * @retval KAVRO_Error_InvalidArguments a null @p client or @p stats, or
 *         @p size below `sizeof(uint32_t)`
 */
KAVRO_Error KAVRO_GetStats(KAVRO_Client* client, KAVRO_Stats* stats, size_t size);

/** @} */

/**
 * @defgroup log Log levels and the process-wide log
 * A client's lines carry a level, and a least level chooses which reach its
 * callbacks; lines that no client can take go to the process-wide callback.
 * @{
 */

/** The level of a log line, in order of severity: a least level lets through
 *  the lines of that level and every more severe one. */
typedef enum KAVRO_LogLevelTag {
    /** Traces: the MQTT library's protocol trace and every message payload
     *  sent or received ("SendMessage: ...", "DispatchResponse: ..."). */
    KAVRO_LogLevel_Debug = 0,
    /** Steps of normal operation, such as "Connecting: ...". */
    KAVRO_LogLevel_Info = 1,
    /** Something unexpected that the library went past: a reply it could not
     *  read, a message on a topic it does not serve, an unknown
     *  configuration key. */
    KAVRO_LogLevel_Warning = 2,
    /** A failure: a refused configuration, a certificate that cannot be
     *  written, a renewal that failed. */
    KAVRO_LogLevel_Error = 3
} KAVRO_LogLevel;

/** Receives a client's log lines with their level, beside KAVRO_OnLog. Runs
 *  on whichever thread writes the line: the caller's own inside a library
 *  call, a network thread, or the certificate-checking thread; it may call
 *  any library function (KAVRO_DeleteClient returns KAVRO_Error_Busy there,
 *  and a line written by such a call is not handed to it again).
 *  @param client            the client that wrote the line
 *  @param level             the line's level
 *  @param log               the line, lent for the call only
 *  @param callbackParameter the parameter given to KAVRO_NewClient */
typedef void (*KAVRO_OnLogLevel)(KAVRO_Client* client, KAVRO_LogLevel level, const char* log, void* callbackParameter);

/** Receives the lines that no client's callbacks can: the reasons
 *  KAVRO_NewClient refuses a configuration file (each naming the key, the
 *  line and the reason, or the key that is missing) and its warnings about
 *  unknown keys. Runs on the thread that writes the line (for a
 *  configuration, the thread calling KAVRO_NewClient). It must not call
 *  KAVRO_NewClient, whose lines would come back into it.
 *  @param level     the line's level
 *  @param log       the line, lent for the call only
 *  @param parameter the parameter given to KAVRO_LibLogCallbackSet */
typedef void (*KAVRO_OnLibLog)(KAVRO_LogLevel level, const char* log, void* parameter);

/** Choose the least level of the lines that reach the client's KAVRO_OnLog and
 *  KAVRO_OnLogLevel. A new client lets every level through
 *  (KAVRO_LogLevel_Debug); the library does not even format a line of its
 *  own below the least level. The MQTT library's own lines keep their level
 *  (error, warning; notice and info as KAVRO_LogLevel_Info; everything else
 *  as KAVRO_LogLevel_Debug). Takes effect for the lines written after it
 *  returns, on every thread. May be called from any thread, also from inside
 *  a callback.
 *  @param client the client
 *  @param level  the least level that reaches the client's log callbacks
 *  @return KAVRO_Error_Success, or KAVRO_Error_InvalidArguments for a null
 *          client or a level outside KAVRO_LogLevel (the level set before
 *          stays). */
KAVRO_Error KAVRO_LogLevelSet(KAVRO_Client* client, KAVRO_LogLevel level);

/** Register the callback that receives the client's lines with their level;
 *  null clears it. It works beside KAVRO_OnLog (KAVRO_LogCallbackSet): when
 *  both are set, each line that passes the least level reaches both, OnLog
 *  first. May be called from any thread, also from inside a callback; a line
 *  being written on another thread at that moment may still reach the
 *  previous callback.
 *  @param client     the client
 *  @param onLogLevel the callback, or null
 *  @return KAVRO_Error_Success, or KAVRO_Error_InvalidArguments for a null
 *          client. */
KAVRO_Error KAVRO_LogLevelCallbackSet(KAVRO_Client* client, KAVRO_OnLogLevel onLogLevel);

/** Register the process-wide log callback and its parameter; a null callback
 *  clears it. Without one, the lines it would receive are dropped: the
 *  library never writes to the standard streams. Set it before
 *  KAVRO_NewClient to learn why a configuration file is refused. Every line
 *  reaches it whatever its level; the callback filters by the level it
 *  receives. Independent of KAVRO_LibInit and KAVRO_LibCleanup (it stays set
 *  across them). May be called from any thread at any time; a line being
 *  written on another thread at that moment may still reach the previous
 *  callback, always with the parameter registered beside it.
 *  @param onLibLog  the callback, or null
 *  @param parameter handed to every call of the callback; the library does
 *                   not look at it
 *  @return KAVRO_Error_Success. */
KAVRO_Error KAVRO_LibLogCallbackSet(KAVRO_OnLibLog onLibLog, void* parameter);

/** @} */

#if defined(__GNUC__)
#pragma GCC visibility pop
#endif

#ifdef __cplusplus
}
#endif

#endif /* KAVRO_CLIENT_H */
