// Bounded string copy.
#ifndef KAVRO_STRING_UTILS_H
#define KAVRO_STRING_UTILS_H

#include <stddef.h>

#include "export.h"

#ifdef __cplusplus
extern "C" {
#endif

// A new heap copy of at most n bytes of s, NUL-terminated; null when out of memory.
KAVRO_EXPORT char* StrnDup(const char* s, size_t n);

#ifdef __cplusplus
}
#endif

#endif
