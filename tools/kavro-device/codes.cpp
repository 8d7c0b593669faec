#include "codes.h"

#include <strings.h>

#include <iterator>

namespace kavro_device {
namespace {

struct CodeText {
    int code;
    const char* name;
    const char* text;
};

// Until the library gives texts of its own, the tool keeps these; they
// describe what each code means to someone at a shell.
const CodeText kErrors[] = {
    {KAVRO_Error_Unknown, "Unknown", "an unknown error"},
    {KAVRO_Error_Success, "Success", "success"},
    {KAVRO_Error_WrongApiVersion, "WrongApiVersion", "wrong API version"},
    {KAVRO_Error_WrongConfigName, "WrongConfigName", "no configuration file name"},
    {KAVRO_Error_ConfigReadFailed, "ConfigReadFailed", "the configuration file cannot be read"},
    {KAVRO_Error_WrongConfigParams, "WrongConfigParams",
     "the configuration lacks a required key or holds a value out of range"},
    {KAVRO_Error_NoMemory, "NoMemory", "out of memory"},
    {KAVRO_Error_InvalidArguments, "InvalidArguments", "invalid arguments"},
    {KAVRO_Error_NoResource, "NoResource", "a resource is missing"},
    {KAVRO_Error_ConnectionFailed, "ConnectionFailed", "the connection failed"},
    {KAVRO_Error_WrongProtocol, "WrongProtocol", "the broker does not speak this protocol version"},
    {KAVRO_Error_WrongIdentifier, "WrongIdentifier", "the broker refused the client id"},
    {KAVRO_Error_ServerUnavailable, "ServerUnavailable", "the broker is unavailable"},
    {KAVRO_Error_UnexpectedDisconnect, "UnexpectedDisconnect", "the connection was lost"},
    {KAVRO_Error_NoConnectionToServer, "NoConnectionToServer", "no connection to the broker"},
    {KAVRO_Error_PayloadSize, "PayloadSize", "the message is too large"},
    {KAVRO_Error_WrongReply, "WrongReply", "the reply could not be read"},
    {KAVRO_Error_Busy, "Busy", "busy: try again later"},
    {KAVRO_Error_CreateCertificate, "CreateCertificate", "the certificate could not be stored"},
    {KAVRO_Error_CreateProvisionCertificate, "CreateProvisionCertificate", "the certificate request could not be made"},
    {KAVRO_Error_CreatePrivateKey, "CreatePrivateKey", "the private key could not be made"},
    {KAVRO_Error_GetClientId, "GetClientId", "the client id could not be read"},
    {KAVRO_Error_TlsSetFailed, "TlsSetFailed", "TLS could not be set up (check CaFile and the certificate folder)"},
    {KAVRO_Error_ClientProvision, "ClientProvision", "the client is not provisioned"},
    {KAVRO_Error_ModifySensor, "ModifySensor", "the sensor could not be changed"},
    {KAVRO_Error_DeleteSensor, "DeleteSensor", "the sensor could not be deleted"},
    {KAVRO_Error_DeleteMetrics, "DeleteMetrics", "the metrics could not be deleted"},
    {KAVRO_Error_RemoveCertificates, "RemoveCertificates", "the certificates could not be removed"},
    {KAVRO_Error_TlsConnection, "TlsConnection", "the TLS handshake or certificate check failed"},
    {KAVRO_Error_Errno, "Errno", "a system call failed"},
    {KAVRO_Error_ComposeJson, "ComposeJson", "the message could not be composed"},
    {KAVRO_Error_NoThreadSupport, "NoThreadSupport", "no thread support"},
    {KAVRO_Error_ReadCertificateCN, "ReadCertificateCN", "the certificate's common name could not be read"},
    {KAVRO_Error_CertificateRequestPath, "CertificateRequestPath", "bad certificate request path"},
    {KAVRO_Error_CertifcateFolderPath, "CertifcateFolderPath", "the certificate folder cannot be used"},
    {KAVRO_Error_AlreadyProvisioned, "AlreadyProvisioned", "already provisioned"},
    {KAVRO_Error_WritingToCertificateFile, "WritingToCertificateFile", "a certificate file could not be written"},
    {KAVRO_Error_WrongCertificateFile, "WrongCertificateFile", "a certificate file is missing or unreadable"},
    {KAVRO_Error_ThreadCreate, "ThreadCreate", "a thread could not be started"},
    {KAVRO_Error_NoBackendConnection, "NoBackendConnection", "the agent has no connection to its back end"},
    {KAVRO_Error_CertificateRequest, "CertificateRequest", "the agent refused the certificate request"},
};

const CodeText kApiErrors[] = {
    {KAVRO_ApiError_NoError, "NoError", "no error"},
    {KAVRO_ApiError_UnknownError, "UnknownError", "an unknown error"},
    {KAVRO_ApiError_NoBackendConnection, "NoBackendConnection", "the agent has no connection to its back end"},
    {KAVRO_ApiError_InternalError, "InternalError", "an internal error of the agent"},
    {KAVRO_ApiError_InvalidJson, "InvalidJson", "the request is not valid JSON"},
    {KAVRO_ApiError_JsonIsNotAnObject, "JsonIsNotAnObject", "the request is not a JSON object"},
    {KAVRO_ApiError_MissingParameter, "MissingParameter", "a parameter is missing"},
    {KAVRO_ApiError_ParameterIsNotAString, "ParameterIsNotAString", "a parameter is not a string"},
    {KAVRO_ApiError_ParameterIsNotANumber, "ParameterIsNotANumber", "a parameter is not a number"},
    {KAVRO_ApiError_ParameterIsNotABool, "ParameterIsNotABool", "a parameter is not a boolean"},
    {KAVRO_ApiError_ParameterIsNotAnArray, "ParameterIsNotAnArray", "a parameter is not an array"},
    {KAVRO_ApiError_ParameterIsNotAnInteger, "ParameterIsNotAnInteger", "a parameter is not an integer"},
    {KAVRO_ApiError_UnknownValueUnit, "UnknownValueUnit", "unknown value unit"},
    {KAVRO_ApiError_UnknownMetricType, "UnknownMetricType", "unknown metric type"},
    {KAVRO_ApiError_ValueUnitOrValueTypeHasToBeProvided, "ValueUnitOrValueTypeHasToBeProvided",
     "a value unit or a value type has to be given"},
    {KAVRO_ApiError_UnknownSensorId, "UnknownSensorId", "unknown sensor id"},
    {KAVRO_ApiError_UnknownMetricId, "UnknownMetricId", "unknown metric id"},
    {KAVRO_ApiError_NoMetricsUpdated, "NoMetricsUpdated", "no metrics were updated"},
    {KAVRO_ApiError_ForbiddendAccess, "ForbiddendAccess", "access forbidden"},
    {KAVRO_ApiError_OutOfRange, "OutOfRange", "a value is out of range"},
    {KAVRO_ApiError_CertificateFormatError, "CertificateFormatError", "the certificate is malformed"},
    {KAVRO_ApiError_CertificateIsEmptyError, "CertificateIsEmptyError", "the certificate is empty"},
    {KAVRO_ApiError_CertificateWithoutCommonName, "CertificateWithoutCommonName", "the certificate has no common name"},
    {KAVRO_ApiError_DeleteMetricsFailed, "DeleteMetricsFailed", "the metrics could not be deleted"},
    {KAVRO_ApiError_ChangeMetricsFailed, "ChangeMetricsFailed", "the metrics could not be changed"},
    {KAVRO_ApiError_InvalidClientName, "InvalidClientName", "invalid client name"},
    {KAVRO_ApiError_CreateMetricsFailed, "CreateMetricsFailed", "the metrics could not be created"},
    {KAVRO_ApiError_PushValuesFailed, "PushValuesFailed", "the values could not be stored"},
};

template <size_t N>
const CodeText* Find(const CodeText (&table)[N], int code) {
    for (const CodeText& row : table) {
        if (row.code == code) {
            return &row;
        }
    }
    return nullptr;
}

template <size_t N>
std::string Name(const CodeText (&table)[N], int code) {
    const CodeText* row = Find(table, code);
    return row != nullptr ? row->name : "Error" + std::to_string(code);
}

template <size_t N>
std::string Text(const CodeText (&table)[N], int code) {
    const CodeText* row = Find(table, code);
    return row != nullptr ? row->text : "code " + std::to_string(code) + ", which this tool does not know";
}

// The last dot-separated part of a wire name: "CELSIUS" of
// "SI.Temperature.CELSIUS".
std::string ShortName(const char* wireName) {
    std::string name = wireName;
    size_t dot = name.rfind('.');
    return dot == std::string::npos ? name : name.substr(dot + 1);
}

}  // namespace

std::string ErrorName(KAVRO_Error err) { return Name(kErrors, err); }
std::string ErrorText(KAVRO_Error err) { return Text(kErrors, err); }
std::string ApiErrorName(KAVRO_ApiError err) { return Name(kApiErrors, err); }
std::string ApiErrorText(KAVRO_ApiError err) { return Text(kApiErrors, err); }

std::string UnitWireName(KAVRO_ValueUnit unit) {
    if (unit < 0 || static_cast<size_t>(unit) + 1 >= std::size(valueUnits)) {
        return "";
    }
    return valueUnits[unit].strType != nullptr ? valueUnits[unit].strType : "";
}

std::string TypeWireName(KAVRO_ValueType type) {
    if (type < 0 || static_cast<size_t>(type) + 1 >= std::size(valueTypes)) {
        return "";
    }
    return valueTypes[type].strType != nullptr ? valueTypes[type].strType : "";
}

bool ParseUnit(const std::string& text, KAVRO_ValueUnit* unit) {
    // Row 0 ("No_Unit") is no unit a standard metric can have.
    for (size_t i = 1; valueUnits[i].strType != nullptr; ++i) {
        if (text == valueUnits[i].strType || strcasecmp(text.c_str(), ShortName(valueUnits[i].strType).c_str()) == 0) {
            *unit = valueUnits[i].numericUnit;
            return true;
        }
    }
    return false;
}

bool ParseType(const std::string& text, KAVRO_ValueType* type) {
    // Row 0 ("Non") is no type a custom metric can have.
    for (size_t i = 1; valueTypes[i].strType != nullptr; ++i) {
        if (strcasecmp(text.c_str(), valueTypes[i].strType) == 0) {
            *type = valueTypes[i].numericType;
            return true;
        }
    }
    return false;
}

}  // namespace kavro_device
