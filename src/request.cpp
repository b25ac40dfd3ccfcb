// Device configuration fetch (configuration service over HTTP).
#include "request.h"

double warn_voltage_value = 0.0;
double err_voltage_value = 0.0;
bool enable_buzzer_value = false;
double shot_speed_value = 0.7;

int request_date() { return 0; }
