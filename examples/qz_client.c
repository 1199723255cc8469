/* qz_client: talks to qz_serve over the binary protocol: reads the statistics, adds a few
 * vectors, searches for one of them and reads the statistics again.
 *
 *   qz_client [--port N] [--count N]
 *
 * Frames are built by hand around the payload codecs of api/grpc.h: u32 length, u8 type,
 * u32 request id, payload, all big-endian. */
#define _POSIX_C_SOURCE 200809L
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "quazimbrel.h"

static uint32_t get_u32(const uint8_t* p) {
  return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | p[3];
}
static uint64_t get_u64(const uint8_t* p) { return ((uint64_t)get_u32(p) << 32) | get_u32(p + 4); }
static float get_f32(const uint8_t* p) {
  uint32_t u = get_u32(p);
  float f;
  memcpy(&f, &u, 4);
  return f;
}
static void put_u32(uint8_t* p, uint32_t v) {
  p[0] = (uint8_t)(v >> 24);
  p[1] = (uint8_t)(v >> 16);
  p[2] = (uint8_t)(v >> 8);
  p[3] = (uint8_t)v;
}

static int io_all(int fd, void* buf, size_t n, int sending) {
  uint8_t* p = buf;
  while (n > 0) {
    ssize_t r = sending ? send(fd, p, n, MSG_NOSIGNAL) : recv(fd, p, n, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return -1;
    p += r;
    n -= (size_t)r;
  }
  return 0;
}

/* Sends one request (frame[9..] already holds the payload) and reads its reply payload into
 * reply (at most cap bytes); the payload length, or -1. */
static long call(int fd, uint8_t type, uint32_t id, uint8_t* frame, size_t payload_len,
                 uint8_t* reply, size_t cap) {
  put_u32(frame, (uint32_t)(payload_len + 5));
  frame[4] = type;
  put_u32(frame + 5, id);
  if (io_all(fd, frame, 9 + payload_len, 1) != 0) return -1;
  uint8_t head[9];
  if (io_all(fd, head, 9, 0) != 0) return -1;
  uint32_t len = get_u32(head);
  if (len < 5 || len - 5 > cap || head[4] != QZ_GRPC_MSG_RESPONSE || get_u32(head + 5) != id)
    return -1;
  if (io_all(fd, reply, len - 5, 0) != 0) return -1;
  return (long)(len - 5);
}

static int is_error(const uint8_t* reply, long n) {
  return n >= 4 && get_u32(reply) == 0xFFFFFFFFu && n > 4;
}

int main(int argc, char** argv) {
  unsigned long port = 50051, count = 5;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!strcmp(argv[i], "--port"))
      port = strtoul(argv[i + 1], NULL, 10);
    else if (!strcmp(argv[i], "--count"))
      count = strtoul(argv[i + 1], NULL, 10);
  }
  if (port == 0 || port > 65535 || count == 0 || count > 100000) {
    fprintf(stderr, "usage: qz_client [--port N] [--count N]\n");
    return 2;
  }

  int fd = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in addr;
  memset(&addr, 0, sizeof addr);
  addr.sin_family = AF_INET;
  addr.sin_port = htons((uint16_t)port);
  inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
  if (fd < 0 || connect(fd, (struct sockaddr*)&addr, sizeof addr) != 0) {
    fprintf(stderr, "qz_client: cannot connect to 127.0.0.1:%lu: %s\n", port, strerror(errno));
    return 1;
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

  static uint8_t frame[9 + 65536], reply[65536];
  uint32_t id = 1;
  long n = call(fd, QZ_GRPC_MSG_STATS, id++, frame, 0, reply, sizeof reply);
  if (n != 32) {
    fprintf(stderr, "qz_client: no statistics reply\n");
    return 1;
  }
  const size_t dim = (size_t)get_u64(reply + 24);
  printf("server: %llu vectors of dimension %zu\n", (unsigned long long)get_u64(reply + 16), dim);
  if (dim == 0 || 12 + 4 * dim > 65536) {
    fprintf(stderr, "qz_client: dimension %zu is more than this example handles\n", dim);
    return 1;
  }

  float* v = malloc(dim * sizeof(float));
  if (!v) return 1;
  const uint64_t first = get_u64(reply + 16);
  for (unsigned long i = 0; i < count; ++i) {
    for (size_t j = 0; j < dim; ++j) v[j] = (float)((first + i) % 97) + 0.01f * (float)j;
    size_t len = 0;
    if (grpc_encode_add_request(v, dim, frame + 9, sizeof frame - 9, &len) != 0) return 1;
    n = call(fd, QZ_GRPC_MSG_ADD, id++, frame, len, reply, sizeof reply);
    if (n != 4 || get_u32(reply) != 0) {
      fprintf(stderr, "qz_client: add %lu failed\n", i);
      return 1;
    }
  }
  printf("added %lu vectors\n", count);

  /* Search for the second vector we added; it comes back first, at distance 0. */
  for (size_t j = 0; j < dim; ++j)
    v[j] = (float)((first + (count > 1 ? 1 : 0)) % 97) + 0.01f * (float)j;
  size_t len = 0;
  if (grpc_encode_search_request(v, dim, 3, QZ_DISTANCE_EUCLIDEAN, frame + 9, sizeof frame - 9,
                                 &len) != 0)
    return 1;
  n = call(fd, QZ_GRPC_MSG_SEARCH, id++, frame, len, reply, sizeof reply);
  if (n < 4 || is_error(reply, n)) {
    fprintf(stderr, "qz_client: search failed\n");
    return 1;
  }
  const uint32_t hits = get_u32(reply);
  printf("search (k 3): %u hits\n", hits);
  /* Each hit is named by its position in the result list, not by its row. */
  for (uint32_t i = 0; i < hits && 4 + 8 * (long)i + 8 <= n; ++i)
    printf("  position %u distance %.4f\n", get_u32(reply + 4 + 8 * i), get_f32(reply + 8 + 8 * i));

  n = call(fd, QZ_GRPC_MSG_STATS, id++, frame, 0, reply, sizeof reply);
  if (n != 32) return 1;
  printf("server: %llu inserts, %llu queries, %llu vectors\n", (unsigned long long)get_u64(reply),
         (unsigned long long)get_u64(reply + 8), (unsigned long long)get_u64(reply + 16));
  free(v);
  close(fd);
  return 0;
}
