// SPDX-License-Identifier: MIT
#include "core/string_utils.h"

#include <stdio.h>
#include <string.h>

// Wraps the C library's allocating text functions so that failure comes back as null.
char* StrnDup(const char* s, size_t n) {
    if (s == nullptr) {
        return nullptr;
    }
    return strndup(s, n);
}

namespace kavro {

UniqueText FormatList(const char* format, va_list args) {
    char* text = nullptr;
    // On failure the content of text is undefined, so it must not reach an owner that would free
    // it.
    if (vasprintf(&text, format, args) < 0) {
        return UniqueText();
    }
    return UniqueText(text);
}

UniqueText Format(const char* format, ...) {
    va_list args;
    va_start(args, format);
    UniqueText text = FormatList(format, args);
    va_end(args);
    return text;
}

}  // namespace kavro

// Exported beside the interface, and still under 1.0.0's version (core/export.h).
KAVRO_INTERNAL_VERSIONS(StrnDup);
