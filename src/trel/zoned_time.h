// A wall-clock time together with its offset from UTC, and its text forms.
#pragma once

#include <chrono>
#include <string>

namespace trel {

struct ZonedTime {
  std::chrono::sys_time<std::chrono::nanoseconds> utc;
  // Offset of the local wall clock from UTC at that moment (east positive).
  std::chrono::seconds offset{0};

  // Now, on the local wall clock.
  static ZonedTime now();
  // A moment on the local wall clock, with the offset in force then.
  static ZonedTime local(std::chrono::sys_time<std::chrono::nanoseconds> utc);

  // RFC 3339 with up to nine fraction digits, trailing zeros dropped:
  // 2024-01-05T09:08:07.0069-03:30, 2024-01-05T12:38:07Z.
  std::string rfc3339() const;
  // The compact form of a log record: 20240105_090807.006-0330. The
  // milliseconds are cut, not rounded, and the seconds of the offset dropped.
  std::string stamp() const;
};

}  // namespace trel
