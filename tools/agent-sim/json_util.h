// SPDX-License-Identifier: MIT
// The tools' json-c helpers, and the agent's error body.
#ifndef KAVRO_AGENT_SIM_JSON_UTIL_H
#define KAVRO_AGENT_SIM_JSON_UTIL_H

#include <string>

#include "kavro_json.h"

namespace agent_sim {

using kavro_tools::AddBool;
using kavro_tools::AddInt64;
using kavro_tools::AddOwned;
using kavro_tools::AddString;
using kavro_tools::Append;
using kavro_tools::Json;
using kavro_tools::Member;
using kavro_tools::NewArray;
using kavro_tools::NewObject;
using kavro_tools::ParseJson;
using kavro_tools::StringMember;
using kavro_tools::ToText;

// The body of the agent's error reply: {"errorcode": code, "errorMessage": text}.
inline std::string ErrorBody(int code, const std::string& message) {
    Json reply = NewObject();
    if (reply == nullptr || !AddInt64(reply.get(), "errorcode", code) ||
        !AddString(reply.get(), "errorMessage", message)) {
        return "{\"errorcode\":3,\"errorMessage\":\"internal error\"}";
    }
    return ToText(reply.get());
}

}  // namespace agent_sim

#endif
