// The bit-banged I2C bus (SDA pin 0, SCL pin 1) with the INA226 power
// monitor and the ADS1115 converter.
#ifndef CARMASTER_SOFTIIC_H
#define CARMASTER_SOFTIIC_H

bool SOFTiic_init();
bool INA226_configure();
bool INA226_calibrate(float shunt_ohms, float max_current_a);

#endif
