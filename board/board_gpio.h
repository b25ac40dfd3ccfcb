/* The calls carmaster makes into the board's GPIO library, declared from
 * what the daemon relies on. Pin numbers are the library's own numbering.
 * This variant of the library takes the pin first in pwmSetClock and
 * pwmSetRange. Two back ends implement this header: the vendor library on
 * the board, and the simulated board (board/sim_board.cpp) everywhere else. */
#ifndef CARMASTER_BOARD_GPIO_H
#define CARMASTER_BOARD_GPIO_H

#ifdef __cplusplus
extern "C" {
#endif

enum { BOARD_INPUT = 0, BOARD_OUTPUT = 1, BOARD_PWM_OUTPUT = 2 };
enum { BOARD_LOW = 0, BOARD_HIGH = 1 };

int wiringPiSetup(void);
void pinMode(int pin, int mode);
void digitalWrite(int pin, int value);
int digitalRead(int pin);
void pwmWrite(int pin, int value);
void pwmSetClock(int pin, int divisor);
void pwmSetRange(int pin, unsigned int range);
int softPwmCreate(int pin, int initialValue, int pwmRange);
void softPwmWrite(int pin, int value);
void delay(unsigned int howLong);
void delayMicroseconds(unsigned int howLong);

#ifdef __cplusplus
}
#endif

#endif
