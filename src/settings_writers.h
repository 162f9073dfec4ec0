// The five writers: each replaces its service's settings file with the text
// of its template, filled in where the template has placeholders. A failure
// unwinds through trel::Assert.
#pragma once

#include <string>
#include <string_view>

namespace lumeo {

// Prompts for the corda identifier that initVelkin writes and reads it from
// standard input; an answer too long to be one unwinds.
std::string askCordaIdent();

void initCorda();
void initVelkin(std::string_view ident);
// True when the monitor file switches pelm on and pelm's settings file was
// written; false when the monitor file is missing or its status is 0.
bool initPelm();
void initVistal();
void initStower();

}  // namespace lumeo
