// The response buffer shared by the configuration fetch and the file
// download. No state of its own: every buffer is owned by the transfer
// that created it.
#include "respbuf.h"

#include <cstdlib>
#include <cstring>

bool respbuf_init(MemoryStruct *buf) {
  buf->size = 0;
  buf->memory = static_cast<char *>(std::malloc(1));
  if (!buf->memory) return false;
  buf->memory[0] = '\0';
  return true;
}

// Appends len bytes, growing the block to exactly size + len + 1 bytes and
// writing the zero behind them. False when the block cannot grow; buf is
// then unchanged.
static bool respbuf_append(MemoryStruct *buf, const void *data, size_t len) {
  // size + len + 1 must not wrap around.
  if (len > static_cast<size_t>(-1) - 1 - buf->size) return false;
  char *grown = static_cast<char *>(std::realloc(buf->memory, buf->size + len + 1));
  if (!grown) return false;
  buf->memory = grown;
  if (len > 0) std::memcpy(buf->memory + buf->size, data, len);
  buf->size += len;
  buf->memory[buf->size] = '\0';
  return true;
}

bool respbuf_take(MemoryStruct *buf, const void *data, size_t size, size_t nmemb, size_t max) {
  if (nmemb != 0 && size > static_cast<size_t>(-1) / nmemb) return false;
  const size_t len = size * nmemb;
  if (buf->size > max || len > max - buf->size) return false;
  return respbuf_append(buf, data, len);
}

const char *respbuf_text(const MemoryStruct *buf) { return buf->memory ? buf->memory : ""; }

void respbuf_release(MemoryStruct *buf) {
  std::free(buf->memory);
  buf->memory = nullptr;
  buf->size = 0;
}
