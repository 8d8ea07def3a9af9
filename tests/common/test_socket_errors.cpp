// Socket error messages: the text table, the message format and the mapping of
// the system's error numbers onto the table.
#include <gtest/gtest.h>

#include <cerrno>

#include "common/uKitSockDef.h"
#include "platform/uKitNet.h"
#include "support/Raised.h"

namespace {

// A message is the label, a colon and a space, the table text, then the number in parentheses.
// Numbers with no table text (10002, 10070, 10099) leave the text empty, giving two spaces before
// the parenthesis.
TEST(SocketErrors, MessagesCarryLabelTextAndNumber) {
  struct Row {
    const char* label;
    int number;
    const char* message;
  } rows[] = {
      {"SockConnect", 10061, "SockConnect: Connection refused (10061)"},
      {"SockRecv", 10035, "SockRecv: Operation would block (10035)"},
      {"SockClose", 10100, "SockClose: OS/2 Error (10100)"},
      {"SockSend", 10032, "SockSend: Broken pipe (10032)"},
      {"SockRecv", 10002, "SockRecv:  (10002)"},
      {"SockRecv", 10070, "SockRecv:  (10070)"},
      {"SockRecv", 10099, "SockRecv:  (10099)"},
      {"SockSocket", 10059, "SockSocket: Too many references: can't splice (10059)"},
  };
  for (const Row& row : rows) {
    // RaiseSocketError raises an eSocketErr, whose class name Raised puts in front of the message.
    EXPECT_EQ(kittest::Raised([&] { RaiseSocketError(row.label, row.number); }),
              std::string("eSocketErr: ") + row.message);
  }
}

// Each system error number maps onto its 10000-range number. EWOULDBLOCK and EAGAIN both give
// 10035, so the mapping holds even where the two constants are equal.
TEST(SocketErrors, SystemNumbersMapOntoTheClassicTable) {
  struct Row {
    int posix;
    int number;
  } rows[] = {
      {ECONNREFUSED, 10061}, {ETIMEDOUT, 10060},       {ECONNRESET, 10054},  {EPIPE, 10032},
      {EWOULDBLOCK, 10035},  {EAGAIN, 10035},          {EINPROGRESS, 10036}, {EALREADY, 10037},
      {EBADF, 10009},        {ENOTSOCK, 10038},        {EADDRINUSE, 10048},  {EADDRNOTAVAIL, 10049},
      {ENETDOWN, 10050},     {ENETUNREACH, 10051},     {EHOSTDOWN, 10064},   {EHOSTUNREACH, 10065},
      {ECONNABORTED, 10053}, {ENOTCONN, 10057},        {EISCONN, 10056},     {EMFILE, 10024},
      {ENOBUFS, 10055},      {EINTR, 10004},           {EACCES, 10013},      {EINVAL, 10022},
      {EMSGSIZE, 10040},     {EAFNOSUPPORT, 10047},    {ENOTEMPTY, 10066},   {ENAMETOOLONG, 10063},
      {EOPNOTSUPP, 10045},   {EPROTONOSUPPORT, 10043}, {ELOOP, 10062},       {ESHUTDOWN, 10058},
      {ENOMEDIUM, 10100},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(kit::platform::SocketErrorNumber(row.posix), row.number) << "errno " << row.posix;
  }
  // The mapped number for a refused connection has a non-empty text, which ties the mapping to the
  // message table.
  EXPECT_FALSE(SocketErrorText(kit::platform::SocketErrorNumber(ECONNREFUSED)).empty());
}

}  // namespace
