// Change-data capture. The ring is a fixed array of entries whose buffers are reused when a slot
// is overwritten, so a publish allocates only when an event is larger than the one it replaces.
// Subscribers are called after the mutex is released with a copy of the event taken under it: a
// publish from another thread (or from the callback itself) may overwrite the slot meanwhile.
#include "admin/cdc.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/capi.hpp"
#include "core/enum_arg.hpp"
#include "core/io.hpp"

namespace {

// Numbers every published event, keeps the newest ones in a fixed ring and delivers them to
// callbacks, to polling readers and, if configured, to an append-only binary log. A publish fills
// the slot at head under the mutex, advances the sequence, writes the log record and then calls
// matching subscribers after unlocking. Pollers hold only a cursor, the next sequence number they
// want, and its slot is computed from that number, so head and next_sequence must advance
// together. Callbacks receive private copies, while polled events point into the ring's own
// buffers.
constexpr uint64_t kDefaultRing = 65536;
constexpr uint64_t kDefaultLogMb = 256;
constexpr int kCdcSubscriberSlots = 32;

// The flags are kept apart from the buffers because a reused slot still holds the previous event's
// contents; a buffer's size cannot tell whether this event carried data.
struct CdcEntry {
  QZ_CDCEvent event{};  // pointers into the buffers below, or null
  std::vector<float> vector;
  std::string metadata;
  bool has_vector = false;
  bool has_metadata = false;
  bool valid = false;

  // Must run after the buffers are filled, since assigning to them may move their storage.
  void point() noexcept {
    event.vector_data = has_vector ? vector.data() : nullptr;
    event.metadata_json = has_metadata ? metadata.c_str() : nullptr;
  }
};

// Plain values only, so a publish can copy the whole table under the mutex.
struct CdcSubscriber {
  QZ_CDCCallback callback = nullptr;
  void* user_data = nullptr;
  uint32_t mask = 0;
  bool in_use = false;
};

}  // namespace

struct QZ_CDCStream {
  std::mutex mutex;
  std::vector<CdcEntry> ring;
  uint64_t ring_size = 0;
  // Index of the next slot to write, equal to (next_sequence - 1) % ring_size: with 4 slots and 5
  // events published, next_sequence is 6 and head is 1.
  uint64_t head = 0;
  // Starting at 1 puts a cursor of 0 before every event and lets the value 1 mean that nothing was
  // published yet.
  uint64_t next_sequence = 1;
  CdcSubscriber subscribers[kCdcSubscriberSlots];
  bool persist_to_file = false;
  std::string log_path;
  uint64_t max_log_size_bytes = 0;
  FILE* log = nullptr;
  // Starts at 0 for each stream, so bytes already in an appended file do not count towards the
  // limit.
  uint64_t log_bytes_written = 0;
  bool include_vector_data = true;
  std::string record;  // log record scratch, reused

  ~QZ_CDCStream() {
    if (log) {
      std::fflush(log);
      std::fclose(log);
    }
  }

  // Under the mutex. The oldest sequence number still in the ring (next_sequence when empty).
  uint64_t oldest() const noexcept {
    // With 4 slots and next_sequence 11, newest is 10 and the result is 7, so 7 to 10 remain. With
    // next_sequence 3 the ring is not full and the result is 1.
    uint64_t newest = next_sequence - 1;
    return next_sequence - (newest < ring_size ? newest : ring_size);
  }

  // Under the mutex: appends the entry's record to the log when it is on and below its limit.
  void log_entry(const CdcEntry& e) {
    // The limit is tested before writing, so the last record may run past it but is not cut short.
    // Afterwards logging stops while the ring and subscribers carry on.
    if (!persist_to_file || !log || log_bytes_written >= max_log_size_bytes) return;
    record.clear();
    qz::append_u64(record, e.event.sequence_number);
    qz::append_u32(record, qz::raw_enum(e.event.type));
    qz::append_u64(record, e.event.vector_index);
    qz::append_u64(record, e.event.timestamp);
    // With vectors kept, an event that carried none says so by dimension 0, so the log parses.
    uint64_t dim = e.has_vector ? e.event.dimension : (include_vector_data ? 0 : e.event.dimension);
    // With include_vector_data off, an event of dimension 128 writes 128 here and no floats
    // follow, so a reader must know how the stream was configured.
    qz::append_u64(record, dim);
    if (e.has_vector) {
      for (float f : e.vector) {
        uint32_t bits;
        std::memcpy(&bits, &f, sizeof bits);
        qz::append_u32(record, bits);
      }
    }
    // Absent and empty metadata both give length 0; only the ring keeps them apart, as null and
    // "".
    qz::append_u32(record, e.has_metadata ? static_cast<uint32_t>(e.metadata.size()) : 0u);
    if (e.has_metadata) record.append(e.metadata);
    std::fwrite(record.data(), 1, record.size(), log);
    std::fflush(log);
    log_bytes_written += record.size();
  }
};

QZ_API void cdc_config_init(QZ_CDCConfig* config) {
  if (!config) return;
  config->ring_buffer_size = kDefaultRing;
  config->persist_to_file = 0;
  config->log_path = nullptr;
  config->max_log_size_mb = kDefaultLogMb;
  config->include_vector_data = 1;
}

QZ_API QZ_CDCStream* cdc_create(const QZ_CDCConfig* config) {
  QZ_CDCConfig cfg;
  cdc_config_init(&cfg);
  // A given configuration replaces the defaults as a whole. Zero sizes in it fall back to the
  // defaults below.
  if (config) cfg = *config;
  return qz::guarded<QZ_CDCStream*>(nullptr, [&]() -> QZ_CDCStream* {
    auto s = std::make_unique<QZ_CDCStream>();
    s->ring_size = cfg.ring_buffer_size ? cfg.ring_buffer_size : kDefaultRing;
    // Keeps the byte size of the ring, and the narrowing to size_t below, from overflowing.
    if (s->ring_size > std::numeric_limits<size_t>::max() / sizeof(CdcEntry)) return nullptr;
    s->ring.resize(static_cast<size_t>(s->ring_size));
    uint64_t mb = cfg.max_log_size_mb ? cfg.max_log_size_mb : kDefaultLogMb;
    // The shift turns megabytes into bytes, 256 into 268435456. A value whose high bits would be
    // shifted out saturates instead.
    s->max_log_size_bytes = mb > (std::numeric_limits<uint64_t>::max() >> 20)
                                ? std::numeric_limits<uint64_t>::max()
                                : mb << 20;
    s->include_vector_data = cfg.include_vector_data != 0;
    s->persist_to_file = cfg.persist_to_file != 0;
    if (cfg.log_path) s->log_path = cfg.log_path;
    if (s->persist_to_file && cfg.log_path) {
      s->log = std::fopen(cfg.log_path, "ab");
      if (!s->log) {
        int err = errno;
        std::fprintf(stderr, "cdc_create: failed to open log file '%s': %s\n", cfg.log_path,
                     std::strerror(err));
        // A log that cannot be opened is not fatal: the stream still works without it.
        s->persist_to_file = false;
      }
    }
    return s.release();
  });
}

// Takes no lock, so no other thread may still be using the stream. The destructor closes the log.
QZ_API void cdc_destroy(QZ_CDCStream* stream) { delete stream; }

// The subscriber table is a snapshot taken under the mutex, so a callback can still run just after
// its cdc_unsubscribe returns; user_data must outlive any publish in progress.
QZ_API int cdc_publish(QZ_CDCStream* stream, const QZ_CDCEvent* event) {
  if (!stream || !event) return -1;
  return qz::guarded(-1, [&] {
    CdcSubscriber subs[kCdcSubscriberSlots];
    QZ_CDCEvent copy{};
    std::vector<float> vector_copy;
    std::string metadata_copy;
    bool any = false;
    {
      std::lock_guard<std::mutex> lock(stream->mutex);
      CdcEntry& e = stream->ring[static_cast<size_t>(stream->head)];
      // Cleared before the copies that may throw, so cdc_poll skips a half-filled slot. As head
      // and next_sequence have not moved, the next publish takes the same slot and number.
      e.valid = false;
      e.has_vector = false;
      e.has_metadata = false;
      e.event = *event;
      e.event.sequence_number = stream->next_sequence;
      // The caller's pointers must not stay in the ring; point() later sets the slot's own.
      e.event.vector_data = nullptr;
      e.event.metadata_json = nullptr;
      // A failed copy leaves the slot empty and the number unused.
      if (stream->include_vector_data && event->vector_data && event->dimension) {
        e.vector.assign(event->vector_data, event->vector_data + event->dimension);
        e.has_vector = true;
      }
      if (event->metadata_json) {
        e.metadata.assign(event->metadata_json);
        e.has_metadata = true;
      }
      for (int i = 0; i < kCdcSubscriberSlots; ++i) {
        subs[i] = stream->subscribers[i];
        if (subs[i].in_use && (subs[i].mask & qz::raw_enum(e.event.type))) any = true;
      }
      // Copied before the sequence advances, so running out of memory here also leaves the event
      // unpublished.
      if (any) {
        copy = e.event;
        if (e.has_vector) vector_copy = e.vector;
        if (e.has_metadata) metadata_copy = e.metadata;
      }
      e.point();
      e.valid = true;
      ++stream->next_sequence;
      stream->head = (stream->head + 1) % stream->ring_size;
      stream->log_entry(e);
    }
    if (!any) return 0;
    copy.vector_data = vector_copy.empty() ? nullptr : vector_copy.data();
    // The caller's pointer decides, because an empty string is still metadata and an empty() test
    // would turn it into null.
    copy.metadata_json = event->metadata_json ? metadata_copy.c_str() : nullptr;
    for (const CdcSubscriber& sub : subs)
      if (sub.in_use && (sub.mask & qz::raw_enum(copy.type))) sub.callback(&copy, sub.user_data);
    return 0;
  });
}

// The id is the lowest free slot, so a released id can later belong to another subscriber. A mask
// of 0 selects all events, and -1 is returned when all 32 slots are taken.
QZ_API int cdc_subscribe(QZ_CDCStream* stream, uint32_t event_mask, QZ_CDCCallback callback,
                         void* user_data) {
  if (!stream || !callback) return -1;
  std::lock_guard<std::mutex> lock(stream->mutex);
  for (int i = 0; i < kCdcSubscriberSlots; ++i) {
    CdcSubscriber& s = stream->subscribers[i];
    if (s.in_use) continue;
    s.callback = callback;
    s.user_data = user_data;
    s.mask = event_mask ? event_mask : static_cast<uint32_t>(QZ_CDC_ALL);
    s.in_use = true;
    return i;
  }
  return -1;
}

QZ_API int cdc_unsubscribe(QZ_CDCStream* stream, int subscriber_id) {
  if (!stream || subscriber_id < 0 || subscriber_id >= kCdcSubscriberSlots) return -1;
  std::lock_guard<std::mutex> lock(stream->mutex);
  CdcSubscriber& s = stream->subscribers[subscriber_id];
  if (!s.in_use) return -1;
  s = CdcSubscriber{};
  return 0;
}

QZ_API int cdc_poll(QZ_CDCStream* stream, QZ_CDCCursor* cursor, QZ_CDCEvent* events,
                    size_t max_events) {
  if (!stream || !cursor || !events || max_events == 0) return -1;
  std::lock_guard<std::mutex> lock(stream->mutex);
  if (stream->next_sequence == 1) return 0;
  uint64_t newest = stream->next_sequence - 1;
  uint64_t oldest = stream->oldest();
  // A reader that fell behind jumps to the oldest kept event without an error; the gap shows only
  // in the sequence numbers.
  if (cursor->sequence_number < oldest) cursor->sequence_number = oldest;
  // The count is returned as an int, so larger requests are capped.
  const size_t limit = max_events < static_cast<size_t>(std::numeric_limits<int>::max())
                           ? max_events
                           : static_cast<size_t>(std::numeric_limits<int>::max());
  size_t n = 0;
  uint64_t last = 0;
  for (uint64_t s = cursor->sequence_number; s <= newest && n < limit; ++s) {
    // Numbers start at 1, hence the - 1: with 4 slots, event 7 lies in slot 2.
    const CdcEntry& e = stream->ring[static_cast<size_t>((s - 1) % stream->ring_size)];
    if (!e.valid || e.event.sequence_number != s) continue;
    // A shallow copy: the vector and metadata pointers refer to the slot's buffers, which a later
    // publish reuses.
    events[n++] = e.event;
    last = s;
  }
  if (n == 0) return 0;
  cursor->sequence_number = last + 1;
  return static_cast<int>(n);
}

// Points at the next number to be given out, so polling from it yields only later events.
QZ_API QZ_CDCCursor cdc_get_cursor(QZ_CDCStream* stream) {
  if (!stream) return QZ_CDCCursor{0};
  std::lock_guard<std::mutex> lock(stream->mutex);
  return QZ_CDCCursor{stream->next_sequence};
}

QZ_API QZ_CDCCursor cdc_cursor_from_sequence(uint64_t seq) { return QZ_CDCCursor{seq}; }

QZ_API uint64_t cdc_pending_count(QZ_CDCStream* stream, const QZ_CDCCursor* cursor) {
  if (!stream || !cursor) return 0;
  std::lock_guard<std::mutex> lock(stream->mutex);
  if (stream->next_sequence == 1 || cursor->sequence_number >= stream->next_sequence) return 0;
  uint64_t oldest = stream->oldest();
  // Overwritten events are not counted: with 4 slots and next_sequence 11, a cursor at 2 counts
  // from 7 and gives 4, a cursor at 9 gives 2.
  uint64_t from = cursor->sequence_number > oldest ? cursor->sequence_number : oldest;
  return stream->next_sequence - from;
}
