// SPDX-License-Identifier: MIT
/* The text functions called as a device program in C calls them: C turns any
 * int into an enumeration type, so values that are no code reach the library
 * exactly as they would from a device program. (In C++ such a value may not
 * even be formed as the enum.) */
#include "kavro_client.h"

const char* ErrorStringFromC(int value);
const char* ApiErrorStringFromC(int value);
const char* ErrorNameFromC(int value);
const char* ApiErrorNameFromC(int value);

const char* ErrorStringFromC(int value) { return KAVRO_ErrorString((KAVRO_Error)value); }

const char* ApiErrorStringFromC(int value) { return KAVRO_ApiErrorString((KAVRO_ApiError)value); }

const char* ErrorNameFromC(int value) { return KAVRO_ErrorName((KAVRO_Error)value); }

const char* ApiErrorNameFromC(int value) { return KAVRO_ApiErrorName((KAVRO_ApiError)value); }
