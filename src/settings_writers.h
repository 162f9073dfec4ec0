// The five writers: each replaces its service's settings file with the text
// of its template, filled in where the template has placeholders. A failure
// unwinds through trel::Assert.
#pragma once

namespace lumeo {

void initCorda();
void initVelkin();  // prompts for the corda identifier first
// True when the monitor file switches pelm on and pelm's settings file was
// written; false when the monitor file is missing or its status is 0.
bool initPelm();
void initVistal();
void initStower();

}  // namespace lumeo
