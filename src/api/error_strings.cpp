// SPDX-License-Identifier: MIT
// The texts and names of the result codes and of the agent's error codes,
// and the library's version at run time.
//
// Each function switches over its whole enumeration without a default, so a
// code added to the header without a text here fails the build (-Wswitch).
#include <string.h>

#include "kavro_client.h"

namespace {

// A C caller may pass any int where the header says KAVRO_Error: C converts
// freely, and an unknown value is exactly what the texts must cope with. In
// C++ a value outside the enumeration's range may not be loaded as the enum,
// so the argument is read through its address as the int it is (a copy of
// the parameter would be such a load), and only a value between the first and
// the last enumerator is taken as one.
template <typename Enum>
bool Known(const Enum* value, Enum first, Enum last, Enum* known) {
    // The copy below takes sizeof(int) bytes from an Enum object. If a compiler setting made the
    // enumerations smaller than int, it would read past the argument, so such a build stops here.
    static_assert(sizeof(Enum) == sizeof(int), "the enumerations are passed as int");
    // Starts at zero only to be initialized; the copy overwrites all of its bytes.
    int code = 0;
    // Copying the bytes forms no Enum value on the way. Reading the argument through a pointer
    // cast to int would avoid that load too, but it would break the aliasing rules, which memcpy
    // does not.
    memcpy(&code, value, sizeof code);
    // Both ends are inclusive, so the first and the last enumerator pass. The test sees only the
    // range, not the gaps in it: for KAVRO_ApiError, 2 passes although no enumerator has that
    // value, and the caller's switch has to catch it.
    if (code < first || code > last) {
        // *known keeps what the caller put there, so a caller must not use it after false.
        return false;
    }
    *known = static_cast<Enum>(code);
    // The cast above is defined even for a value in a gap: whatever lies between two enumerators
    // is within the range of the enumeration. True therefore means "may be loaded as the enum",
    // not "has a text".
    return true;
}

// Answers both for a value outside the range and for one in a gap, in the text function and in the
// name function alike. A script that reads names must expect this sentence, with its spaces, in
// place of an identifier.
constexpr char kNotAnError[] = "Not a KAVRO_Error code";
constexpr char kNotAnApiError[] = "Not a KAVRO_ApiError code";

// The # operator takes its argument as written, without expanding it. Used directly on
// KAVRO_VERSION_MAJOR it would give that name as text rather than the number.
#define KAVRO_TEXT_OF(x) #x
// This extra level makes the preprocessor expand the argument before KAVRO_TEXT_OF turns it into a
// string. With a major version defined as 4, KAVRO_TEXT(KAVRO_VERSION_MAJOR) becomes
// KAVRO_TEXT_OF(4) and then "4".
#define KAVRO_TEXT(x) KAVRO_TEXT_OF(x)
// Adjacent string literals are joined at compile time, so versions 4, 5 and 6 would give "4.5.6".
// The three macros must expand to bare numbers: parentheses around one would show up in the text.
constexpr char kVersion[] =
    KAVRO_TEXT(KAVRO_VERSION_MAJOR) "." KAVRO_TEXT(KAVRO_VERSION_MINOR) "." KAVRO_TEXT(KAVRO_VERSION_PATCH);
#undef KAVRO_TEXT
#undef KAVRO_TEXT_OF

}  // namespace

// Checks the range first, then picks the text in the switch. Every path returns a constant string
// with static storage, so the result is never null, stays valid while the library is loaded and
// must not be freed. No client and no shared state is involved, so no lock is needed.
const char* KAVRO_ErrorString(KAVRO_Error err) {
    // Success is only a starting value; the switch is reached only after Known has replaced it.
    KAVRO_Error code = KAVRO_Error_Success;
    // The bounds must be the least and the greatest enumerator. The build check on the switch does
    // not cover them: a code added above KAVRO_Error_OutboxWrite, even with its own case below,
    // would still be answered with kNotAnError until the upper bound here and in KAVRO_ErrorName
    // is moved.
    if (!Known(&err, KAVRO_Error_Unknown, KAVRO_Error_OutboxWrite, &code)) {
        return kNotAnError;
    }
    // Switches over the checked copy, not over err, which may not be loaded as the enum before the
    // check. Each case returns, so none falls through into the next.
    switch (code) {
        case KAVRO_Error_Unknown:
            return "Unknown error: a result of the MQTT library or the agent without a code of its own";
        case KAVRO_Error_Success: return "Success";
        case KAVRO_Error_WrongApiVersion: return "Wrong API version";
        case KAVRO_Error_WrongConfigName: return "The configuration file name is empty";
        case KAVRO_Error_ConfigReadFailed: return "The configuration file cannot be opened";
        case KAVRO_Error_WrongConfigParams:
            return "The configuration lacks a required key or holds a value out of range";
        case KAVRO_Error_NoMemory: return "Out of memory";
        case KAVRO_Error_InvalidArguments:
            return "Invalid arguments: a required argument is null or out of range, or the client id is not known yet";
        case KAVRO_Error_NoResource: return "A system resource (mutex or condition variable) cannot be created";
        case KAVRO_Error_ConnectionFailed: return "The connection failed: the broker refused the client's subscription";
        case KAVRO_Error_WrongProtocol: return "The broker refused the MQTT protocol version, or a protocol error";
        case KAVRO_Error_WrongIdentifier: return "The broker refused the client identifier";
        // The two literals join into one string, so the space that ends the first piece is needed
        // to keep the words apart. The same holds for the other texts split over lines.
        case KAVRO_Error_ServerUnavailable:
            return "The server is unavailable: nothing answers at the host and port, the host name does not resolve, "
                   "or the broker refused the connection as unavailable";
        case KAVRO_Error_UnexpectedDisconnect: return "The connection was lost unexpectedly; the library reconnects";
        case KAVRO_Error_NoConnectionToServer: return "No connection to the server: nothing was sent";
        case KAVRO_Error_PayloadSize: return "The message payload is too large for the broker";
        case KAVRO_Error_WrongReply: return "The agent's reply cannot be used (topic, payload or certificate)";
        case KAVRO_Error_Busy:
            return "Busy: the call cannot run now (a connection is running, the call came from a thread of the "
                   "library, or the queue of unconfirmed messages is full)";
        case KAVRO_Error_CreateCertificate:
            return "The client certificate cannot be stored (not written, or it does not match the private key)";
        case KAVRO_Error_CreateProvisionCertificate: return "The key pair or the certificate request cannot be made";
        case KAVRO_Error_CreatePrivateKey: return "The private key file cannot be written";
        case KAVRO_Error_GetClientId: return "The client id cannot be read from the stored certificate";
        case KAVRO_Error_TlsSetFailed:
            return "TLS cannot be set up: the authority certificate, the client certificate or the key cannot be read";
        case KAVRO_Error_ClientProvision: return "The client is not provisioned: its client id is not known yet";
        case KAVRO_Error_ModifySensor: return "The sensor cannot be modified";
        case KAVRO_Error_DeleteSensor: return "The sensor cannot be deleted";
        case KAVRO_Error_DeleteMetrics: return "The metrics cannot be deleted";
        case KAVRO_Error_RemoveCertificates: return "The key and certificate files cannot be removed";
        case KAVRO_Error_TlsConnection: return "The TLS handshake or a certificate check failed";
        case KAVRO_Error_Errno: return "A system call failed (errno)";
        case KAVRO_Error_ComposeJson: return "The JSON body cannot be composed";
        case KAVRO_Error_NoThreadSupport: return "The MQTT library has no thread support";
        case KAVRO_Error_ReadCertificateCN: return "The common name of the received certificate cannot be read";
        case KAVRO_Error_CertificateRequestPath: return "The path of the certificate request cannot be formed";
        case KAVRO_Error_CertifcateFolderPath: return "A path in the certificate folder cannot be formed";
        case KAVRO_Error_AlreadyProvisioned: return "The client is already provisioned";
        case KAVRO_Error_WritingToCertificateFile: return "A certificate or key file cannot be written";
        case KAVRO_Error_WrongCertificateFile: return "A certificate file is missing, unreadable or empty";
        case KAVRO_Error_ThreadCreate: return "A thread cannot be created";
        case KAVRO_Error_NoBackendConnection: return "The agent has no connection to its back end";
        case KAVRO_Error_CertificateRequest: return "The agent refused the certificate request";
        case KAVRO_Error_OutboxWrite:
            return "The outbox cannot be written or opened (disk full, I/O error, read-only or removed folder): "
                   "nothing was stored";
    }
    return kNotAnError;  // a value between two enumerators
}

// Works as KAVRO_ErrorString does, over the agent's codes. The two enumerations are numbered
// separately, so a number from one must not be passed to the function of the other.
const char* KAVRO_ApiErrorString(KAVRO_ApiError err) {
    KAVRO_ApiError code = KAVRO_ApiError_NoError;
    // Known deduces Enum from all four arguments, so a bound taken from the other enumeration by
    // mistake does not compile. The upper bound has to move with the last enumerator, here and in
    // KAVRO_ApiErrorName.
    if (!Known(&err, KAVRO_ApiError_NoError, KAVRO_ApiError_PushValuesFailed, &code)) {
        return kNotAnApiError;
    }
    switch (code) {
        case KAVRO_ApiError_NoError: return "No error";
        case KAVRO_ApiError_UnknownError: return "Unknown error of the agent";
        // The same words as for KAVRO_Error_NoBackendConnection, so the text alone does not tell
        // which enumeration a code came from; the names do.
        case KAVRO_ApiError_NoBackendConnection: return "The agent has no connection to its back end";
        case KAVRO_ApiError_InternalError: return "Internal error of the agent";
        case KAVRO_ApiError_InvalidJson: return "The request body is not valid JSON";
        case KAVRO_ApiError_JsonIsNotAnObject: return "The request body is not a JSON object";
        case KAVRO_ApiError_MissingParameter: return "A required parameter is missing";
        case KAVRO_ApiError_ParameterIsNotAString: return "A parameter is not a string";
        case KAVRO_ApiError_ParameterIsNotANumber: return "A parameter is not a number";
        case KAVRO_ApiError_ParameterIsNotABool: return "A parameter is not a bool";
        case KAVRO_ApiError_ParameterIsNotAnArray: return "A parameter is not an array";
        case KAVRO_ApiError_ParameterIsNotAnInteger: return "A parameter is not an integer";
        case KAVRO_ApiError_UnknownValueUnit: return "Unknown value unit";
        case KAVRO_ApiError_UnknownMetricType: return "Unknown metric value type";
        case KAVRO_ApiError_ValueUnitOrValueTypeHasToBeProvided:
            return "A value unit or a value type has to be provided";
        case KAVRO_ApiError_UnknownSensorId: return "Unknown sensor id";
        case KAVRO_ApiError_UnknownMetricId: return "Unknown metric id";
        case KAVRO_ApiError_NoMetricsUpdated: return "No metrics were updated";
        case KAVRO_ApiError_ForbiddendAccess: return "Forbidden access";
        case KAVRO_ApiError_OutOfRange: return "A value is out of range";
        case KAVRO_ApiError_CertificateFormatError: return "The certificate request has a format error";
        case KAVRO_ApiError_CertificateIsEmptyError: return "The certificate request is empty";
        case KAVRO_ApiError_CertificateWithoutCommonName: return "The certificate request has no common name";
        case KAVRO_ApiError_DeleteMetricsFailed: return "Deleting the metrics failed";
        case KAVRO_ApiError_ChangeMetricsFailed: return "Changing the metrics failed";
        case KAVRO_ApiError_InvalidClientName: return "Invalid client name";
        case KAVRO_ApiError_CreateMetricsFailed: return "Creating the metrics failed";
        case KAVRO_ApiError_PushValuesFailed: return "Pushing the values failed";
    }
    return kNotAnApiError;  // 2, which the agent does not use
}

// The enumerator's own spelling, for log lines and JSON that a script reads.
#define KAVRO_NAME(code) \
    case code: return #code

// Unlike the texts, which can be reworded freely, these strings follow the header: renaming an
// enumerator changes what a script reads.
const char* KAVRO_ErrorName(KAVRO_Error err) {
    KAVRO_Error code = KAVRO_Error_Success;
    if (!Known(&err, KAVRO_Error_Unknown, KAVRO_Error_OutboxWrite, &code)) {
        return kNotAnError;
    }
    // No default here either, so a new enumerator needs a line in this switch as well as in the
    // one for the texts. The order of the lines does not matter, but two enumerators of equal
    // value would be a duplicate case and fail to compile.
    switch (code) {
        // Expands to a case label and a return of the argument's spelling, here
        // "KAVRO_Error_Unknown". The semicolon after the macro ends that return.
        KAVRO_NAME(KAVRO_Error_Unknown);
        KAVRO_NAME(KAVRO_Error_Success);
        KAVRO_NAME(KAVRO_Error_WrongApiVersion);
        KAVRO_NAME(KAVRO_Error_WrongConfigName);
        KAVRO_NAME(KAVRO_Error_ConfigReadFailed);
        KAVRO_NAME(KAVRO_Error_WrongConfigParams);
        KAVRO_NAME(KAVRO_Error_NoMemory);
        KAVRO_NAME(KAVRO_Error_InvalidArguments);
        KAVRO_NAME(KAVRO_Error_NoResource);
        KAVRO_NAME(KAVRO_Error_ConnectionFailed);
        KAVRO_NAME(KAVRO_Error_WrongProtocol);
        KAVRO_NAME(KAVRO_Error_WrongIdentifier);
        KAVRO_NAME(KAVRO_Error_ServerUnavailable);
        KAVRO_NAME(KAVRO_Error_UnexpectedDisconnect);
        KAVRO_NAME(KAVRO_Error_NoConnectionToServer);
        KAVRO_NAME(KAVRO_Error_PayloadSize);
        KAVRO_NAME(KAVRO_Error_WrongReply);
        KAVRO_NAME(KAVRO_Error_Busy);
        KAVRO_NAME(KAVRO_Error_CreateCertificate);
        KAVRO_NAME(KAVRO_Error_CreateProvisionCertificate);
        KAVRO_NAME(KAVRO_Error_CreatePrivateKey);
        KAVRO_NAME(KAVRO_Error_GetClientId);
        KAVRO_NAME(KAVRO_Error_TlsSetFailed);
        KAVRO_NAME(KAVRO_Error_ClientProvision);
        KAVRO_NAME(KAVRO_Error_ModifySensor);
        KAVRO_NAME(KAVRO_Error_DeleteSensor);
        KAVRO_NAME(KAVRO_Error_DeleteMetrics);
        KAVRO_NAME(KAVRO_Error_RemoveCertificates);
        KAVRO_NAME(KAVRO_Error_TlsConnection);
        KAVRO_NAME(KAVRO_Error_Errno);
        KAVRO_NAME(KAVRO_Error_ComposeJson);
        KAVRO_NAME(KAVRO_Error_NoThreadSupport);
        KAVRO_NAME(KAVRO_Error_ReadCertificateCN);
        KAVRO_NAME(KAVRO_Error_CertificateRequestPath);
        KAVRO_NAME(KAVRO_Error_CertifcateFolderPath);
        KAVRO_NAME(KAVRO_Error_AlreadyProvisioned);
        KAVRO_NAME(KAVRO_Error_WritingToCertificateFile);
        KAVRO_NAME(KAVRO_Error_WrongCertificateFile);
        KAVRO_NAME(KAVRO_Error_ThreadCreate);
        KAVRO_NAME(KAVRO_Error_NoBackendConnection);
        KAVRO_NAME(KAVRO_Error_CertificateRequest);
        KAVRO_NAME(KAVRO_Error_OutboxWrite);
    }
    // Reached by a value that passed the range check but matches no enumerator.
    return kNotAnError;
}

// The counterpart of KAVRO_ErrorName for the agent's codes, with the same lifetime of the returned
// string.
const char* KAVRO_ApiErrorName(KAVRO_ApiError err) {
    KAVRO_ApiError code = KAVRO_ApiError_NoError;
    if (!Known(&err, KAVRO_ApiError_NoError, KAVRO_ApiError_PushValuesFailed, &code)) {
        return kNotAnApiError;
    }
    switch (code) {
        KAVRO_NAME(KAVRO_ApiError_NoError);
        KAVRO_NAME(KAVRO_ApiError_UnknownError);
        KAVRO_NAME(KAVRO_ApiError_NoBackendConnection);
        KAVRO_NAME(KAVRO_ApiError_InternalError);
        KAVRO_NAME(KAVRO_ApiError_InvalidJson);
        KAVRO_NAME(KAVRO_ApiError_JsonIsNotAnObject);
        KAVRO_NAME(KAVRO_ApiError_MissingParameter);
        KAVRO_NAME(KAVRO_ApiError_ParameterIsNotAString);
        KAVRO_NAME(KAVRO_ApiError_ParameterIsNotANumber);
        KAVRO_NAME(KAVRO_ApiError_ParameterIsNotABool);
        KAVRO_NAME(KAVRO_ApiError_ParameterIsNotAnArray);
        KAVRO_NAME(KAVRO_ApiError_ParameterIsNotAnInteger);
        KAVRO_NAME(KAVRO_ApiError_UnknownValueUnit);
        KAVRO_NAME(KAVRO_ApiError_UnknownMetricType);
        KAVRO_NAME(KAVRO_ApiError_ValueUnitOrValueTypeHasToBeProvided);
        KAVRO_NAME(KAVRO_ApiError_UnknownSensorId);
        KAVRO_NAME(KAVRO_ApiError_UnknownMetricId);
        KAVRO_NAME(KAVRO_ApiError_NoMetricsUpdated);
        // Gives the enumerator letter for letter, while KAVRO_ApiErrorString says "Forbidden
        // access" for the same code. A comparison with the name has to use the enumerator's
        // spelling.
        KAVRO_NAME(KAVRO_ApiError_ForbiddendAccess);
        KAVRO_NAME(KAVRO_ApiError_OutOfRange);
        KAVRO_NAME(KAVRO_ApiError_CertificateFormatError);
        KAVRO_NAME(KAVRO_ApiError_CertificateIsEmptyError);
        KAVRO_NAME(KAVRO_ApiError_CertificateWithoutCommonName);
        KAVRO_NAME(KAVRO_ApiError_DeleteMetricsFailed);
        KAVRO_NAME(KAVRO_ApiError_ChangeMetricsFailed);
        KAVRO_NAME(KAVRO_ApiError_InvalidClientName);
        KAVRO_NAME(KAVRO_ApiError_CreateMetricsFailed);
        KAVRO_NAME(KAVRO_ApiError_PushValuesFailed);
    }
    // An argument of 2 ends here: it lies within the bounds, so Known accepts it, and no case
    // matches.
    return kNotAnApiError;
}

#undef KAVRO_NAME

// The numbers and the returned text come from the same three macros, so they agree. They are fixed
// when the library is compiled; a program can compare them with the macros of the header it was
// built with to notice a different library at run time.
const char* KAVRO_GetVersion(int* major, int* minor, int* patch) {
    // Each pointer is tested on its own, so a caller may pass null for any part it does not want,
    // or for all three to get just the text.
    if (major != nullptr) {
        *major = KAVRO_VERSION_MAJOR;
    }
    if (minor != nullptr) {
        *minor = KAVRO_VERSION_MINOR;
    }
    if (patch != nullptr) {
        *patch = KAVRO_VERSION_PATCH;
    }
    // Points to the constant array above, not to a fresh copy: the caller must neither change nor
    // free it.
    return kVersion;
}
