// The tank 0202's shot: recoil jerk and standstill window.
#ifndef CARMASTER_GPIO_PWM_SHOT_H
#define CARMASTER_GPIO_PWM_SHOT_H

// Ends the tank's task pool at process end (nothing when it never started).
void tank_shot_back_stop_task_end();
// A pin command on the tank 0202: fire on or off on pin 27.
int tank_shot_back_stop(int pin, int val);

#endif
