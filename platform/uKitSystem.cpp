// POSIX implementation of the host name, time, process id and random number
// services.
#include "platform/uKitSystem.h"

#include <sys/random.h>
#include <sys/time.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <random>

namespace kit::platform {

PreciseTime PreciseNow() {
  timeval now{};
  ::gettimeofday(&now, nullptr);
  return {now.tv_sec, static_cast<long>(now.tv_usec)};
}

long ProcessId() {
  return static_cast<long>(::getpid());
}

std::string EnvironmentValue(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

void SetEnvironmentValue(const char* name, const std::string& value) {
  ::setenv(name, value.c_str(), 1);
}

std::string LocalHostName() {
  char name[HOST_NAME_MAX + 1] = {};
  // The buffer is zeroed and one byte is held back from gethostname, so the name stays terminated
  // even when it is cut short.
  if (::gethostname(name, sizeof name - 1) != 0) return std::string();
  return std::string(name);
}

LocalTime ToLocalTime(std::time_t moment) {
  LocalTime local;
  if (::localtime_r(&moment, &local.fields) == nullptr) {
    // offsetSeconds then stays 0, which matches these UTC fields.
    local.fields = ToUtc(moment);  // no time zone to be had: UTC
    return local;
  }
  // tm_gmtoff counts seconds east of UTC; for example, 3600 for a zone one hour ahead.
  local.offsetSeconds = local.fields.tm_gmtoff;
  return local;
}

std::tm ToUtc(std::time_t moment) {
  std::tm fields{};
  ::gmtime_r(&moment, &fields);
  return fields;
}

std::uint64_t RandomNumber() {
  std::uint64_t value = 0;
  // getrandom may fail or return fewer bytes than asked; only a full 8-byte read is used.
  if (::getrandom(&value, sizeof value, 0) == static_cast<ssize_t>(sizeof value)) return value;
  std::random_device device;  // the kernel's generator by another way
  // Two draws fill the result: the first is shifted into the upper 32 bits and the second is XORed
  // into the lower bits.
  return (std::uint64_t{device()} << 32) ^ device();
}

}  // namespace kit::platform
