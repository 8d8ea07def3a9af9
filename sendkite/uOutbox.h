// The outbox run: every message file of the source directory over one connection.
#pragma once

#include "sendkite/uSendkiteOptions.h"

// Runs the outbox; true when every file was sent and moved (or none was waiting).
// A failure of the connection itself leaves as an exception.
bool ProcessOutbox(tSendkiteSettings& settings);

// Whether the source directory holds at least one entry matching "*.MSG".
bool MessagesWaiting(const tSendkiteSettings& settings);

// Opens the connection, submits each "*.MSG" entry of the source directory in
// name order, copies (unless in delete mode) and deletes each sent file, and
// closes the connection. Each file's failure is printed as one line and the
// file stays. True when every file succeeded. The AUTH secret goes to the
// client and is wiped in settings.
bool SendOutbox(tSendkiteSettings& settings);
