// SPDX-License-Identifier: MIT
#include "transport/mqtt_results.h"

#include <mosquitto.h>
#include <stdint.h>

namespace kavro {

namespace {

// Turns the numbers that libmosquitto and the broker give into the library's codes, with one
// function per step because the same number can need a different code at each. The functions keep
// no state, and a number without a mapping gives KAVRO_Error_Unknown.
constexpr int kMosquittoResultCount = 10;
// The index is the MOSQ_ERR value itself, so the rows must stay in numeric order: result 9 reads
// the last row.
const int32_t mosquittoResultToError[kMosquittoResultCount] = {
    KAVRO_Error_Success,               // MOSQ_ERR_SUCCESS
    KAVRO_Error_NoMemory,              // MOSQ_ERR_NOMEM
    KAVRO_Error_WrongProtocol,         // MOSQ_ERR_PROTOCOL
    KAVRO_Error_InvalidArguments,      // MOSQ_ERR_INVAL
    KAVRO_Error_NoConnectionToServer,  // MOSQ_ERR_NO_CONN
    KAVRO_Error_Unknown,               // MOSQ_ERR_CONN_REFUSED
    KAVRO_Error_Unknown,               // MOSQ_ERR_NOT_FOUND
    KAVRO_Error_Unknown,               // MOSQ_ERR_CONN_LOST
    KAVRO_Error_Unknown,               // MOSQ_ERR_TLS
    KAVRO_Error_PayloadSize,           // MOSQ_ERR_PAYLOAD_SIZE
};

}  // namespace

KAVRO_Error ConnectResultToError(int result) {
    switch (result) {
        case MOSQ_ERR_SUCCESS: return KAVRO_Error_Success;
        case MOSQ_ERR_INVAL: return KAVRO_Error_InvalidArguments;
        case MOSQ_ERR_TLS: return KAVRO_Error_TlsConnection;
        case MOSQ_ERR_ERRNO: return KAVRO_Error_Errno;
        default: return KAVRO_Error_Unknown;
    }
}

KAVRO_Error LoopStartResultToError(int result) {
    switch (result) {
        case MOSQ_ERR_SUCCESS: return KAVRO_Error_Success;
        case MOSQ_ERR_INVAL: return KAVRO_Error_InvalidArguments;
        case MOSQ_ERR_NOT_SUPPORTED: return KAVRO_Error_NoThreadSupport;
        default: return KAVRO_Error_Unknown;
    }
}

KAVRO_Error RefusalToError(int result) {
    if (result >= 1 && result <= 3) {
        // The codes are consecutive on both sides, so a refusal of 2 becomes 10.
        return static_cast<KAVRO_Error>(result + 8);
    }
    return KAVRO_Error_Unknown;
}

// Meant for failed calls only: success has no case here and would give KAVRO_Error_Unknown.
KAVRO_Error SubscribeResultToError(int result) {
    switch (result) {
        case MOSQ_ERR_NOMEM: return KAVRO_Error_NoMemory;
        case MOSQ_ERR_INVAL: return KAVRO_Error_InvalidArguments;
        case MOSQ_ERR_NO_CONN: return KAVRO_Error_NoConnectionToServer;
        default: return KAVRO_Error_Unknown;
    }
}

KAVRO_Error MosquittoResultToError(int result) {
    // Negative results exist too, such as MOSQ_ERR_CONN_PENDING (-1), and would read before the
    // table; 10 would read past its end.
    if (result < 0 || result >= kMosquittoResultCount) {
        return KAVRO_Error_Unknown;
    }
    return static_cast<KAVRO_Error>(mosquittoResultToError[result]);
}

}  // namespace kavro
