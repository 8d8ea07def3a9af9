// POSIX implementation of the host name, time, process id and random number
// services.
#include "platform/uKitSystem.h"

#include <sys/random.h>
#include <sys/time.h>
#include <unistd.h>

#include <climits>
#include <random>

namespace kit::platform {

std::string LocalHostName() {
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return std::string();
  return std::string(name);
}

LocalTime ToLocalTime(std::time_t moment) {
  LocalTime local;
  if (::localtime_r(&moment, &local.fields) == nullptr) {
    local.fields = ToUtc(moment);  // no time zone to be had: UTC
    return local;
  }
  local.offsetSeconds = local.fields.tm_gmtoff;
  return local;
}

std::tm ToUtc(std::time_t moment) {
  std::tm fields{};
  ::gmtime_r(&moment, &fields);
  return fields;
}

WallClock Now() {
  timeval now{};
  ::gettimeofday(&now, nullptr);
  return {static_cast<std::int64_t>(now.tv_sec), static_cast<std::int32_t>(now.tv_usec)};
}

std::int64_t ProcessId() {
  return static_cast<std::int64_t>(::getpid());
}

std::uint64_t RandomNumber() {
  std::uint64_t value = 0;
  if (::getrandom(&value, sizeof value, 0) == static_cast<ssize_t>(sizeof value)) return value;
  std::random_device device;  // the kernel's generator by another way
  return (std::uint64_t{device()} << 32) ^ device();
}

}  // namespace kit::platform
