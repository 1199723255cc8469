/* Binary protocol server: serves one database over framed big-endian TCP messages, from one
 * network thread (a readiness loop over the listening socket and every connection) and a pool
 * of worker threads that handle whole frames; and the client-side payload codecs.
 *
 * The protocol carries no credential and no encryption: anyone who can reach the port can read,
 * change and save the database. It belongs on a trusted network only; the server listens on
 * the loopback address unless the host names another.
 *
 * A connection holds a worker only while one of its frames is handled, so idle clients never
 * keep others waiting: the pool size bounds the requests in progress, max_connections the open
 * connections. A connection's frames are handled one at a time in the order received (pipelined
 * frames included), so its replies come back in request order.
 *
 * A frame larger than a connection's 64 KiB receive buffer reserves its whole length from a
 * budget that all connections share (64 MiB, or one largest frame when max_message_bytes is
 * larger) before its buffer grows; one that does not fit waits, unread, until earlier frames are
 * served or their connections close, first come first admitted. Clients that announce large
 * frames and send them slowly therefore cannot make the server hold more than the budget in
 * partial frames; they can only make later large frames wait.
 *
 * Frame (both directions): u32 length (5 + payload bytes), u8 message type, u32 request id
 * (echoed in the reply), then the payload. Integers are big-endian; a float travels as the
 * big-endian u32 of its bit pattern. Requests are types 1 to 10 (QZ_GrpcMsgType); every reply
 * is type 0x80 with the request's id. Replies:
 *   status        i32 (0 success, -1 failure)
 *   search        u32 n; n x {u32 position in the result list; f32 distance}
 *   vector        u32 D; D floats
 *   batch search  u32 q; per query u32 k then exactly k x {u32 j; f32 distance} (0.0 padding)
 *   statistics    u64 total_inserts; u64 total_queries; u64 vector count; u64 dimension
 *   health        i32 db_health_check result
 *   error         i32 -1, then the message text without terminator
 * A frame whose length is below 5 or above max_message_bytes ends the connection unanswered: the
 * server sends its end of stream at once, reads and drops what the client still sends, and
 * closes when the client ends its side (or after 1 MiB more, with a reset), so that a client
 * which half-closes after such a frame sees a plain end of stream.
 * ADD, UPDATE and BATCH_ADD answer status -1 for whatever the database refuses, a vector with a
 * NaN or infinite component (bit pattern with every exponent bit set) among it; BATCH_ADD keeps
 * the rows before the first refused one, as db_add_vectors does.
 * SEARCH and BATCH_SEARCH answer "search failed" / "batch search failed" for a dimension other
 * than the database's, a distance type outside QZ_DistanceType (0 to 4), k 0 (or q 0), a query
 * holding a NaN or an infinity, or a reply that would not fit in max_message_bytes; a k beyond
 * the database's count only returns what there is (the batch reply still holds k entries per
 * query, the missing ones {j, 0.0}). So that a few request bytes cannot make the server build
 * megabytes of such padding, BATCH_SEARCH also answers "batch search failed" when its padding
 * entries (q x (k - vector count), 8 bytes each) would take more than 1 MiB.
 *
 * SAVE from the network never writes where the client points, nor over a file that something
 * else holds: an empty payload, or the own file's name, saves the database's own file; a bare
 * file name (1 to 255 bytes of printable ASCII, not ending in a space, no '/', no "..", not
 * starting with '.', not ending in ".wal" or ".tmp" in any letter case) saves a copy beside it,
 * provided it does not end, in any letter case, in ".qzdb", ".manifest.json" or ".blob" (names
 * that namespaces and the media store adopt, api/rest.h), no file holds that name, nor the log
 * or temporary file of a database of that name, or the file there is the copy that this
 * database's last network save under that name wrote (through either server, in this process),
 * and, for a name new to the database, it has created fewer copy names over the network in this
 * process than the bound (16, or QZ_NETWORK_COPY_LIMIT; api/rest.h). Anything else, a failed
 * save, or any SAVE of a database without a file answers status -1.
 *
 * The server sends with MSG_NOSIGNAL and leaves the process's SIGPIPE disposition alone. */
#ifndef QZ_API_GRPC_H
#define QZ_API_GRPC_H

#include <stddef.h>
#include <stdint.h>

#include "../api/server.h"
#include "../core/export.h"

QZ_EXTERN_C_BEGIN

typedef enum QZ_GrpcMsgType {
  QZ_GRPC_MSG_ADD = 1,          /* u32 d; d floats                      -> status */
  QZ_GRPC_MSG_SEARCH = 2,       /* u32 d; u32 k; u32 distance; d floats -> search */
  QZ_GRPC_MSG_DELETE = 3,       /* u32 index                            -> status */
  QZ_GRPC_MSG_UPDATE = 4,       /* u32 index; u32 d; d floats           -> status */
  QZ_GRPC_MSG_GET = 5,          /* u32 index                            -> vector */
  QZ_GRPC_MSG_BATCH_ADD = 6,    /* u32 n; u32 d; n x d floats           -> status */
  QZ_GRPC_MSG_BATCH_SEARCH = 7, /* u32 q; u32 d; u32 k; u32 distance; q x d floats -> batch */
  QZ_GRPC_MSG_STATS = 8,        /* no payload                           -> statistics */
  QZ_GRPC_MSG_HEALTH = 9,       /* no payload                           -> health */
  QZ_GRPC_MSG_SAVE = 10,        /* file name bytes, or none             -> status */
  QZ_GRPC_MSG_RESPONSE = 0x80
} QZ_GrpcMsgType;

/* One frame in memory; payload is owned by whoever filled the record. */
typedef struct QZ_GrpcMessage {
  uint32_t length; /* 5 + payload_len */
  uint8_t msg_type;
  uint32_t request_id;
  uint8_t* payload;
  size_t payload_len;
} QZ_GrpcMessage;

/* Server settings (grpc_config_init gives the defaults noted). */
typedef struct QZ_GrpcConfig {
  uint16_t port;            /* 50051 */
  const char* bind_address; /* "127.0.0.1"; dotted IPv4, kept by reference (must outlive server);
                             * another address (such as "0.0.0.0") opens the unauthenticated
                             * protocol to every host that can reach it */
  size_t max_connections;   /* 256: listen backlog, and limit of open connections */
  size_t max_message_bytes; /* 16777216: largest accepted frame length field, and reply */
  size_t thread_pool_size;  /* 4 worker threads: at most that many requests handled at once */
  int enable_compression;   /* 0; kept only, frames are never compressed */
} QZ_GrpcConfig;

/* Counters, cumulative across restarts (grpc_get_stats). */
typedef struct QZ_GrpcStats {
  uint64_t total_requests;     /* frames received whole with an acceptable length */
  uint64_t active_connections; /* connections open now */
  uint64_t bytes_sent;         /* 9 + payload per reply sent whole */
  uint64_t bytes_received;     /* 4 + length per accepted frame */
  uint64_t errors;       /* error replies, non-zero status replies, failed accepts, refusals */
  double avg_latency_us; /* mean microseconds from frame received to reply sent; 0 if none */
} QZ_GrpcStats;

typedef struct QZ_GrpcServer QZ_GrpcServer;

/* Fills the defaults above; nothing for null. */
QZ_API void grpc_config_init(QZ_GrpcConfig* config);
/* A new server, not running, over `db` (borrowed: stop and destroy the server before closing the
 * database). Null config: the defaults; otherwise copied with each zero field (port,
 * bind_address, max_connections, max_message_bytes, thread_pool_size) replaced by its default.
 * Null for a null db or out of memory. */
QZ_API QZ_GrpcServer* grpc_create(QZ_Database* db, const QZ_GrpcConfig* config);
/* Binds, listens and starts the network thread and the workers, then writes
 * "[QZ_Grpc] Started binary protocol server on <address>:<port>\n" to stderr. 0, or -1 (null),
 * -3 (running), -7 (socket, bind or listen failed), -2 (address not dotted IPv4), -6 (pool could
 * not be set up), -5 (network thread could not start); a failed start leaves nothing open. */
QZ_API int grpc_start(QZ_GrpcServer* server);
/* Ends the network thread, lets each worker finish (and answer) the frame in its hands, closes
 * the listening socket and every connection (frames received but not yet handled stay
 * unanswered; idle clients do not hold the stop up), joins every thread and writes
 * "[QZ_Grpc] Stopped\n" to stderr. 0, -1 for null, -4 when not running. A stopped server can be
 * started again. */
QZ_API int grpc_stop(QZ_GrpcServer* server);
/* Stops a running server and frees it; the database stays open; null ignored. */
QZ_API void grpc_destroy(QZ_GrpcServer* server);
/* 1 running, 0 not (also for null). */
QZ_API int grpc_is_running(const QZ_GrpcServer* server);
/* Copies the counters (each read atomically; together not one snapshot). 0, -1 for null. */
QZ_API int grpc_get_stats(const QZ_GrpcServer* server, QZ_GrpcStats* stats);
/* The same texts as server_error_string. */
QZ_API const char* grpc_error_string(int code);

/* Client codecs: payloads only (the caller writes the 9-byte frame header). Dimension and k are
 * cut to 32 bits. Results: 0; -1 null argument; -2 buffer too short; -6 out of memory. */

/* SEARCH payload: u32 dimension, u32 k, u32 distance_type, the floats; *out_len = 12 + 4 x
 * dimension. -2 (nothing written) when buf_size is smaller. */
QZ_API int grpc_encode_search_request(const float* query, size_t dimension, size_t k,
                                      int distance_type, uint8_t* buf, size_t buf_size,
                                      size_t* out_len);
/* Reads a SEARCH payload; *query is a new malloc'd array the caller frees with free(). -2 when
 * len < 12, or len < 12 + 4 x dimension (dimension, k and distance_type are then already set);
 * -6 when the array cannot be had (*query set to null). */
QZ_API int grpc_decode_search_request(const uint8_t* buf, size_t len, float** query,
                                      size_t* dimension, size_t* k, int* distance_type);
/* ADD payload: u32 dimension, the floats; *out_len = 4 + 4 x dimension; -2 when buf_size is
 * smaller. */
QZ_API int grpc_encode_add_request(const float* data, size_t dimension, uint8_t* buf,
                                   size_t buf_size, size_t* out_len);

QZ_EXTERN_C_END

#endif
