#include "run_folders.h"

namespace lumeo {
namespace {

// The tool runs on one thread, and one command a process.
RunFolders* running = nullptr;

}  // namespace

RunFolders::RunFolders() { running = this; }

RunFolders::~RunFolders() {
  if (running == this) running = nullptr;
}

RunFolders* RunFolders::current() { return running; }

}  // namespace lumeo
