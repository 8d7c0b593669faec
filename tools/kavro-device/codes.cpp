// SPDX-License-Identifier: MIT
#include "codes.h"

#include <strings.h>

#include <iterator>

namespace kavro_device {
namespace {

// The enumerators' names, for output that a script reads ("errorName");
// the texts come from the library.
struct CodeName {
    int code;
    const char* name;
};

const CodeName kErrors[] = {
    {KAVRO_Error_Unknown, "Unknown"},
    {KAVRO_Error_Success, "Success"},
    {KAVRO_Error_WrongApiVersion, "WrongApiVersion"},
    {KAVRO_Error_WrongConfigName, "WrongConfigName"},
    {KAVRO_Error_ConfigReadFailed, "ConfigReadFailed"},
    {KAVRO_Error_WrongConfigParams, "WrongConfigParams"},
    {KAVRO_Error_NoMemory, "NoMemory"},
    {KAVRO_Error_InvalidArguments, "InvalidArguments"},
    {KAVRO_Error_NoResource, "NoResource"},
    {KAVRO_Error_ConnectionFailed, "ConnectionFailed"},
    {KAVRO_Error_WrongProtocol, "WrongProtocol"},
    {KAVRO_Error_WrongIdentifier, "WrongIdentifier"},
    {KAVRO_Error_ServerUnavailable, "ServerUnavailable"},
    {KAVRO_Error_UnexpectedDisconnect, "UnexpectedDisconnect"},
    {KAVRO_Error_NoConnectionToServer, "NoConnectionToServer"},
    {KAVRO_Error_PayloadSize, "PayloadSize"},
    {KAVRO_Error_WrongReply, "WrongReply"},
    {KAVRO_Error_Busy, "Busy"},
    {KAVRO_Error_CreateCertificate, "CreateCertificate"},
    {KAVRO_Error_CreateProvisionCertificate, "CreateProvisionCertificate"},
    {KAVRO_Error_CreatePrivateKey, "CreatePrivateKey"},
    {KAVRO_Error_GetClientId, "GetClientId"},
    {KAVRO_Error_TlsSetFailed, "TlsSetFailed"},
    {KAVRO_Error_ClientProvision, "ClientProvision"},
    {KAVRO_Error_ModifySensor, "ModifySensor"},
    {KAVRO_Error_DeleteSensor, "DeleteSensor"},
    {KAVRO_Error_DeleteMetrics, "DeleteMetrics"},
    {KAVRO_Error_RemoveCertificates, "RemoveCertificates"},
    {KAVRO_Error_TlsConnection, "TlsConnection"},
    {KAVRO_Error_Errno, "Errno"},
    {KAVRO_Error_ComposeJson, "ComposeJson"},
    {KAVRO_Error_NoThreadSupport, "NoThreadSupport"},
    {KAVRO_Error_ReadCertificateCN, "ReadCertificateCN"},
    {KAVRO_Error_CertificateRequestPath, "CertificateRequestPath"},
    {KAVRO_Error_CertifcateFolderPath, "CertifcateFolderPath"},
    {KAVRO_Error_AlreadyProvisioned, "AlreadyProvisioned"},
    {KAVRO_Error_WritingToCertificateFile, "WritingToCertificateFile"},
    {KAVRO_Error_WrongCertificateFile, "WrongCertificateFile"},
    {KAVRO_Error_ThreadCreate, "ThreadCreate"},
    {KAVRO_Error_NoBackendConnection, "NoBackendConnection"},
    {KAVRO_Error_CertificateRequest, "CertificateRequest"},
};

const CodeName kApiErrors[] = {
    {KAVRO_ApiError_NoError, "NoError"},
    {KAVRO_ApiError_UnknownError, "UnknownError"},
    {KAVRO_ApiError_NoBackendConnection, "NoBackendConnection"},
    {KAVRO_ApiError_InternalError, "InternalError"},
    {KAVRO_ApiError_InvalidJson, "InvalidJson"},
    {KAVRO_ApiError_JsonIsNotAnObject, "JsonIsNotAnObject"},
    {KAVRO_ApiError_MissingParameter, "MissingParameter"},
    {KAVRO_ApiError_ParameterIsNotAString, "ParameterIsNotAString"},
    {KAVRO_ApiError_ParameterIsNotANumber, "ParameterIsNotANumber"},
    {KAVRO_ApiError_ParameterIsNotABool, "ParameterIsNotABool"},
    {KAVRO_ApiError_ParameterIsNotAnArray, "ParameterIsNotAnArray"},
    {KAVRO_ApiError_ParameterIsNotAnInteger, "ParameterIsNotAnInteger"},
    {KAVRO_ApiError_UnknownValueUnit, "UnknownValueUnit"},
    {KAVRO_ApiError_UnknownMetricType, "UnknownMetricType"},
    {KAVRO_ApiError_ValueUnitOrValueTypeHasToBeProvided, "ValueUnitOrValueTypeHasToBeProvided"},
    {KAVRO_ApiError_UnknownSensorId, "UnknownSensorId"},
    {KAVRO_ApiError_UnknownMetricId, "UnknownMetricId"},
    {KAVRO_ApiError_NoMetricsUpdated, "NoMetricsUpdated"},
    {KAVRO_ApiError_ForbiddendAccess, "ForbiddendAccess"},
    {KAVRO_ApiError_OutOfRange, "OutOfRange"},
    {KAVRO_ApiError_CertificateFormatError, "CertificateFormatError"},
    {KAVRO_ApiError_CertificateIsEmptyError, "CertificateIsEmptyError"},
    {KAVRO_ApiError_CertificateWithoutCommonName, "CertificateWithoutCommonName"},
    {KAVRO_ApiError_DeleteMetricsFailed, "DeleteMetricsFailed"},
    {KAVRO_ApiError_ChangeMetricsFailed, "ChangeMetricsFailed"},
    {KAVRO_ApiError_InvalidClientName, "InvalidClientName"},
    {KAVRO_ApiError_CreateMetricsFailed, "CreateMetricsFailed"},
    {KAVRO_ApiError_PushValuesFailed, "PushValuesFailed"},
};

template <size_t N>
std::string Name(const CodeName (&table)[N], int code) {
    for (const CodeName& row : table) {
        if (row.code == code) {
            return row.name;
        }
    }
    return "Error" + std::to_string(code);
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
std::string ErrorText(KAVRO_Error err) { return KAVRO_ErrorString(err); }
std::string ApiErrorName(KAVRO_ApiError err) { return Name(kApiErrors, err); }
std::string ApiErrorText(KAVRO_ApiError err) { return KAVRO_ApiErrorString(err); }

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
