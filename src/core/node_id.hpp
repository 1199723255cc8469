// The id a cluster or replication node takes when it was given none.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

namespace qz {

// "<prefix>-<seconds in hex>-<process id>", at most 63 characters: an id for a node that was
// given none.
inline std::string time_pid_id(const char* prefix, uint64_t seconds) {
  char id[64];
  std::snprintf(id, sizeof id, "%s-%lx-%d", prefix, static_cast<unsigned long>(seconds),
                static_cast<int>(::getpid()));
  return id;
}

}  // namespace qz
