// SPDX-License-Identifier: MIT
#include "core/callback_scope.h"

namespace kavro {

namespace {

// The innermost scope of the calling thread; each links to the one around it.
thread_local CallbackScope* innermost = nullptr;

}  // namespace

CallbackScope::CallbackScope(KAVRO_Client* client, Kind kind) : client_(client), kind_(kind), outer_(innermost) {
    innermost = this;
}

CallbackScope::~CallbackScope() { innermost = outer_; }

bool CallbackScope::Active() { return innermost != nullptr; }

bool CallbackScope::Inside(KAVRO_Client* client, Kind kind) {
    for (const CallbackScope* scope = innermost; scope != nullptr; scope = scope->outer_) {
        if (scope->client_ == client && scope->kind_ == kind) {
            return true;
        }
    }
    return false;
}

}  // namespace kavro
