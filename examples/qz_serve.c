/* qz_serve: serves one database file over the binary protocol on 127.0.0.1.
 *
 *   qz_serve [--port N] [--dim D] [--index kdtree|flat|hnsw|lsh|...] [--data DIR] [--file NAME]
 *            [--threads N]
 *
 * Opens DIR/NAME (./data/vectors.qzdb by default), creating it when missing, serves it until
 * SIGINT or SIGTERM, then stops the server, saves the database to its file and exits. Prints
 * "ready 127.0.0.1:PORT" on stdout once it accepts connections. Written against the public C
 * interface only. */
#define _POSIX_C_SOURCE 200809L
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include "quazimbrel.h"

static const struct {
  const char* name;
  QZ_IndexType type;
} kIndexNames[] = {{"kdtree", QZ_INDEX_TYPE_KDTREE},   {"hnsw", QZ_INDEX_TYPE_HNSW},
                   {"ivfpq", QZ_INDEX_TYPE_IVFPQ},     {"flat", QZ_INDEX_TYPE_FLAT},
                   {"ivfflat", QZ_INDEX_TYPE_IVFFLAT}, {"pq", QZ_INDEX_TYPE_PQ},
                   {"lsh", QZ_INDEX_TYPE_LSH},         {"ivfsq8", QZ_INDEX_TYPE_IVFSQ8}};

static void usage(void) {
  fprintf(stderr,
          "usage: qz_serve [--port N] [--dim D] [--index TYPE] [--data DIR] [--file NAME]"
          " [--threads N]\n");
}

static int parse_size(const char* s, unsigned long max, unsigned long* out) {
  char* end = NULL;
  errno = 0;
  unsigned long v = strtoul(s, &end, 10);
  if (errno || !end || *end || end == s || v == 0 || v > max) return -1;
  *out = v;
  return 0;
}

int main(int argc, char** argv) {
  setvbuf(stdout, NULL, _IOLBF, 0); /* lines in order with stderr when both go to one file */
  unsigned long port = 50051, dim = 128, threads = 4;
  QZ_IndexType type = QZ_INDEX_TYPE_FLAT;
  const char* data_dir = "./data";
  const char* file_name = "vectors.qzdb";
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    const char* v = i + 1 < argc ? argv[i + 1] : NULL;
    int bad = 0;
    if (!v) {
      bad = 1;
    } else if (!strcmp(a, "--port")) {
      bad = parse_size(v, 65535, &port);
    } else if (!strcmp(a, "--dim")) {
      bad = parse_size(v, 1u << 20, &dim);
    } else if (!strcmp(a, "--threads")) {
      bad = parse_size(v, 1024, &threads);
    } else if (!strcmp(a, "--data")) {
      data_dir = v;
    } else if (!strcmp(a, "--file")) {
      file_name = v;
      bad = strchr(v, '/') != NULL || !*v;
    } else if (!strcmp(a, "--index")) {
      bad = 1;
      for (size_t k = 0; k < sizeof kIndexNames / sizeof kIndexNames[0]; ++k)
        if (!strcmp(v, kIndexNames[k].name)) {
          type = kIndexNames[k].type;
          bad = 0;
        }
    } else {
      bad = 1;
    }
    if (bad) {
      usage();
      return 2;
    }
    ++i;
  }

  if (mkdir(data_dir, 0755) != 0 && errno != EEXIST) {
    fprintf(stderr, "qz_serve: cannot create %s: %s\n", data_dir, strerror(errno));
    return 1;
  }
  char path[4096];
  if (snprintf(path, sizeof path, "%s/%s", data_dir, file_name) >= (int)sizeof path) {
    fprintf(stderr, "qz_serve: path too long\n");
    return 1;
  }
  struct stat st;
  const int existed = stat(path, &st) == 0;

  QZ_Database* db = db_open(path, dim, type);
  if (!db) {
    fprintf(stderr, "qz_serve: cannot open %s\n", path);
    return 1;
  }
  printf("%s %s: %zu vectors of dimension %zu\n", existed ? "opened" : "created", path,
         database_count(db), database_dimension(db));

  /* Block the stop signals before the server's threads start, so they all inherit the mask and
   * only sigwait below receives them. */
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, NULL);

  QZ_GrpcConfig cfg;
  grpc_config_init(&cfg);
  cfg.bind_address = "127.0.0.1";
  cfg.port = (uint16_t)port;
  cfg.thread_pool_size = threads;
  QZ_GrpcServer* server = grpc_create(db, &cfg);
  int rc = server ? grpc_start(server) : QZ_SERVER_ERROR_MEMORY;
  if (rc != 0) {
    fprintf(stderr, "qz_serve: %s\n", grpc_error_string(rc));
    grpc_destroy(server);
    db_close(db);
    return 1;
  }
  printf("ready 127.0.0.1:%lu\n", port);
  fflush(stdout);

  int sig = 0;
  sigwait(&stop_signals, &sig);
  printf("signal %d: stopping\n", sig);
  grpc_stop(server);
  grpc_destroy(server);

  int status = 0;
  if (db_save(db, NULL) == 0) {
    printf("saved %zu vectors to %s\n", database_count(db), path);
  } else {
    fprintf(stderr, "qz_serve: saving %s failed\n", path);
    status = 1;
  }
  db_close(db);
  return status;
}
