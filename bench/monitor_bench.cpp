// Decides one monitor file again and again in one process, the way initPelm
// reads it, and prints the median and the slowest time of one decision in
// microseconds, then the outcome. Usage: monitor-bench RUNS FILE
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "monitor_file.h"

int main(int argc, char** argv) {
  if (argc != 3 || std::atoi(argv[1]) < 1) {
    std::fprintf(stderr, "usage: monitor-bench RUNS FILE\n");
    return 2;
  }
  const int runs = std::atoi(argv[1]);
  const std::string path = argv[2];
  std::vector<double> micros;
  std::string outcome;
  for (int i = 0; i < runs; ++i) {
    const auto begin = std::chrono::steady_clock::now();
    lumeo::UniqueFd file;
    lumeo::Monitor monitor;
    const trel::Error error = lumeo::readMonitorFile(path, file, monitor);
    const auto end = std::chrono::steady_clock::now();
    micros.push_back(std::chrono::duration<double, std::micro>(end - begin).count());
    outcome = error ? error.message() : "status " + std::to_string(monitor.Status);
  }
  std::sort(micros.begin(), micros.end());
  std::printf("%.0f %.0f %s\n", micros[micros.size() / 2], micros.back(), outcome.c_str());
  return 0;
}
