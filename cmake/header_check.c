// SPDX-License-Identifier: MIT
/* Compiled with -std=c99 -pedantic by the build: the public header is plain C. */
#include "kavro_client.h"

int main(void) {
    KAVRO_Error err = KAVRO_Error_Success;
    return (int)err + (int)valueUnits[0].numericUnit + (int)valueTypes[0].numericType;
}
