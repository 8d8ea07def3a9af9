// The outbox run: every message file of the source directory over one connection.
#pragma once

#include "sendkite/uSendkiteOptions.h"

// Runs the outbox; true when every file was sent and moved (or none was waiting).
// First the outbox must be a directory that can be read, and the destination
// (unless in delete mode) one that can be written: otherwise an Exception
// naming the directory and the reason leaves before any connection is made,
// whether or not messages are waiting. A failure of the connection itself
// leaves as an exception too. While another run holds the outbox's lock, one
// line says so and the run ends (false) without a connection.
bool ProcessOutbox(tSendkiteSettings& settings);

// Whether the source directory holds at least one entry matching "*.MSG".
bool MessagesWaiting(const tSendkiteSettings& settings);

// Opens the connection, submits each "*.MSG" entry of the source directory in
// name order, copies (unless in delete mode) and deletes each sent file, and
// closes the connection. Each file's failure is printed as one line and the
// file stays. The directories that files left and entered are flushed to the
// disk after the last move. True when every file succeeded. The AUTH secret
// goes to the client and is wiped in settings.
bool SendOutbox(tSendkiteSettings& settings);
