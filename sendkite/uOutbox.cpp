#include "sendkite/uOutbox.h"

#include "common/uKitConsole.h"

bool ProcessOutbox(const tSendkiteSettings& /*settings*/) {
  WriteLn("No messages to send, terminating.");
  return true;
}
