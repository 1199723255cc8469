/* Query traces: named, timed spans of one piece of work (the phases of a search, say), each with
 * optional metadata text, rendered as JSON text or as a readable listing. Times come from the
 * monotonic clock in microseconds.
 *
 * Traces are numbered from a process-wide counter under its own mutex, so trace_begin may be
 * called from any thread; the first trace of a process is number 1. Everything else belongs to
 * the trace, which one thread uses at a time. The library prints only what trace_print is asked
 * to write. */
#ifndef QZ_ADMIN_TRACE_H
#define QZ_ADMIN_TRACE_H

#include <stdint.h>
#include <stdio.h>

#include "../core/export.h"

QZ_EXTERN_C_BEGIN

/* Opaque trace handle. */
typedef struct QZ_QueryTrace QZ_QueryTrace;

/* A new active trace with the next id and no spans; null when out of memory. Release with
 * trace_destroy. */
QZ_API QZ_QueryTrace* trace_begin(void);

/* The span operations and trace_set_metadata do nothing on a null or ended trace or a null name.
 * A span is open from its start until trace_span_end closes it. */

/* Appends an open span named `name` (copied) that starts now; nothing when the copy fails. */
QZ_API void trace_span_start(QZ_QueryTrace* trace, const char* name);

/* Closes the last open span (the open one nearest the end): its duration becomes now minus its
 * start. Nothing when no span is open. */
QZ_API void trace_span_end(QZ_QueryTrace* trace);

/* Appends a finished span named `name` (copied) that starts now and lasts duration_us. A duration
 * of 0 leaves it open, so that the next trace_span_end closes it. */
QZ_API void trace_span_add(QZ_QueryTrace* trace, const char* name, uint64_t duration_us);

/* Replaces the metadata of the last open span with a copy of `metadata` (null clears it); nothing
 * when no span is open or the copy fails. */
QZ_API void trace_set_metadata(QZ_QueryTrace* trace, const char* metadata);

/* Ends the trace: its total becomes now minus the first span's start (0 without spans) and it is
 * no longer active. Nothing for null or an ended trace. */
QZ_API void trace_end(QZ_QueryTrace* trace);

/* Releases the trace with its spans; null is ignored. */
QZ_API void trace_destroy(QZ_QueryTrace* trace);

/* The trace as JSON text:
 *   {"trace_id":N,"total_us":N,"spans":[{"name":"...","start_us":N,"duration_us":N,
 *    "metadata":"..." or null},...]}
 * without spaces, spans in the order they were added. Names are escaped into at most 511
 * characters and metadata into at most 1,023: tab, newline and carriage return become \t, \n and
 * \r, a double quote and a backslash get a backslash before them, other bytes pass unchanged, and
 * the text ends where the next character or escape pair would pass the limit. New text that the
 * caller releases with free(); null for a null trace or out of memory. */
QZ_API char* trace_to_json(const QZ_QueryTrace* trace);

/* Writes the listing to `out`: "Trace <id> [ACTIVE|COMPLETE] total=<us> us", then one line per
 * span, "  [<position>] <name padded to 30>  start=<us> us  duration=<us> us", followed by
 * "  meta=\"<metadata>\"" (unescaped) when the span has metadata. Nothing for a null trace or
 * stream. */
QZ_API void trace_print(const QZ_QueryTrace* trace, FILE* out);

QZ_EXTERN_C_END

#endif
