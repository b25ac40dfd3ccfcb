// Device identity: the ID file, the four topic names derived from it, the
// version text and the board's IPv4 address.
//
// Results: 0 success, -1 failure unless stated. Threads: the main thread at
// start-up; ipaddr and the topics afterwards on the heartbeat thread, the
// topic texts being fixed by then.
#ifndef CARMASTER_FILEOPEN_H
#define CARMASTER_FILEOPEN_H

struct ifaddrs;

extern char TOPIC_middle[23];
extern char TOPIC2_middle[23];
extern char TOPIC3_middle[15];
extern char TOPIC4_middle[23];
extern const char *TOPIC;
extern const char *TOPIC2;
extern const char *TOPIC3;
extern const char *TOPIC4;
extern char buffer_version[30];
extern char ip_address[16];

#include <cstddef>


const char *device_inspect();
int Device_File_Init();
void topic_middle_value();
const char *program_version();
int ipaddr();

// ---- Extra entry points for tests: no other unit of the daemon calls these ----
// The address walk of ipaddr over a given list: the last IPv4 entry wins.
void ipaddr_scan(const struct ifaddrs *list);

#endif
