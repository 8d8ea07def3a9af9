// Socket errors: the exception class of the connection layer, the table of
// error texts, and the one-time start of the socket services.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/uKitExceptions.h"
#include "platform/uKitNet.h"

// Every failed socket call; a host name that is not found.
KIT_DECLARE_EXCEPTION(eSocketErr, Exception);

// The text of a socket error number; empty for a number the table does not list.
std::string SocketErrorText(std::int32_t number);
// Raises eSocketErr with "<label>: <text> (<number>)".
[[noreturn]] void RaiseSocketError(std::string_view label, std::int32_t number);
// Raises eSocketErr for the platform call that just failed, with its error number.
[[noreturn]] void RaiseLastSocketError(std::string_view label,
                                       const kit::platform::CallResult& failed);
