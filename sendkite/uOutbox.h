// The outbox run: every message file of the source directory over one connection.
#pragma once

#include "sendkite/uSendkiteOptions.h"

// Runs the outbox; true when every file was sent and moved (or none was waiting).
// A failure of the connection itself leaves as an exception.
bool ProcessOutbox(const tSendkiteSettings& settings);
