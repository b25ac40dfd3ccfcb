// Software I2C bus and power sensors (main thread at start-up, then the
// heartbeat thread only).
#include "softiic.h"

bool SOFTiic_init() { return true; }
bool INA226_configure() { return true; }
bool INA226_calibrate(float, float) { return true; }
