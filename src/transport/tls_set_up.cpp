// SPDX-License-Identifier: MIT
// Lock: the set-up's mutex, around connect calls until the set-up is made.
#include "transport/tls_set_up.h"

#include <new>

namespace kavro {

FirstTlsSetUp& TheTlsSetUp() {
    // Never destroyed (a loop thread that outlives main() may still
    // connect), and made without an allocation that could fail.
    alignas(FirstTlsSetUp) static unsigned char storage[sizeof(FirstTlsSetUp)];
    static FirstTlsSetUp* setUp = new (storage) FirstTlsSetUp;
    return *setUp;
}

}  // namespace kavro
