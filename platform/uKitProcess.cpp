// POSIX (Linux) implementation of the process settings.
#include "platform/uKitProcess.h"

#include <sys/prctl.h>
#include <sys/resource.h>

namespace kit::platform {

void KeepMemoryPrivate() {
  const rlimit none{0, 0};
  ::setrlimit(RLIMIT_CORE, &none);
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
}

}  // namespace kit::platform
