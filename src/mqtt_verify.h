// Control authorization: the token gate in front of the camera refresh
// (type 2), motion (type 3) and pin (type 4) commands, the verification
// requests (3006) that ask the server to confirm a token, and the server's
// verdicts (2006).
//
// Everything here runs on the MQTT thread, inside command dispatch, one
// message at a time; only gverify_count (below) is shared with the
// tick thread and is reset under gverify_mutex.
//
// Results: as stated (0 / 1 / 2). Threads: see above.
#ifndef CARMASTER_MQTT_VERIFY_H
#define CARMASTER_MQTT_VERIFY_H

#include <mutex>
#include <string>

#include "locks.h"
#include "seams.h"  // TickCount

struct cJSON;

// The token last seen in a gated command. It grows with the token: bearer
// tokens may be longer than 255 bytes, and they are compared in full.
extern std::string secret_key;
extern bool secret_key_index;  // true while no token is stored (or it just changed)
extern bool service_verify;    // the server's standing verdict: false = refused
extern int gverify_index;      // decision for the command at hand: 1 refused, 0 allowed
extern char only_id_middle[11];  // identifier of the last verification request
// 5 ms ticks since the last verification request, capped at 20000:
// advanced by the tick thread, reset here; under gverify_mutex.
extern Mutex gverify_mutex;
extern TickCount gverify_count GUARDED_BY(gverify_mutex);

// The gate, a predicate the dispatcher asks before it calls a gated
// handler (message_2/3/4_judyverify in mqtt.h): checks the token
// (receive_jwt) and says whether the command may run; a refused one is
// logged ("验证不通过") and dropped.
bool token_gate_allows(cJSON *body);

// Checks "token" / "token_time" and sets gverify_index; may send a
// verification request. 1 when a member is missing, 0 otherwise.
int receive_jwt(cJSON *body);
// A new 10-character identifier from [a-zA-Z0-9] (malloc'ed; the caller
// free()s it), or null when out of memory.
char *generate_random_id();
// Takes a verdict: 0 confirmed, 2 refused, 1 a member missing.
int message2006_verify(cJSON *body);

#endif
