/* Which back end the board calls of board_gpio.h reach. The daemon binary
 * carries both: the board vendor's GPIO library, loaded at run time by name
 * (so one package runs on a board that has it and a package build needs no
 * copy of it), and the simulated board. start-up picks one by the `board`
 * setting before its first board call; until then the calls reach the
 * simulated board, which is what the in-process test suites rely on. */
#ifndef CARMASTER_BOARD_BACKEND_H
#define CARMASTER_BOARD_BACKEND_H

#include "board_gpio.h"

/* Every call board_gpio.h declares, once: the loader resolves exactly these
 * names in the vendor library, and the ops table has one slot per name. */
#define BOARD_GPIO_CALLS(X) \
  X(wiringPiSetup)          \
  X(pinMode)                \
  X(digitalWrite)           \
  X(digitalRead)            \
  X(pwmWrite)               \
  X(pwmSetClock)            \
  X(pwmSetRange)            \
  X(softPwmCreate)          \
  X(softPwmWrite)           \
  X(delay)                  \
  X(delayMicroseconds)

struct BoardOps {
#define BOARD_OPS_SLOT(name) decltype(&::name) name;
  BOARD_GPIO_CALLS(BOARD_OPS_SLOT)
#undef BOARD_OPS_SLOT
};

/* Points the board calls at the back end named "wiringpi" or "sim". Returns
 * 0, or -1 after printing one line on standard error that names what is
 * wrong: an unknown name, the vendor library file that cannot be loaded or
 * the call it lacks. Called once by the main thread before the daemon's
 * threads exist. */
int board_use(const char *name);

/* The back end the calls reach now: "sim" or "wiringpi". */
const char *board_backend_name();
/* The vendor library's file as loaded; "" on the simulated board. */
const char *board_library_file();

/* The back ends' tables (board/sim_board.cpp, board/wiringpi_board.cpp). */
extern const BoardOps sim_board_ops;
/* Loads the vendor library and resolves every call into *ops; 0, or -1
 * after printing the reason (see board_use). *file gets the library path. */
int wiringpi_board_load(BoardOps *ops, const char **file);

#endif
