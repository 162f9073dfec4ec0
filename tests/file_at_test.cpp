/*
 * Checks lumeo::openFileAt against a table of things that can stand at a name: files, links, a
 * FIFO, folders, a socket or nothing. Each row plants its object in a freshly made folder, opens
 * the name relative to that folder's descriptor, and compares the error text, the reported kind
 * and whether a descriptor was handed back.
 */
#include "file_at.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

#include "test_files.h"

namespace {

const std::string kDir = LUMEO_UNIT_ROOT "/file-at";

using Kind = lumeo::FileAt::Kind;

// Whatever stands at the name, the open neither follows a link nor waits
// for a FIFO's writer, and says what it found; only a regular file stays
// open.
TEST(OpenFileAt, SaysWhatStandsThereAndOpensOnlyARegularFile) {
  struct Case {
    const char* what;
    std::function<void(const std::string&)> plant;
    int flags;
    Kind kind;
    std::string message;        // the error, if any
    // Last and with a default, so that only a row needing another name has to give one.
    std::string name = "file";  // in the folder
  } cases[] = {
      {"a regular file", [](auto& p) { testfiles::writeFile(p, "text\n"); }, O_RDONLY, Kind::kRegular, ""},
      {"nothing", [](auto&) {}, O_RDONLY, Kind::kMissing, ""},
      {"nothing, created", [](auto&) {}, O_RDWR | O_CREAT, Kind::kRegular, ""},
      {"a link to a regular file",
       [](auto& p) {
         // The target really exists as a regular file, so an open that followed the link would
         // report kRegular and fail the row.
         testfiles::writeFile(p + ".target", "text\n");
         ASSERT_EQ(symlink((p + ".target").c_str(), p.c_str()), 0);
       },
       O_RDONLY, Kind::kNotRegular, ""},
      {"a dangling link, created", [](auto& p) { ASSERT_EQ(symlink("nowhere", p.c_str()), 0); }, O_RDWR | O_CREAT,
       Kind::kNotRegular, ""},
      {"a FIFO without a writer", [](auto& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); }, O_RDONLY, Kind::kNotRegular,
       ""},
      {"a folder", [](auto& p) { ASSERT_EQ(mkdir(p.c_str(), 0700), 0); }, O_RDONLY, Kind::kNotRegular, ""},
      {"a folder, for writing", [](auto& p) { ASSERT_EQ(mkdir(p.c_str(), 0700), 0); }, O_RDWR | O_CREAT,
       Kind::kNotRegular, ""},
      {"a socket",
       [](auto& p) {
         const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
         sockaddr_un address{};
         address.sun_family = AF_UNIX;
         // The zeroed address keeps the final null byte. On Linux sun_path holds 108 bytes, so a
         // path longer than 107 would be cut and the socket would not stand at the tested name.
         std::strncpy(address.sun_path, p.c_str(), sizeof address.sun_path - 1);
         ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
         // The socket's name stays in the folder after its descriptor is closed, so the open still
         // finds it.
         close(fd);
       },
       O_RDONLY, Kind::kNotRegular, ""},
      // Only a name in the folder is missing without an error: a create
      // that cannot reach its folder has failed.
      {"a missing folder on the way, created", [](auto&) {}, O_RDWR | O_CREAT, Kind::kMissing,
       "open <path>: No such file or directory", "gone/file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears what the previous row, or a run that stopped early, left behind; mkdir, mkfifo,
    // symlink and bind all fail on an existing name.
    std::filesystem::remove_all(kDir);
    std::filesystem::create_directories(kDir);
    c.plant(kDir + "/" + c.name);
    // O_PATH is enough for a descriptor that only serves as the starting point of a relative
    // lookup.
    const int folder = open(kDir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folder, 0);
    lumeo::FileAt file;
    const lumeo::Error error = lumeo::openFileAt(folder, c.name, "<path>", c.flags, file, 0600);
    EXPECT_EQ(error.message(), c.message);
    EXPECT_EQ(file.kind, c.kind);
    EXPECT_EQ(static_cast<bool>(file.fd), c.kind == Kind::kRegular);
    if (c.kind == Kind::kRegular) {
      struct stat st {};
      ASSERT_EQ(fstat(file.fd.get(), &st), 0);
      // The stat data handed back must describe the very file that was opened, hence the
      // comparison by inode number.
      EXPECT_EQ(st.st_ino, file.st.st_ino);
      EXPECT_NE(fcntl(file.fd.get(), F_GETFD) & FD_CLOEXEC, 0);
    }
    close(folder);
  }
  std::filesystem::remove_all(kDir);
}

}  // namespace
