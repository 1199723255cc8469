// The optimizer handle, internal so that tests can read the moving averages it keeps.
#pragma once

#include <cstdint>

#include "specialized/optimizer.h"

struct QZ_QueryOptimizer {
  QZ_CollectionStats stats{};
  double avg_latency_us = 0;
  double avg_recall = 0;
  uint64_t sample_count = 0;
  uint64_t exact_scan_threshold = 1000;
  double selective_filter_threshold = 0.01;
  double ema_alpha = 0.1;
  uint64_t ef_search_cap = 500;
  uint64_t nprobe_cap = 128;
};
