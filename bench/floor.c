/* The floor for a sandboxed init: only the system calls that replacing five
 * settings files needs (create, write, fsync, close, rename, directory sync),
 * with the same flags and sizes, and nothing else. Usage: floor ROOT */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

static const char *const services[] = {"corda", "velkin", "pelm", "vistal", "stower"};

int main(int argc, char **argv) {
  if (argc != 2) return 2;
  static char text[700];
  memset(text, 'x', sizeof text);
  for (int i = 0; i < 5; ++i) {
    char dir[3000], path[3100], tmp[3200];
    snprintf(dir, sizeof dir, "%s/%s/cfg", argv[1], services[i]);
    snprintf(path, sizeof path, "%s/settings.yaml", dir);
    snprintf(tmp, sizeof tmp, "%s.tmp", path);
    int fd = open(tmp, O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0 || write(fd, text, sizeof text) != (ssize_t)sizeof text || fsync(fd) != 0 || close(fd) != 0) return 1;
    if (rename(tmp, path) != 0) return 1;
    int dfd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0 || fsync(dfd) != 0 || close(dfd) != 0) return 1;
  }
  return 0;
}
