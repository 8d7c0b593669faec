// SPDX-License-Identifier: MIT
// Text helpers: the bounded copy and printf-style formatting into a new text.
#ifndef KAVRO_STRING_UTILS_H
#define KAVRO_STRING_UTILS_H

#include <stdarg.h>
#include <stddef.h>

#include "core/export.h"

#ifdef __cplusplus
extern "C" {
#endif

// A new heap copy of at most n bytes of s, NUL-terminated; null when out of memory.
KAVRO_EXPORT char* StrnDup(const char* s, size_t n);

#ifdef __cplusplus
}

#include "core/owners.h"

namespace kavro {

// printf-style formatting into a new malloc'ed text; null when out of memory.
UniqueText Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
UniqueText FormatList(const char* format, va_list args) __attribute__((format(printf, 1, 0)));

}  // namespace kavro
#endif

#endif
