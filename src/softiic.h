// The bit-banged I2C bus (SDA pin 0, SCL pin 1) with the INA226 power
// monitor (0x40) and the ADS1115 converter (0x48).
//
// The bus holds no lock: one transaction must end before the next begins.
// Start-up uses it on the main thread before the worker threads exist;
// afterwards only the heartbeat thread does.
//
// Results: as stated; the "always true" set-ups keep the daemon's
// signatures. Threads: see above.
#ifndef CARMASTER_SOFTIIC_H
#define CARMASTER_SOFTIIC_H

#include <cstdint>

extern float currentLSB;   // amperes per bit of the INA226 current register

// Both lines to output and high (idle bus). Always true.
bool SOFTiic_init();

// Line primitives; each wait is one i2c_delay (1 us: fast-mode timing).
void i2c_start();  // also the repeated start inside a register read
void i2c_stop();
void i2c_write_byte(uint8_t byte);  // the acknowledge is clocked, not evaluated
uint8_t i2c_read_byte(bool ack);    // ack true: acknowledge; false: not-acknowledge

// INA226. Configuration 0x4127 to register 0x00; always true.
bool INA226_configure();
// Sets currentLSB and writes the calibration register 0x05; always true.
// 0.01 ohm and 5 A give 3355.
bool INA226_calibrate(float shunt_ohms, float max_current_a);
float INA226_readBusVoltage();  // volts, 1.25 mV per bit
float INA226_readCurrent();     // amperes, sign inverted to the chip's convention

// ADS1115.
// A conversion of input 0..3 against ground (+-6.144 V full scale), in volts;
// -1.0 without bus traffic for any other channel. Inputs 0, 1 and 3: one
// single shot (configuration write, 10 ms, read). Input 2: continuous
// conversion, armed by the first read (as a single shot is), then read with
// no pointer write (the pointer stays on the conversion register); a single
// shot of another input ends it.
float ads1115_read_channel(int channel);

#endif
