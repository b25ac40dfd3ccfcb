/* The part of the zlog 1.2 logging API that carmaster uses, implemented by
 * this folder (zlog itself is not packaged for the platforms we build on).
 * Semantics follow zlog's documentation: one configuration file, named
 * categories, rules that route levels of a category to files or streams. */
#ifndef CARMASTER_ZLOG_H
#define CARMASTER_ZLOG_H

#include <stdarg.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct zlog_category_s zlog_category_t;

enum {
  ZLOG_LEVEL_DEBUG = 20,
  ZLOG_LEVEL_INFO = 40,
  ZLOG_LEVEL_NOTICE = 60,
  ZLOG_LEVEL_WARN = 80,
  ZLOG_LEVEL_ERROR = 100,
  ZLOG_LEVEL_FATAL = 120
};

/* Reads the configuration; 0 on success, -1 when it cannot be read or does
 * not parse (the offending line is named on standard error), and when zlog
 * is already initialised. Log files are opened at their first line. */
int zlog_init(const char *confpath);
/* The category of that name, or NULL when zlog is not initialised. A name
 * that no rule covers still gets a handle; logging to it writes nothing.
 * Handles stay valid until zlog_fini. Safe from any thread. */
zlog_category_t *zlog_get_category(const char *cname);
/* Formats one line per matching rule and writes each with one write()
 * (or holds it, see zlog_hold_lines).
 * Safe from any thread; does nothing before zlog_init or with a NULL
 * category. Preserves errno. */
void vzlog(zlog_category_t *category, const char *file, size_t filelen, const char *func,
           size_t funclen, long line, int level, const char *format, va_list args);
/* Closes every output and forgets the configuration and categories.
 * Harmless when zlog is not initialised. No other thread may log meanwhile. */
void zlog_fini(void);

/* Beyond zlog's API, for the daemon's own needs. */

/* Bounds the bytes a day-rotated log file and its date archives keep
 * together (0: no bound, the default); the oldest archives go first. Takes
 * effect at the next line; safe from any thread. */
void zlog_set_kept_limit(unsigned long long bytes);
/* Makes the folder dir and every missing folder above it (mode 0755);
 * 0, or -1 when it cannot. The layer calls it when a log file's folder is
 * missing, so that a log folder removed while the daemon runs comes back.
 * NULL (the default): the layer makes no folder. Set before zlog_init. */
typedef int (*zlog_dir_maker_fn)(const char *dir);
void zlog_set_dir_maker(zlog_dir_maker_fn fn);

/* Holds the lines this thread logs from now on instead of writing them,
 * each formatted at its call with its own time stamp, until the matching
 * zlog_release_lines writes them in their order (consecutive lines of one
 * file in one write()). For short work whose effect must not wait for the
 * log's file system: the lines follow it within microseconds. Calls nest;
 * the outermost release writes. Lines over 16 kB are written at once. What a
 * thread holds when the process dies is lost, and zlog_fini drops it. */
void zlog_hold_lines(void);
void zlog_release_lines(void);

#ifdef __cplusplus
}
#endif

#endif
