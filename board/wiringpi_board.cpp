// The wiringpi back end: on the board the calls of board_gpio.h are the
// vendor library's own, linked in by board/CMakeLists.txt. This unit only
// gives the library target a body, and checks at compile time that our
// declarations still have the shapes the daemon was written against.
#include "board_gpio.h"

#include <type_traits>

static_assert(std::is_same<decltype(&pwmSetClock), void (*)(int, int)>::value,
              "this library variant takes the pin first");
static_assert(std::is_same<decltype(&pwmSetRange), void (*)(int, unsigned int)>::value,
              "this library variant takes the pin first");
static_assert(std::is_same<decltype(&softPwmCreate), int (*)(int, int, int)>::value,
              "softPwmCreate (pin, initial, range)");

// Names the back end in a core dump or `strings` of the binary.
extern const char carmaster_board_backend[];
const char carmaster_board_backend[] = "wiringpi";
