// Changing the device ID: backup of the old ID file, the new file, the
// reboot; and the newest backup that start-up falls back to.
//
// Results: 0 success, -1 failure, unless stated. Threads: the MQTT thread
// (2002) and the main thread at start-up, never both at once.
#ifndef CARMASTER_IDCHANGE_H
#define CARMASTER_IDCHANGE_H

#include <cstddef>
#include <ctime>

// Whether the first max_len characters of id can stand in an MQTT topic
// level: not empty, none of them "+", "#", "/" or a control character
// (below 0x20, or 0x7f), and valid UTF-8 without control characters as
// the broker client checks it (a character cut at max_len fails). A device
// under any other ID could neither subscribe to its topics nor publish on
// them.
bool device_id_fits_topics(const char *id, size_t max_len);

// Message 2002: backs up the ID file and writes new_id, then reboots. 0 done
// (or no ID file to replace); -1 refused or failed. An ID that cannot stand
// in a topic (device_id_fits_topics) is refused before anything is touched.
int device_changename_back(const char *date, const char *new_id);
const char *read_device_back_fail();
char *device_changename_back_fail();
char *find_latest_file(const char *folder);
time_t extract_timestamp(const char *name);
int copy_file(const char *source, const char *target);
int create_directory_if_not_exists(const char *path);
int file_exists(const char *path);

#endif
