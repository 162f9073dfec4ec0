/* Runs two commands alternately, RUNS times each, with standard input from a
 * file and output dropped, and prints the median wall time of each in
 * microseconds and their ratio. Alternating keeps both under the same machine
 * load. Usage: timeit RUNS STDIN_FILE cmdA [args...] -- cmdB [args...] */
#define _GNU_SOURCE
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char **environ;

static double now_us(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1e6 + ts.tv_nsec / 1e3;
}

static double run(char **argv, const char *input) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, input, O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  double start = now_us();
  pid_t pid;
  if (posix_spawn(&pid, argv[0], &fa, NULL, argv, environ) != 0) {
    perror(argv[0]);
    exit(1);
  }
  int status;
  waitpid(pid, &status, 0);
  double elapsed = now_us() - start;
  posix_spawn_file_actions_destroy(&fa);
  return elapsed;
}

static int cmp(const void *a, const void *b) {
  double x = *(const double *)a, y = *(const double *)b;
  return (x > y) - (x < y);
}

static double median(double *v, int n) {
  qsort(v, n, sizeof *v, cmp);
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

int main(int argc, char **argv) {
  if (argc < 6) return 2;
  int runs = atoi(argv[1]);
  const char *input = argv[2];
  char **a = argv + 3, **b = NULL;
  for (int i = 3; i < argc; ++i)
    if (strcmp(argv[i], "--") == 0) {
      argv[i] = NULL;
      b = argv + i + 1;
    }
  if (!b || !*b || runs < 1) return 2;
  double *ta = calloc(runs, sizeof *ta), *tb = calloc(runs, sizeof *tb);
  run(a, input), run(b, input); /* warm the page cache */
  for (int i = 0; i < runs; ++i) {
    ta[i] = run(a, input);
    tb[i] = run(b, input);
  }
  double ma = median(ta, runs), mb = median(tb, runs);
  printf("%.0f %.0f %.2f\n", ma, mb, ma / mb);
  return 0;
}
