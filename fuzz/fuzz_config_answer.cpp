// The configuration service's answer, as the fetch takes it: the body
// arrives in chunks through WriteMemoryCallback into the response buffer,
// then analysis_request_json reads it. The first input byte sets the chunk
// size, so bodies split at every place are seen.
//
// Checked beyond memory safety: the buffer holds exactly the bytes given,
// zero-ended; the result is one of the documented codes; the shot speed
// never leaves [0, 1], whatever the answer; a refused answer (6) or one
// that is not analysed changes none of the values.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fuzz_support.h"
#include "request.h"
#include "respbuf.h"

namespace {

void reset_values() {
  warn_voltage_value = 0.0;
  err_voltage_value = 0.0;
  enable_buzzer_value = false;
  shot_speed_value = 0.7;
  errCodeValue = 0;
}

[[noreturn]] void fail(const char *what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzzsupport::Root r = fuzzsupport::make_root("config");
  fuzzsupport::open_quiet_log(r);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  const size_t chunk = static_cast<size_t>(data[0]) + 1;
  const uint8_t *body = data + 1;
  const size_t len = size - 1;

  ResponseBuffer buf;
  for (size_t at = 0; at < len; at += chunk) {
    const size_t n = len - at < chunk ? len - at : chunk;
    // The library hands a chunk as size * nmemb; split it both ways.
    const size_t taken = (at / chunk) % 2 ? WriteMemoryCallback(const_cast<uint8_t *>(body + at), 1, n, &buf.chunk)
                                          : WriteMemoryCallback(const_cast<uint8_t *>(body + at), n, 1, &buf.chunk);
    if (taken != n) fail("the body sink refused a small chunk");
  }
  if (buf.chunk.size != len || std::memcmp(buf.chunk.memory, body, len) != 0) fail("buffer differs from the body");
  if (buf.chunk.memory[len] != '\0') fail("buffer not zero-ended");

  reset_values();
  const int rc = analysis_request_json(respbuf_text(&buf.chunk));
  if (rc != 0 && rc != 1 && rc != 2 && rc != 3 && rc != 6) fail("undocumented result");
  if (!(shot_speed_value >= 0.0 && shot_speed_value <= 1.0)) fail("shot speed outside [0, 1]");
  if (rc != 0) {
    if (warn_voltage_value != 0.0 || err_voltage_value != 0.0 || enable_buzzer_value || shot_speed_value != 0.7)
      fail("a refused or unanalysed answer changed a value");
  }
  return 0;
}
