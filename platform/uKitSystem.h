// Platform layer: what the programs ask of the system besides files and
// sockets: the local host's name, the local time with its offset, the wall
// clock, the process id and random numbers.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

namespace kit::platform {

// The local host's name as the system knows it (gethostname); empty when it
// cannot be had.
std::string LocalHostName();

// A moment in local time, and how far local time is ahead of UTC.
struct LocalTime {
  std::tm fields{};
  long offsetSeconds = 0;  // east of UTC positive
};
LocalTime ToLocalTime(std::time_t moment);
// A moment in UTC.
std::tm ToUtc(std::time_t moment);

// The time now, to the microsecond.
struct PreciseTime {
  std::time_t seconds = 0;
  long microseconds = 0;
};
PreciseTime PreciseNow();

// This process's id.
long ProcessId();

// The value of the environment variable name; empty when it is not set.
std::string EnvironmentValue(const char* name);
// Sets the environment variable name for this process and what it starts.
void SetEnvironmentValue(const char* name, const std::string& value);

// 64 random bits from the system's generator.
std::uint64_t RandomNumber();

}  // namespace kit::platform
