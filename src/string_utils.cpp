/*
 * Copies bounded strings with strndup, passing null through.
 */
#include "string_utils.h"

#include <string.h>

char* StrnDup(const char* s, size_t n) {
    // strndup would read through a null s.
    if (s == nullptr) {
        return nullptr;
    }
    return strndup(s, n);
}
