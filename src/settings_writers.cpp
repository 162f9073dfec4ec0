// PROVISIONAL stub, replaced by the settings writers.
#include "settings_writers.h"

namespace lumeo {

void initCorda() {}
void initVelkin() {}
bool initPelm() { return false; }
void initVistal() {}
void initStower() {}

}  // namespace lumeo
