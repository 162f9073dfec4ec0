#include "trel/zoned_time.h"

#include <time.h>

#include <cstdlib>

#include <fmt/format.h>

namespace trel {

namespace {

using namespace std::chrono;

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

ZonedTime ZonedTime::local(sys_time<nanoseconds> utc) {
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
