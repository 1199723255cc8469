// Request handling of the binary protocol: decode, call the database, encode one reply.
#include <algorithm>
#include <cstring>
#include <new>

#include "api/grpc_db.hpp"
#include "api/grpc_wire.hpp"
#include "core/checked.hpp"
#include "core/enum_arg.hpp"
#include "schema/vector.h"
#include "storage/database.h"

namespace qz::grpc {

void Scratch::trim() noexcept {
  constexpr size_t kKeepBytes = 256 * 1024;
  if (floats.capacity() * sizeof(float) > kKeepBytes) std::vector<float>().swap(floats);
  if (results.capacity() * sizeof(QZ_SearchResult) > kKeepBytes) results = qz::SearchHits();
}

namespace {

// Appends n bytes to the reply and returns where they start.
uint8_t* grow(std::vector<uint8_t>& out, size_t n) {
  const size_t at = out.size();
  out.resize(at + n);
  return out.data() + at;
}

bool error_reply(std::vector<uint8_t>& out, const char* text) {
  out.resize(kHeaderBytes);
  try {
    const size_t n = std::strlen(text);
    uint8_t* p = grow(out, 4 + n);
    put_u32(p, 0xFFFFFFFFu);
    std::memcpy(p + 4, text, n);
  } catch (const std::bad_alloc&) {
    out.resize(kHeaderBytes);  // not even the error fits: no reply, still an error
  }
  return true;
}

bool status_reply(std::vector<uint8_t>& out, int status) {
  put_u32(grow(out, 4), static_cast<uint32_t>(static_cast<int32_t>(status)));
  return status != 0;
}

// Result slots for a client's k: never more than the database holds, so k alone cannot size an
// allocation; at least one when k > 0, so an empty database still answers with no hits.
size_t result_slots(const QZ_Database* db, uint32_t k) {
  if (k == 0) return 0;
  return std::max<size_t>(1, std::min<size_t>(k, database_count(db)));
}

// Bytes a batch reply may spend on entries past the hits the database can give (k beyond the
// rows it holds, each such entry {j, 0.0}). Plenty for a k near the row count; without it a
// request of a few dozen bytes could make the server build a reply of up to max_message_bytes.
constexpr uint64_t kMaxBatchPaddingBytes = 1 << 20;

// Decodes n floats at p into the scratch array and returns it.
const float* decode_floats(Scratch& s, const uint8_t* p, size_t n) {
  s.floats.resize(n);
  get_floats(p, n, s.floats.data());
  return s.floats.data();
}

bool handle_add(QZ_Database* db, const uint8_t* p, size_t len, std::vector<uint8_t>& out,
                Scratch& s) {
  if (len < 4) return error_reply(out, "payload too short");
  const uint32_t d = get_u32(p);
  if (len < 4 + 4 * static_cast<uint64_t>(d)) return error_reply(out, "incomplete vector data");
  const float* v = decode_floats(s, p + 4, d);
  return status_reply(out, db_add_vector(db, v, d));
}

bool handle_search(QZ_Database* db, const HandlerLimits& lim, const uint8_t* p, size_t len,
                   std::vector<uint8_t>& out, Scratch& s) {
  if (len < 12) return error_reply(out, "payload too short");
  const uint32_t d = get_u32(p);
  const uint32_t k = get_u32(p + 4);
  const uint32_t dt = get_u32(p + 8);
  if (len < 12 + 4 * static_cast<uint64_t>(d)) return error_reply(out, "incomplete query data");
  // The database would read its own dimension's worth of floats from the query.
  if (d != database_dimension(db) || !qz::valid_distance_raw(dt))
    return error_reply(out, "search failed");
  const size_t slots = result_slots(db, k);
  size_t reply_bytes;
  if (!checked_mul<size_t>(slots, 8, &reply_bytes) || reply_bytes + 4 > lim.max_reply_payload)
    return error_reply(out, "search failed");
  const float* q = decode_floats(s, p + 12, d);
  s.results.assign(std::max<size_t>(slots, 1));
  const int n = db_search(db, q, slots, s.results.data(), static_cast<QZ_DistanceType>(dt));
  if (n < 0) return error_reply(out, "search failed");
  const size_t hits = std::min<size_t>(static_cast<size_t>(n), slots);
  uint8_t* w = grow(out, 4 + 8 * hits);
  put_u32(w, static_cast<uint32_t>(hits));
  for (size_t i = 0; i < hits; ++i) {
    const QZ_SearchResult& r = s.results[i];
    const bool present = r.vector || (r.is_sparse && r.sparse_vector);
    put_u32(w + 4 + 8 * i, present ? static_cast<uint32_t>(i) : 0u);
    put_f32(w + 8 + 8 * i, r.distance);
  }
  return false;
}

bool handle_delete(QZ_Database* db, const uint8_t* p, size_t len, std::vector<uint8_t>& out) {
  if (len < 4) return error_reply(out, "payload too short");
  return status_reply(out, db_delete_vector_by_index(db, get_u32(p)));
}

bool handle_update(QZ_Database* db, const uint8_t* p, size_t len, std::vector<uint8_t>& out,
                   Scratch& s) {
  if (len < 8) return error_reply(out, "payload too short");
  const uint32_t index = get_u32(p);
  const uint32_t d = get_u32(p + 4);
  if (len < 8 + 4 * static_cast<uint64_t>(d)) return error_reply(out, "incomplete vector data");
  const float* v = decode_floats(s, p + 8, d);
  return status_reply(out, db_update_vector(db, index, v, d));
}

bool handle_get(QZ_Database* db, const uint8_t* p, size_t len, std::vector<uint8_t>& out) {
  if (len < 4) return error_reply(out, "payload too short");
  if (!append_vector_reply(db, get_u32(p), out)) return error_reply(out, "vector not found");
  return false;
}

// 4 x a x b + fixed, or false when it does not fit in 64 bits.
bool batch_bytes(uint64_t a, uint64_t b, uint64_t fixed, uint64_t* out) {
  uint64_t ab, bytes;
  return checked_mul(a, b, &ab) && checked_mul<uint64_t>(ab, 4, &bytes) &&
         checked_add(bytes, fixed, out);
}

bool handle_batch_add(QZ_Database* db, const uint8_t* p, size_t len, std::vector<uint8_t>& out,
                      Scratch& s) {
  if (len < 8) return error_reply(out, "payload too short");
  const uint32_t n = get_u32(p);
  const uint32_t d = get_u32(p + 4);
  uint64_t need;
  if (!batch_bytes(n, d, 8, &need) || len < need) return error_reply(out, "incomplete batch data");
  const float* v = decode_floats(s, p + 8, static_cast<size_t>(n) * d);
  return status_reply(out, db_add_vectors(db, v, n, d));
}

bool handle_batch_search(QZ_Database* db, const HandlerLimits& lim, const uint8_t* p, size_t len,
                         std::vector<uint8_t>& out, Scratch& s) {
  if (len < 16) return error_reply(out, "payload too short");
  const uint32_t q = get_u32(p);
  const uint32_t d = get_u32(p + 4);
  const uint32_t k = get_u32(p + 8);
  const uint32_t dt = get_u32(p + 12);
  uint64_t need;
  if (!batch_bytes(q, d, 16, &need) || len < need)
    return error_reply(out, "incomplete batch query data");
  if (d != database_dimension(db) || !qz::valid_distance_raw(dt))
    return error_reply(out, "batch search failed");
  // The reply keeps k entries per query whatever the database holds: refuse it when too large.
  uint64_t per_query, reply;
  if (!checked_mul<uint64_t>(k, 8, &per_query) ||
      !checked_add<uint64_t>(per_query, 4, &per_query) ||
      !checked_mul<uint64_t>(per_query, q, &reply) || !checked_add<uint64_t>(reply, 4, &reply) ||
      reply > lim.max_reply_payload)
    return error_reply(out, "batch search failed");
  const uint64_t pad_entries = k - std::min<uint64_t>(k, database_count(db));
  uint64_t pad_bytes;
  if (!checked_mul<uint64_t>(pad_entries, 8, &pad_bytes) ||
      !checked_mul<uint64_t>(pad_bytes, q, &pad_bytes) || pad_bytes > kMaxBatchPaddingBytes)
    return error_reply(out, "batch search failed");
  const size_t slots = result_slots(db, k);
  size_t total;
  if (!checked_mul<size_t>(slots, q, &total)) return error_reply(out, "batch search failed");
  const float* queries = decode_floats(s, p + 16, static_cast<size_t>(q) * d);
  s.results.assign(std::max<size_t>(total, 1));
  const int r =
      db_search_batch(db, queries, q, slots, s.results.data(), static_cast<QZ_DistanceType>(dt));
  if (r < 0) return error_reply(out, "batch search failed");
  uint8_t* w = grow(out, static_cast<size_t>(reply));
  put_u32(w, q);
  w += 4;
  for (size_t i = 0; i < q; ++i) {
    put_u32(w, k);
    w += 4;
    const QZ_SearchResult* row = s.results.data() + i * slots;
    for (size_t j = 0; j < k; ++j, w += 8) {
      put_u32(w, static_cast<uint32_t>(j));
      put_f32(w + 4, j < slots ? row[j].distance : 0.0f);
    }
  }
  return false;
}

bool handle_stats(QZ_Database* db, std::vector<uint8_t>& out) {
  QZ_DBStats st{};
  db_get_stats(db, &st);
  uint8_t* w = grow(out, 32);
  put_u64(w, st.total_inserts);
  put_u64(w + 8, st.total_queries);
  put_u64(w + 16, database_count(db));
  put_u64(w + 24, database_dimension(db));
  return false;
}

bool handle_health(QZ_Database* db, std::vector<uint8_t>& out) {
  put_u32(grow(out, 4), static_cast<uint32_t>(static_cast<int32_t>(db_health_check(db))));
  return false;  // a health reply is never an error, whatever it says
}

bool handle_by_type(QZ_Database* db, const HandlerLimits& limits, uint8_t type,
                    const uint8_t* payload, size_t len, std::vector<uint8_t>& out,
                    Scratch& scratch) {
  try {
    switch (type) {
      case QZ_GRPC_MSG_ADD:
        return handle_add(db, payload, len, out, scratch);
      case QZ_GRPC_MSG_SEARCH:
        return handle_search(db, limits, payload, len, out, scratch);
      case QZ_GRPC_MSG_DELETE:
        return handle_delete(db, payload, len, out);
      case QZ_GRPC_MSG_UPDATE:
        return handle_update(db, payload, len, out, scratch);
      case QZ_GRPC_MSG_GET:
        return handle_get(db, payload, len, out);
      case QZ_GRPC_MSG_BATCH_ADD:
        return handle_batch_add(db, payload, len, out, scratch);
      case QZ_GRPC_MSG_BATCH_SEARCH:
        return handle_batch_search(db, limits, payload, len, out, scratch);
      case QZ_GRPC_MSG_STATS:
        return handle_stats(db, out);
      case QZ_GRPC_MSG_HEALTH:
        return handle_health(db, out);
      case QZ_GRPC_MSG_SAVE:
        return status_reply(out, save_request(db, payload, len));
      default:
        return error_reply(out, "unknown message type");
    }
  } catch (...) {
    return error_reply(out, "out of memory");
  }
}

}  // namespace

bool handle_request(void* ctx, const HandlerLimits& limits, uint8_t type, const uint8_t* payload,
                    size_t len, std::vector<uint8_t>& out, Scratch& scratch) {
  const bool is_error =
      handle_by_type(static_cast<QZ_Database*>(ctx), limits, type, payload, len, out, scratch);
  // A search's hit copies go with its request, however the handler left; the slots stay.
  scratch.results.clear();
  return is_error;
}

}  // namespace qz::grpc
