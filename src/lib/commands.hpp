#pragma once
// The command bodies behind the command table (dispatch.cpp). Each one decodes its named
// arguments in table order from call.arguments, runs its operation and answers with the
// JSON text of its result or the operation's error text, unchanged.

#include <string>
#include <string_view>

#include "lib/arguments.hpp"
#include "lib/dispatch.hpp"

namespace lib {

struct Call {
    const Arguments& arguments;
    const CommandContext& context;
};

// Answer forms.
inline const std::string NULL_ANSWER = "null";
std::string json_text(std::string_view text);

// Windows.
CommandAnswer open_settings(const Call& call);

}  // namespace lib
