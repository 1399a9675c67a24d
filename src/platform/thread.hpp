#pragma once
// Starting a thread. The operating system may refuse a new thread at any time (thread or
// memory limits); that refusal is an error text for the caller, never an exception that
// unwinds through the event loop and ends the program.

#include <system_error>
#include <thread>
#include <utility>

#include "model/result.hpp"

namespace platform {

// A joinable thread running `function(arguments...)`, or the reason it could not start.
template <class Function, class... Arguments>
Result<std::thread> start_thread(Function&& function, Arguments&&... arguments) {
    try {
        return std::thread(std::forward<Function>(function), std::forward<Arguments>(arguments)...);
    } catch (const std::system_error& error) {
        return fail(error.what());
    }
}

// The same, detached: the thread owns everything it was given.
template <class Function, class... Arguments>
Status start_detached(Function&& function, Arguments&&... arguments) {
    auto thread = TRY(start_thread(std::forward<Function>(function), std::forward<Arguments>(arguments)...));
    thread.detach();
    return {};
}

}  // namespace platform
