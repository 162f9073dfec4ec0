/*
 * Checks how trel::trustedTz turns a TZ setting into a value for the program to use. A well-formed
 * POSIX rule comes back unchanged, a zone file under /usr/share/zoneinfo comes back as its real
 * path, and the remaining inputs tried here fall back to kLocaltime. Expected paths are resolved
 * on the host through zoneFile, so the tests hold where zone files are links.
 */
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>

#include <string>

#include "trel/zoned_time.h"

namespace {

const std::string kLocaltime = "/etc/localtime";

// The real path of a file of the system's zone directory, or "" when the
// host lacks it.
std::string zoneFile(const std::string& name) {
  // realpath may write up to PATH_MAX bytes, the ending null included, so a smaller buffer could
  // overflow.
  char buffer[PATH_MAX];
  const std::string path = "/usr/share/zoneinfo/" + name;
  return realpath(path.c_str(), buffer) != nullptr ? std::string(buffer) : std::string();
}

TEST(TrustedTz, PosixRulesAreKept) {
  // POSIX offsets count westward: "UTC-3" is three hours ahead of UTC. J60 counts days from 1 and
  // skips February 29, while a bare 300 counts from 0.
  for (const char* rule :
       {"UTC0", "UTC-3", "IST-5:30", "NPT-5:45", "EST5EDT,M3.2.0,M11.1.0", "CET-1CEST,M3.5.0,M10.5.0/3", "<+0330>-3:30",
        "<-03>3<-02>,M3.5.0/-2,M10.5.0/-1", "AAA3BBB,J60/2,300/167:59:59", "EST5EDT4:30:15,M3.2.0/2:00,M11.1.0/2"}) {
    EXPECT_EQ(trel::trustedTz(rule), rule);
  }
}

TEST(TrustedTz, ZoneNamesAndPathsInsideTheZoneDirectoryGiveTheirRealPath) {
  const std::string shanghai = zoneFile("Asia/Shanghai");
  const std::string utc = zoneFile("UTC");
  // An empty path means the host lacks the file, so there is nothing to compare with.
  if (shanghai.empty() || utc.empty()) GTEST_SKIP() << "no Asia/Shanghai or UTC in /usr/share/zoneinfo";
  EXPECT_EQ(trel::trustedTz("Asia/Shanghai"), shanghai);
  EXPECT_EQ(trel::trustedTz(":Asia/Shanghai"), shanghai);
  EXPECT_EQ(trel::trustedTz("/usr/share/zoneinfo/Asia/Shanghai"), shanghai);
  EXPECT_EQ(trel::trustedTz(":/usr/share/zoneinfo/Asia/Shanghai"), shanghai);
  // Doubled slashes and "." are accepted, unlike the ".." forms in the next test.
  EXPECT_EQ(trel::trustedTz("/usr/share/zoneinfo//Asia/./Shanghai"), shanghai);
  // A link inside the directory to a file inside it.
  EXPECT_EQ(trel::trustedTz("UTC"), utc);
}

TEST(TrustedTz, AnythingElseGivesLocaltime) {
  // The ".." entries fall back even though they lead to a real zone. Several rules break one limit
  // each: hour 25, month 13, days J0 and J366, a two-letter name, a missing end date, trailing
  // characters.
  for (const char* tz : {"",
                         ":",
                         "/",
                         "Asia/../Asia/Shanghai",
                         "../zoneinfo/Asia/Shanghai",
                         "/usr/share/zoneinfo/../zoneinfo/Asia/Shanghai",
                         "/usr/share/zoneinfo",
                         "/usr/share/zoneinfo/Asia",
                         "Asia",
                         "/etc/passwd",
                         "/dev/stdin",
                         ":/dev/stdin",
                         "/dev/zero",
                         "/proc/self/fd/0",
                         "No/Such_Zone",
                         "garbage",
                         "XYZ",
                         "5XYZ",
                         "XYZ25",
                         "XYZ5,M13.1.0,M11.1.0",
                         "XYZ5ABC,M3.2.0",
                         "XYZ5ABC,J0,J366",
                         "XYZ5 ",
                         "<AB>5",
                         "XYZ5\n"}) {
    EXPECT_EQ(trel::trustedTz(tz), kLocaltime) << "TZ=" << tz;
  }
  // getenv gives null for an unset variable, so an unset TZ ends like an empty one.
  EXPECT_EQ(trel::trustedTz(nullptr), kLocaltime);
}

}  // namespace
