// Device configuration fetched from the configuration service at start-up:
// voltage thresholds, buzzer switch and shot speed. Written once on the main
// thread before the worker threads exist; read without a lock afterwards.
#ifndef CARMASTER_REQUEST_H
#define CARMASTER_REQUEST_H

extern double warn_voltage_value;
extern double err_voltage_value;
extern bool enable_buzzer_value;
extern double shot_speed_value;

int request_date();

#endif
