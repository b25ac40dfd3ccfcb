// The response buffer: where HTTP bodies land while a transfer runs (the
// configuration fetch and the file download). A growable heap block that
// always ends with a zero byte behind the bytes held, so it can be read as
// text at any moment, even when the body itself holds zero bytes. Each
// buffer belongs to the one transfer (and thread) that created it; nothing
// here is shared.
//
// Results: true/false as stated. Threads: see above.
#ifndef CARMASTER_RESPBUF_H
#define CARMASTER_RESPBUF_H

#include <cstddef>

struct MemoryStruct {
  char *memory;  // size bytes, then a zero byte
  size_t size;
};

// Starts buf as the empty text (size 0). False when not even the
// terminating byte could be had; buf then holds no block, and the first
// append allocates one.
bool respbuf_init(MemoryStruct *buf);
// The bytes held as text; "" while no block exists.
const char *respbuf_text(const MemoryStruct *buf);
// The body sink of every curl transfer: appends size * nmemb bytes unless
// that product overflows, the buffer would then hold more than max bytes,
// or the block cannot grow. False when refused (the caller's write
// callback then returns 0, which aborts the transfer).
bool respbuf_take(MemoryStruct *buf, const void *data, size_t size, size_t nmemb, size_t max);
void respbuf_release(MemoryStruct *buf);

// Holds one buffer for the life of a transfer and releases it on every
// return path.
struct ResponseBuffer {
  MemoryStruct chunk{nullptr, 0};
  ResponseBuffer() { respbuf_init(&chunk); }
  ~ResponseBuffer() { respbuf_release(&chunk); }
  ResponseBuffer(const ResponseBuffer &) = delete;
  ResponseBuffer &operator=(const ResponseBuffer &) = delete;
};

#endif
