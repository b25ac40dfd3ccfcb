// The camera page in the browser on the board's desktop: opening it (camera
// thread) and reloading every browser window (MQTT thread, messages 2 and
// 2012).
//
// Results: 0, or -1 as stated. Threads: see above.
#ifndef CARMASTER_OPENSH_H
#define CARMASTER_OPENSH_H

#include <string>

// The browser command as text, for the log (camera thread only).
extern char gwebcam[254];

// Opens the camera page; returns 0 when the browser has ended. After a
// browser that lasted only a moment it first waits, 1 s doubling to 30 s.
int opencamsh();
// Reloads every browser window (messages 2 and 2012). 0, or -1 when the
// window search could not be started.
int refresh_cam();

// ---- Extra entry points for tests: no other unit of the daemon calls these ----
// The page address: "https://" + camera host + "?dev=" + TOPIC3.
std::string camera_page_address();

#endif
