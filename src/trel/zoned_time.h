// A wall-clock time together with its offset from UTC, and its text forms.
#pragma once

#include <chrono>
#include <string>

namespace trel {

// The time zone the clock goes by, as the C library is to be given it: `tz`
// (TZ's value, null when unset) when it can be trusted, else
// "/etc/localtime", which the C library reads as UTC when it is missing.
// Trusted are a POSIX rule ("UTC-3", "EST5EDT,M3.2.0,M11.1.0") that no file
// of the zone directory shadows, and a zone name or absolute path, with or
// without a leading ":", without a ".." component, that resolves to a
// regular file inside /usr/share/zoneinfo owned by root and writable by
// nobody else (given as its real path). Anything else (a FIFO, a device,
// /dev/stdin, a file elsewhere, the empty value) never reaches the C library,
// so the clock cannot hang, abort or read the caller's input.
std::string trustedTz(const char* tz);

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
