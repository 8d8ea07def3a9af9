// Platform layer: settings of the process itself.
#pragma once

namespace kit::platform {

// Keeps the process's memory to itself while it holds a password or token:
// no core dump is written when it crashes (the core size limit is 0, and the
// process is not dumpable, which also stops a crash handler that takes dumps
// through a pipe), and other processes of the same user cannot read its
// memory. Failures are ignored: they leave the process as it was.
void KeepMemoryPrivate();

}  // namespace kit::platform
