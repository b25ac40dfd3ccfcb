// Tank 0202 shot and recoil stop.
#include "gpio_pwm_shot.h"

void tank_shot_back_stop_task_end() {}
int tank_shot_back_stop(int, int) { return 0; }
