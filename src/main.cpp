/*
 * Hands the arguments to runEntry and exits with its status.
 */
#include "entry.h"

int main(int argc, char** argv) { return lumeo::runEntry(argc, argv); }
