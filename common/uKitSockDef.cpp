/*
 * Turns socket error numbers into exception messages through a linear search of a fixed table, and
 * starts the platform's socket services once. Each raising function builds its text from a label,
 * the table's text and the number.
 */
#include "common/uKitSockDef.h"

#include "common/uKitStrings.h"
#include "platform/uKitNet.h"

namespace {

struct ErrorText {
  std::int32_t number;
  const char* text;
};

constexpr ErrorText kErrorTexts[] = {
    {10001, "Not owner"},
    {10003, "No such process"},
    {10004, "Interrupted system call"},
    {10006, "No such device or address"},
    {10009, "Bad file number"},
    {10013, "Permission denied"},
    {10014, "Bad address"},
    {10022, "Invalid argument"},
    {10024, "Too many open files"},
    {10032, "Broken pipe"},
    {10035, "Operation would block"},
    {10036, "Operation now in progress"},
    {10037, "Operation already in progress"},
    {10038, "Socket operation on non-socket"},
    {10039, "Destination address required"},
    {10040, "Message too long"},
    {10041, "Protocol wrong type for socket"},
    {10042, "Protocol not available"},
    {10043, "Protocol not supported"},
    {10044, "Socket type not supported"},
    {10045, "Operation not supported on socket"},
    {10046, "Protocol family not supported"},
    {10047, "Address family not supported by protocol family"},
    {10048, "Address already in use"},
    {10049, "Can't assign requested address"},
    {10050, "Network is down"},
    {10051, "Network is unreachable"},
    {10052, "Network dropped connection on reset"},
    {10053, "Software caused connection abort"},
    {10054, "Connection reset by peer"},
    {10055, "No buffer space available"},
    {10056, "Socket is already connected"},
    {10057, "Socket is not connected"},
    {10058, "Can't send after socket shutdown"},
    {10059, "Too many references: can't splice"},
    {10060, "Connection timed out"},
    {10061, "Connection refused"},
    {10062, "Too many levels of symbolic links"},
    {10063, "File name too long"},
    {10064, "Host is down"},
    {10065, "No route to host"},
    {10066, "Directory not empty"},
    {10100, "OS/2 Error"},
};

// Starts the socket services once, before any program's main routine.
[[maybe_unused]] const bool kSocketsStarted = [] {
  // Runs while this file's static data is set up, before main starts; its result is not checked.
  kit::platform::SocketStartup();
  return true;
}();

}  // namespace

std::string SocketErrorText(std::int32_t number) {
  for (const ErrorText& entry : kErrorTexts) {
    if (entry.number == number) return entry.text;
  }
  // A number the table does not list gives empty text, so RaiseSocketError writes "label:  (n)"
  // with nothing between the colon and the bracket.
  return {};
}

void RaiseSocketError(std::string_view label, std::int32_t number) {
  // Example: RaiseSocketError("SockSend", 10057) throws "SockSend: Socket is not connected
  // (10057)".
  throw eSocketErr(std::string(label) + ": " + SocketErrorText(number) + " (" + IntToStr(number) +
                   ")");
}

void RaiseLastSocketError(std::string_view label, const kit::platform::CallResult& failed) {
  // Only the error number of the failed call is used; its value plays no part.
  RaiseSocketError(label, failed.error);
}
