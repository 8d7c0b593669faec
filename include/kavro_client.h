/*
 * kavro_client.h - the C interface of libkavroclient.
 *
 * A device program creates one KAVRO_Client per identity from a configuration
 * file, registers its callbacks, provisions the client (key pair, certificate
 * request, client certificate), connects, and then sends requests. Every call
 * returns a KAVRO_Error (0 on success) or a pointer that is null on failure.
 * Requests are asynchronous: a call only hands the message to the MQTT
 * library; the agent's answer arrives later on the connection's network thread
 * and is passed to the matching callback.
 *
 * Threads: every function may be called from any thread. Callbacks run on the
 * library's threads (the network threads, the certificate-checking thread) or,
 * for some immediate reports, on the calling thread. A callback may call any
 * library function except KAVRO_DeleteClient on its own client.
 *
 * Ownership: texts handed to callbacks are lent for the call only. Records
 * handed to callbacks belong to the device program, which releases them with
 * the matching KAVRO_Destroy... function. Builders (metric containers) belong
 * to the device program too.
 */
#ifndef KAVRO_CLIENT_H
#define KAVRO_CLIENT_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Everything declared here is part of the shared object's interface. */
#if defined(__GNUC__)
#pragma GCC visibility push(default)
#endif

/* ------------------------------------------------------------------------ */
/* Result codes                                                             */
/* ------------------------------------------------------------------------ */

/** The result of every library call, and the error argument of the
 *  connection, disconnection, provisioning and renewal callbacks. */
typedef enum KAVRO_ErrorTag {
    KAVRO_Error_Unknown = -1,
    KAVRO_Error_Success = 0,
    KAVRO_Error_WrongApiVersion = 1,
    KAVRO_Error_WrongConfigName = 2,
    KAVRO_Error_ConfigReadFailed = 3,
    KAVRO_Error_WrongConfigParams = 4,
    KAVRO_Error_NoMemory = 5,
    KAVRO_Error_InvalidArguments = 6,
    KAVRO_Error_NoResource = 7,
    KAVRO_Error_ConnectionFailed = 8,
    KAVRO_Error_WrongProtocol = 9,
    KAVRO_Error_WrongIdentifier = 10,
    KAVRO_Error_ServerUnavailable = 11,
    KAVRO_Error_UnexpectedDisconnect = 12,
    KAVRO_Error_NoConnectionToServer = 13,
    KAVRO_Error_PayloadSize = 14,
    KAVRO_Error_WrongReply = 15,
    KAVRO_Error_Busy = 16,
    KAVRO_Error_CreateCertificate = 17,
    KAVRO_Error_CreateProvisionCertificate = 18,
    KAVRO_Error_CreatePrivateKey = 19,
    KAVRO_Error_GetClientId = 20,
    KAVRO_Error_TlsSetFailed = 21,
    KAVRO_Error_ClientProvision = 22,
    KAVRO_Error_ModifySensor = 23,
    KAVRO_Error_DeleteSensor = 24,
    KAVRO_Error_DeleteMetrics = 25,
    KAVRO_Error_RemoveCertificates = 26,
    KAVRO_Error_TlsConnection = 27,
    KAVRO_Error_Errno = 28,
    KAVRO_Error_ComposeJson = 29,
    KAVRO_Error_NoThreadSupport = 30,
    KAVRO_Error_ReadCertificateCN = 31,
    KAVRO_Error_CertificateRequestPath = 32,
    KAVRO_Error_CertifcateFolderPath = 33,
    KAVRO_Error_AlreadyProvisioned = 34,
    KAVRO_Error_WritingToCertificateFile = 35,
    KAVRO_Error_WrongCertificateFile = 36,
    KAVRO_Error_ThreadCreate = 37,
    KAVRO_Error_NoBackendConnection = 38,
    KAVRO_Error_CertificateRequest = 39
} KAVRO_Error;

/** The agent's error code in an error reply, handed to the request callbacks.
 *  KAVRO_ApiError_NoError means the request succeeded. */
typedef enum KAVRO_ApiErrorTag {
    KAVRO_ApiError_NoError = -1,
    KAVRO_ApiError_UnknownError = 0,
    KAVRO_ApiError_NoBackendConnection = 1,
    KAVRO_ApiError_InternalError = 3,
    KAVRO_ApiError_InvalidJson = 4,
    KAVRO_ApiError_JsonIsNotAnObject = 5,
    KAVRO_ApiError_MissingParameter = 6,
    KAVRO_ApiError_ParameterIsNotAString = 7,
    KAVRO_ApiError_ParameterIsNotANumber = 8,
    KAVRO_ApiError_ParameterIsNotABool = 9,
    KAVRO_ApiError_ParameterIsNotAnArray = 10,
    KAVRO_ApiError_ParameterIsNotAnInteger = 11,
    KAVRO_ApiError_UnknownValueUnit = 12,
    KAVRO_ApiError_UnknownMetricType = 13,
    KAVRO_ApiError_ValueUnitOrValueTypeHasToBeProvided = 14,
    KAVRO_ApiError_UnknownSensorId = 15,
    KAVRO_ApiError_UnknownMetricId = 16,
    KAVRO_ApiError_NoMetricsUpdated = 17,
    KAVRO_ApiError_ForbiddendAccess = 18,
    KAVRO_ApiError_OutOfRange = 19,
    KAVRO_ApiError_CertificateFormatError = 20,
    KAVRO_ApiError_CertificateIsEmptyError = 21,
    KAVRO_ApiError_CertificateWithoutCommonName = 22,
    KAVRO_ApiError_DeleteMetricsFailed = 23,
    KAVRO_ApiError_ChangeMetricsFailed = 24,
    KAVRO_ApiError_InvalidClientName = 25,
    KAVRO_ApiError_CreateMetricsFailed = 26,
    KAVRO_ApiError_PushValuesFailed = 27
} KAVRO_ApiError;

/* ------------------------------------------------------------------------ */
/* Value vocabulary                                                         */
/* ------------------------------------------------------------------------ */

/** The unit of a standard metric. */
typedef enum KAVRO_ValueUnitTag {
    KAVRO_ValueUnit_NoUnit = 0,
    KAVRO_ValueUnit_SIAmpere = 1,
    KAVRO_ValueUnit_SIBit = 2,
    KAVRO_ValueUnit_SICandela = 3,
    KAVRO_ValueUnit_SICelsius = 4,
    KAVRO_ValueUnit_SIFarad = 5,
    KAVRO_ValueUnit_SIKilogram = 6,
    KAVRO_ValueUnit_SIHertz = 7,
    KAVRO_ValueUnit_SIJoule = 8,
    KAVRO_ValueUnit_SIMeter = 9,
    KAVRO_ValueUnit_SIMetersPerSecond = 10,
    KAVRO_ValueUnit_SIMetersPerSquareSecond = 11,
    KAVRO_ValueUnit_SIMole = 12,
    KAVRO_ValueUnit_SINewtone = 13,
    KAVRO_ValueUnit_SIOhm = 14,
    KAVRO_ValueUnit_SIPascal = 15,
    KAVRO_ValueUnit_SIRadian = 16,
    KAVRO_ValueUnit_SISecond = 17,
    KAVRO_ValueUnit_SISquareMeter = 18,
    KAVRO_ValueUnit_SIVolt = 19,
    KAVRO_ValueUnit_SIWatt = 20,
    KAVRO_ValueUnit_NoSIDecibel = 21,
    KAVRO_ValueUnit_NoSIPercent = 22
} KAVRO_ValueUnit;

/** The value type of a custom metric. */
typedef enum KAVRO_ValueTypeTag {
    KAVRO_ValueType_NoType = 0,
    KAVRO_ValueType_Integer = 1,
    KAVRO_ValueType_Double = 2,
    KAVRO_ValueType_Bool = 3,
    KAVRO_ValueType_String = 4
} KAVRO_ValueType;

/** The kind of a sensor in a sensor record. */
typedef enum KAVRO_SensorTypeTag {
    KAVRO_SensorType_None = 0,
    KAVRO_SensorType_Standard = 1,
    KAVRO_SensorType_Plugin = 2
} KAVRO_SensorType;

/** One row of the unit table: the wire name and its unit. */
typedef struct ValueUnitPairTag {
    const char* strType;
    KAVRO_ValueUnit numericUnit;
} ValueUnitPair;

/** One row of the value-type table: the wire name and its type. */
typedef struct ValueTypePairTag {
    const char* strType;
    KAVRO_ValueType numericType;
} ValueTypePair;

/** Wire names of the units; row i holds unit i; ends with {NULL, 0}. */
extern const ValueUnitPair valueUnits[24];
/** Wire names of the value types; row i holds type i; ends with {NULL, 0}. */
extern const ValueTypePair valueTypes[6];

/* ------------------------------------------------------------------------ */
/* Records handed to callbacks                                              */
/* ------------------------------------------------------------------------ */

/** One parameter of a plug-in sensor; both texts are set and non-empty. */
typedef struct KAVRO_PluginParameterTag {
    char* parameterName;
    char* parameterValue;
} KAVRO_PluginParameter;

/** The id of one metric of a sensor. */
typedef struct KAVRO_MetricInfoTag {
    char* metricId;
} KAVRO_MetricInfo;

/** One sensor. Texts without a value are null; empty arrays are null. */
typedef struct KAVRO_SensorMetadataTag {
    char* name;
    char* sensorId;
    int32_t frequency;
    KAVRO_SensorType sensorType;
    char* pluginName;
    char* pluginDownloadUrl;
    KAVRO_PluginParameter* pluginParameters;
    int32_t pluginParametersCount;
    char* monitoringService;
    KAVRO_MetricInfo* metrics;
    int32_t metricsCount;
} KAVRO_SensorMetadata;

/** A sensor list; the records are held by value. */
typedef struct KAVRO_SensorsInfoTag {
    KAVRO_SensorMetadata* sensors;
    int32_t sensorsCount;
} KAVRO_SensorsInfo;

/** The description of one metric. */
typedef struct KAVRO_MetricMetadataTag {
    char* id;
    KAVRO_ValueUnit valueUnit;
    KAVRO_ValueType valueType;
    char* valueAnnotation;
    uint64_t lastUpdated;
    char* value;
    char* name;
} KAVRO_MetricMetadata;

/** The agent's id for one metric definition of a create-metrics request. */
typedef struct KAVRO_CreatedMetricTag {
    char* matchingId;
    char* metricId;
} KAVRO_CreatedMetric;

/** The result of a create-metrics request. */
typedef struct KAVRO_CreatedMetricsTag {
    char* sensorId;
    KAVRO_CreatedMetric* metrics;
    int32_t metricsCount;
} KAVRO_CreatedMetrics;

/** Release a sensor list and every record in it. Null is ignored. */
void KAVRO_DestroySensorsInfo(KAVRO_SensorsInfo* sensorsInfo);
/** Release a sensor record handed over on its own (create-sensor-job). */
void KAVRO_DestroySensorMetadata(KAVRO_SensorMetadata* sensorMetadata);
/** Release a metric description. Null is ignored. */
void KAVRO_DestroyMetricMetadata(KAVRO_MetricMetadata* metricMetadata);
/** Release a created-metrics result. Null is ignored. */
void KAVRO_DestroyCreatedMetrics(KAVRO_CreatedMetrics* createdMetrics);

/* ------------------------------------------------------------------------ */
/* The client and its callbacks                                             */
/* ------------------------------------------------------------------------ */

/** The opaque client handle. */
typedef struct KAVRO_ClientTag KAVRO_Client;

typedef void (*KAVRO_OnLog)(KAVRO_Client* client, const char* log, void* callbackParameter);
typedef void (*KAVRO_OnConnect)(KAVRO_Client* client, void* callbackParameter, KAVRO_Error err);
typedef void (*KAVRO_OnDisconnect)(KAVRO_Client* client, void* callbackParameter, KAVRO_Error err);
typedef void (*KAVRO_OnCreateSensor)(KAVRO_Client* client, void* callbackParameter, const char* name,
                                     const char* sensorId, KAVRO_ApiError err);
typedef void (*KAVRO_OnCreateMetrics)(KAVRO_Client* client, void* callbackParameter,
                                      KAVRO_CreatedMetrics* createdMetrics, KAVRO_ApiError err);
typedef void (*KAVRO_OnUpdateMetrics)(KAVRO_Client* client, void* callbackParameter, const char* sensorId,
                                      KAVRO_ApiError err);
typedef void (*KAVRO_OnDeprovisionClient)(KAVRO_Client* client, void* callbackParameter);
typedef void (*KAVRO_OnListSensors)(KAVRO_Client* client, KAVRO_SensorsInfo* sensorsInfo, void* callbackParameter,
                                    KAVRO_ApiError err);
typedef void (*KAVRO_OnDescribeMetric)(KAVRO_Client* client, const char* sensorId, KAVRO_MetricMetadata* metricMetadata,
                                       void* callbackParameter, KAVRO_ApiError err);
typedef void (*KAVRO_OnProvisionClient)(KAVRO_Client* client, void* callbackParameter, KAVRO_Error err);
typedef void (*KAVRO_OnModifySensor)(KAVRO_Client* client, void* callbackParameter, const char* sensorId,
                                     KAVRO_ApiError err);
typedef void (*KAVRO_OnDeleteSensor)(KAVRO_Client* client, void* callbackParameter, const char* sensorId,
                                     KAVRO_ApiError err);
typedef void (*KAVRO_OnPushMetricValues)(KAVRO_Client* client, void* callbackParameter, const char* sensorId,
                                         KAVRO_ApiError err);
typedef void (*KAVRO_OnDeleteMetrics)(KAVRO_Client* client, void* callbackParameter, const char* sensorId,
                                      KAVRO_ApiError err);
typedef void (*KAVRO_OnCheckConnection)(KAVRO_Client* client, void* callbackParameter, KAVRO_ApiError err);
typedef void (*KAVRO_OnCreateSensorJob)(KAVRO_Client* client, KAVRO_SensorMetadata* sensorMetadata,
                                        void* callbackParameter);
typedef void (*KAVRO_OnDeleteSensorJob)(KAVRO_Client* client, const char* sensorId, void* callbackParameter);

/** The shape of the result handler of a certificate check or renewal. */
typedef void (*OnCertificateRenewCallback)(KAVRO_Client* client, void* callbackParameter, KAVRO_Error err);

/** Process-wide start and end; call once before the first client and once
 *  after the last one is deleted. Both always return KAVRO_Error_Success. */
KAVRO_Error KAVRO_LibInit(void);
KAVRO_Error KAVRO_LibCleanup(void);

/** Create a client from a configuration file. Returns null on failure; the
 *  reason is stored in *err (required). */
KAVRO_Client* KAVRO_NewClient(const char* confFile, void* callbackParameter, KAVRO_Error* err);
/** Stop every thread of the client, end its connections and release it. */
KAVRO_Error KAVRO_DeleteClient(KAVRO_Client* client);
/** The client id (the certificate's common name), or null while unknown.
 *  The text belongs to the client. */
const char* KAVRO_GetClientId(KAVRO_Client* client);

/* Callback registration: null clears a registration. */
KAVRO_Error KAVRO_LogCallbackSet(KAVRO_Client* client, KAVRO_OnLog onLog);
KAVRO_Error KAVRO_ConnectCallbackSet(KAVRO_Client* client, KAVRO_OnConnect OnConnect);
KAVRO_Error KAVRO_DisconnectCallbackSet(KAVRO_Client* client, KAVRO_OnDisconnect OnDisconnect);
KAVRO_Error KAVRO_ProvisionClientCallbackSet(KAVRO_Client* client, KAVRO_OnProvisionClient OnProvisionClient);
KAVRO_Error KAVRO_CreateSensorCallbackSet(KAVRO_Client* client, KAVRO_OnCreateSensor OnCreateSensor);
KAVRO_Error KAVRO_UpdateSensorCallbackSet(KAVRO_Client* client, KAVRO_OnModifySensor OnModifySensor);
KAVRO_Error KAVRO_DeleteSensorCallbackSet(KAVRO_Client* client, KAVRO_OnDeleteSensor OnDeleteSensor);
KAVRO_Error KAVRO_CreateMetricsCallbackSet(KAVRO_Client* client, KAVRO_OnCreateMetrics OnCreateMetrics);
KAVRO_Error KAVRO_UpdateMetricsCallbackSet(KAVRO_Client* client, KAVRO_OnUpdateMetrics OnUpdateMetrics);
KAVRO_Error KAVRO_DeleteMetricsCallbackSet(KAVRO_Client* client, KAVRO_OnDeleteMetrics OnDeleteMetrics);
KAVRO_Error KAVRO_PushMetricValuesCallbackSet(KAVRO_Client* client, KAVRO_OnPushMetricValues OnPushMetricValues);
KAVRO_Error KAVRO_ListSensorsCallbackSet(KAVRO_Client* client, KAVRO_OnListSensors OnListSensors);
KAVRO_Error KAVRO_DescribeMetricCallbackSet(KAVRO_Client* client, KAVRO_OnDescribeMetric OnDescribeMetric);
KAVRO_Error KAVRO_CheckConnectionCallbackSet(KAVRO_Client* client, KAVRO_OnCheckConnection OnCheckConnection);
KAVRO_Error KAVRO_CreateSensorJobCallbackSet(KAVRO_Client* client, KAVRO_OnCreateSensorJob OnCreateSensorJob);
KAVRO_Error KAVRO_DeleteSensorJobCallbackSet(KAVRO_Client* client, KAVRO_OnDeleteSensorJob OnDeleteSensorJob);
/** Also installs the delivery handler that completes a deprovisioning. */
KAVRO_Error KAVRO_DeprovisionClientCallbackSet(KAVRO_Client* client, KAVRO_OnDeprovisionClient OnDeprovisionClient);

/* ------------------------------------------------------------------------ */
/* Provisioning and connection                                              */
/* ------------------------------------------------------------------------ */

/** Provision the client. A client whose credentials are complete learns its
 *  id from the stored certificate and gets KAVRO_Error_AlreadyProvisioned
 *  (OnProvisionClient is called with it before the call returns); otherwise a
 *  new key and request go out and OnProvisionClient reports the outcome. */
KAVRO_Error KAVRO_ProvisionClient(KAVRO_Client* client);
/** Open the main connection; OnConnect reports the outcome. */
KAVRO_Error KAVRO_Connect(KAVRO_Client* client);
/** Close the main connection. */
KAVRO_Error KAVRO_Disconnect(KAVRO_Client* client);

/* ------------------------------------------------------------------------ */
/* Requests                                                                 */
/* ------------------------------------------------------------------------ */

KAVRO_Error KAVRO_CreateSensor(KAVRO_Client* client, const char* name);
KAVRO_Error KAVRO_UpdateSensor(KAVRO_Client* client, const char* sensorId, const char* sensorName);
KAVRO_Error KAVRO_DeleteSensor(KAVRO_Client* client, const char* sensorId);
KAVRO_Error KAVRO_ReportClientError(KAVRO_Client* client, int32_t error, const char* errMessage);
KAVRO_Error KAVRO_ReportSensorError(KAVRO_Client* client, const char* sensorId, int32_t error, const char* errMessage);
KAVRO_Error KAVRO_ReportMetricError(KAVRO_Client* client, const char* sensorId, const char* metricId, int32_t error,
                                    const char* errMessage);
KAVRO_Error KAVRO_ListSensors(KAVRO_Client* client);
KAVRO_Error KAVRO_DescribeMetric(KAVRO_Client* client, const char* sensorId, const char* metricId);
KAVRO_Error KAVRO_CheckConnection(KAVRO_Client* client);
KAVRO_Error KAVRO_DeprovisionClient(KAVRO_Client* client);

/* ------------------------------------------------------------------------ */
/* Metric builders and metric requests                                      */
/* ------------------------------------------------------------------------ */

/** Collects metric definitions or metric changes. */
typedef struct KAVRO_MetricSchemaContainerTag KAVRO_MetricSchemaContainer;
/** Collects typed metric values and an optional time stamp. */
typedef struct KAVRO_MetricValueContainerTag KAVRO_MetricValueContainer;

KAVRO_MetricSchemaContainer* KAVRO_CreateMetricSchemaContainer(void);
KAVRO_Error KAVRO_DestroyMetricSchemaContainer(KAVRO_MetricSchemaContainer* container);
KAVRO_Error KAVRO_AddStandardMetricSchema(KAVRO_MetricSchemaContainer* container, const char* matchingId,
                                          const char* name, KAVRO_ValueUnit value_unit);
KAVRO_Error KAVRO_AddCustomMetricSchema(KAVRO_MetricSchemaContainer* container, const char* matchingId,
                                        const char* name, KAVRO_ValueType valueType, const char* valueAnnotation);
KAVRO_Error KAVRO_AddMetricUpdateSchema(KAVRO_MetricSchemaContainer* container, const char* metricId, const char* name,
                                        const char* valueAnnotation);

KAVRO_MetricValueContainer* KAVRO_CreateMetricValueContainer(void);
KAVRO_Error KAVRO_DestroyMetricValueContainer(KAVRO_MetricValueContainer* container);
KAVRO_Error KAVRO_AddIntegerMetricValue(KAVRO_MetricValueContainer* container, int64_t value, const char* metricId);
KAVRO_Error KAVRO_AddBoolMetricValue(KAVRO_MetricValueContainer* container, int value, const char* metricId);
KAVRO_Error KAVRO_AddDoubleMetricValue(KAVRO_MetricValueContainer* container, double value, const char* metricId);
KAVRO_Error KAVRO_AddStringMetricValue(KAVRO_MetricValueContainer* container, const char* value, const char* metricId);
KAVRO_Error KAVRO_AddEpochTimeStamp(KAVRO_MetricValueContainer* container, uint64_t epochTimestamp);

KAVRO_Error KAVRO_CreateMetrics(KAVRO_Client* client, const char* sensorId, KAVRO_MetricSchemaContainer* container);
KAVRO_Error KAVRO_UpdateMetrics(KAVRO_Client* client, const char* sensorId, KAVRO_MetricSchemaContainer* container);
KAVRO_Error KAVRO_PushMetricValues(KAVRO_Client* client, const char* sensorId, KAVRO_MetricValueContainer* container);
KAVRO_Error KAVRO_DeleteMetrics(KAVRO_Client* client, const char* sensorId, const char** metricIds, int metricsCount);

/* ------------------------------------------------------------------------ */
/* Certificate checks on demand                                             */
/* ------------------------------------------------------------------------ */

/** Ask the agent now whether the client certificate expires within 30 days;
 *  a due certificate is renewed. `callback` (may be null) receives each
 *  outcome until the next daily check replaces it. */
KAVRO_Error CheckClientCertificateExpirationDate(KAVRO_Client* client, OnCertificateRenewCallback callback);
/** The same for the authority certificate file of the configuration. */
KAVRO_Error CheckCAExpirationDate(KAVRO_Client* client, OnCertificateRenewCallback callback);

/* ------------------------------------------------------------------------ */
/* Log levels and the process-wide log                                      */
/* ------------------------------------------------------------------------ */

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
 *  any library function except KAVRO_DeleteClient on its own client.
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

#if defined(__GNUC__)
#pragma GCC visibility pop
#endif

#ifdef __cplusplus
}
#endif

#endif /* KAVRO_CLIENT_H */
