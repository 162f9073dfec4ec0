// The program's entry: parse the command line, run the chosen command, and
// turn a returned error into the error line and exit status 1.
#pragma once

namespace lumeo {

int runEntry(int argc, char** argv);

}  // namespace lumeo
