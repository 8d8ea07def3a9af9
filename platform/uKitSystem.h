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

// The wall clock: seconds since 1970 and the microseconds within the second.
struct WallClock {
  std::int64_t seconds = 0;
  std::int32_t micros = 0;
};
WallClock Now();

// This process's id.
std::int64_t ProcessId();

// 64 random bits from the system's generator.
std::uint64_t RandomNumber();

}  // namespace kit::platform
