// CPU temperature and the supply-voltage alarm, two services of the
// heartbeat: the temperature text for its body, and the warning,
// battery-change and buzzer outputs (pins 16, 20, 22) judged from the
// voltage it measured.
//
// Results: as each call says (0 / 1, or the state given). Threads: the
// heartbeat thread only.
#ifndef CARMASTER_ALARM_H
#define CARMASTER_ALARM_H

extern char temperature[20];  // last CPU temperature as "%.2f°C"; empty before the first
extern float temp_str;        // the same in degrees Celsius

// Reads the thermal file (setting thermal_file). 0 when it could be opened,
// also when it held no line (the last values are kept); 1 when not.
int heat_tem();
// Judges the voltage while the device has been idle for more than half a
// second (gPwmCount above 4) and writes the three outputs. Always 0.
int alarm_control(float voltage);
// 1: pin 20 high and, with the buzzer enabled, pin 22; 0: pins 20 and 22
// low; anything else does nothing. Returns state.
int alarm_highest(int state);
// 1: pin 16 high; 0: low; anything else does nothing. Returns state.
int alarm_low(int state);

#endif
