// The camera page in the browser on the board's desktop.
#ifndef CARMASTER_OPENSH_H
#define CARMASTER_OPENSH_H

// Opens the camera page; returns when the browser has ended.
int opencamsh();
// Reloads every browser window (messages 2 and 2012).
int refresh_cam();

#endif
