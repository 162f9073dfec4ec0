#include "trel/zoned_time.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

extern char** environ;

namespace trel {

namespace {

using namespace std::chrono;

constexpr std::string_view kZoneDir = "/usr/share/zoneinfo";
// What the C library reads when TZ is unset; in its stead, TZ names it too.
constexpr std::string_view kLocalTime = "/etc/localtime";

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// A number of at most `digits` digits, at most `max`.
bool number(std::string_view& s, int digits, int max) {
  int value = 0, count = 0;
  while (count < digits && !s.empty() && isDigit(s.front())) {
    value = value * 10 + (s.front() - '0');
    s.remove_prefix(1);
    ++count;
  }
  return count > 0 && value <= max;
}

bool take(std::string_view& s, char c) {
  if (s.empty() || s.front() != c) return false;
  s.remove_prefix(1);
  return true;
}

// "EST", or "<+0330>": three or more letters, or in angle brackets three or
// more letters, digits and signs.
bool zoneAbbreviation(std::string_view& s) {
  std::size_t n = 0;
  if (take(s, '<')) {
    while (n < s.size() && (isAlpha(s[n]) || isDigit(s[n]) || s[n] == '+' || s[n] == '-')) ++n;
    if (n < 3 || n >= s.size() || s[n] != '>') return false;
    s.remove_prefix(n + 1);
    return true;
  }
  while (n < s.size() && isAlpha(s[n])) ++n;
  s.remove_prefix(n);
  return n >= 3;
}

// [+-]hh[:mm[:ss]], the hours at most `maxHours`.
bool clockTime(std::string_view& s, int hourDigits, int maxHours) {
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) s.remove_prefix(1);
  if (!number(s, hourDigits, maxHours)) return false;
  for (int part = 0; part < 2 && take(s, ':'); ++part) {
    if (!number(s, 2, 59)) return false;
  }
  return true;
}

// Jn, n or Mm.w.d, then an optional /time.
bool changeRule(std::string_view& s) {
  if (take(s, 'J')) {
    if (!number(s, 3, 365)) return false;
  } else if (take(s, 'M')) {
    if (!number(s, 2, 12) || !take(s, '.') || !number(s, 1, 5) || !take(s, '.') || !number(s, 1, 6)) return false;
  } else if (!number(s, 3, 365)) {
    return false;
  }
  return !take(s, '/') || clockTime(s, 3, 167);
}

// std offset [dst [offset] [,start[/time],end[/time]]], as POSIX has it with
// the C library's extensions (quoted names, hours up to 167 in the rules).
bool isPosixRule(std::string_view s) {
  if (!zoneAbbreviation(s) || !clockTime(s, 2, 24)) return false;
  if (s.empty()) return true;
  if (!zoneAbbreviation(s)) return false;
  if (!s.empty() && s.front() != ',' && !clockTime(s, 2, 24)) return false;
  if (s.empty()) return true;
  return take(s, ',') && changeRule(s) && take(s, ',') && changeRule(s) && s.empty();
}

bool hasDotDot(std::string_view path) {
  while (!path.empty()) {
    const std::size_t slash = path.find('/');
    if (path.substr(0, slash) == "..") return true;
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return false;
}

std::string resolved(const std::string& path) {
  char buffer[PATH_MAX];
  return ::realpath(path.c_str(), buffer) != nullptr ? std::string(buffer) : std::string();
}

// The real path of `name` (absolute, or below the zone directory) when the C
// library may read it: inside the zone directory once every link is
// followed, a regular file of root's that nobody else may write. The C
// library reads whatever file it is given and trusts what it reads (a
// crafted file can make it abort), and it would wait for ever on a FIFO:
// only the system's own zone files are good enough.
std::string trustedZoneFile(std::string_view name) {
  if (name.empty() || hasDotDot(name)) return {};
  const std::string path = name.front() == '/' ? std::string(name) : std::string(kZoneDir) + "/" + std::string(name);
  const std::string zoneDir = resolved(std::string(kZoneDir));
  const std::string file = resolved(path);
  if (zoneDir.empty() || !file.starts_with(zoneDir + "/")) return {};
  struct stat st;
  if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  // Opened without waiting, in case it was swapped for a FIFO meanwhile.
  const int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return {};
  const bool trusted = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == 0 && (st.st_mode & 022) == 0;
  ::close(fd);
  return trusted ? file : std::string();
}

// Hands the C library's tzset the trusted form of TZ, and no TZDIR (which
// would move every zone name, and every rule's file lookup, elsewhere). The
// C library reads them once: localtime_r looks at TZ again only when no
// zone is set up yet, and tzset has set one up. The entries themselves are
// put back at once, so the environment stays exactly the caller's for any
// program the tool runs.
void settleTimeZone() {
  static bool settled = false;
  if (settled) return;
  settled = true;
  static std::string tz;
  tz = "TZ=" + trustedTz(::getenv("TZ"));
  static char noZoneDir[] = "TZDIR=";
  std::vector<std::pair<char**, char*>> saved;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text = *entry;
    if (text.starts_with("TZ=") || text.starts_with("TZDIR=")) {
      saved.emplace_back(entry, *entry);
      *entry = text.starts_with("TZ=") ? tz.data() : noZoneDir;
    }
  }
  ::tzset();
  for (const auto& [entry, text] : saved) *entry = text;
}

// The fields of the local wall clock.
struct Civil {
  year_month_day date;
  hh_mm_ss<nanoseconds> time;
};

Civil civil(const ZonedTime& t) {
  const sys_time<nanoseconds> wall = t.utc + t.offset;
  const sys_days day = floor<days>(wall);
  return {year_month_day(day), hh_mm_ss<nanoseconds>(wall - day)};
}

struct OffsetParts {
  char sign;
  long hours;
  long minutes;
};

OffsetParts offsetParts(seconds offset) {
  const long total = offset.count();
  const long magnitude = std::labs(total);
  return {total < 0 ? '-' : '+', magnitude / 3600, magnitude / 60 % 60};
}

}  // namespace

ZonedTime ZonedTime::now() { return local(time_point_cast<nanoseconds>(system_clock::now())); }

std::string trustedTz(const char* tz) {
  if (tz == nullptr) return std::string(kLocalTime);
  const std::string_view value = tz;
  std::string file;
  if (value.starts_with(':')) {
    file = trustedZoneFile(value.substr(1));
  } else if (value.starts_with('/')) {
    file = trustedZoneFile(value);
  } else {
    // The C library takes a rule for a zone name first: a file of that name
    // in the zone directory wins.
    struct stat st;
    const std::string asName = std::string(kZoneDir) + "/" + std::string(value);
    if (!value.empty() && !hasDotDot(value) && ::lstat(asName.c_str(), &st) != 0 && isPosixRule(value)) {
      return std::string(value);
    }
    file = trustedZoneFile(value);
  }
  return file.empty() ? std::string(kLocalTime) : file;
}

ZonedTime ZonedTime::local(sys_time<nanoseconds> utc) {
  settleTimeZone();
  const time_t whole = static_cast<time_t>(floor<seconds>(utc).time_since_epoch().count());
  struct tm fields {};
  long offset = 0;
  if (localtime_r(&whole, &fields) != nullptr) offset = fields.tm_gmtoff;
  return {utc, seconds(offset)};
}

std::string ZonedTime::rfc3339() const {
  const Civil c = civil(*this);
  std::string text = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(c.date.year()),
                                 static_cast<unsigned>(c.date.month()), static_cast<unsigned>(c.date.day()),
                                 c.time.hours().count(), c.time.minutes().count(), c.time.seconds().count());
  if (const auto fraction = c.time.subseconds().count(); fraction != 0) {
    std::string digits = fmt::format("{:09}", fraction);
    digits.erase(digits.find_last_not_of('0') + 1);
    text += '.';
    text += digits;
  }
  if (offset.count() == 0) return text + "Z";
  const OffsetParts o = offsetParts(offset);
  return text + fmt::format("{}{:02}:{:02}", o.sign, o.hours, o.minutes);
}

std::string ZonedTime::stamp() const {
  const Civil c = civil(*this);
  std::string text =
      fmt::format("{:04}{:02}{:02}_{:02}{:02}{:02}.{:03}", static_cast<int>(c.date.year()),
                  static_cast<unsigned>(c.date.month()), static_cast<unsigned>(c.date.day()), c.time.hours().count(),
                  c.time.minutes().count(), c.time.seconds().count(), c.time.subseconds().count() / 1'000'000);
  if (offset.count() == 0) return text + "Z";
  const OffsetParts o = offsetParts(offset);
  return text + fmt::format("{}{:02}{:02}", o.sign, o.hours, o.minutes);
}

}  // namespace trel
