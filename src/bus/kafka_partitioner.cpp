// The balancers of the Kafka client and the partitioner callback that applies them.
#include <zlib.h>

#include "bus/kafka_internal.h"

namespace mq::kafka {

// Turns a configured balancer name into a strategy and applies it to each message whose partition
// is left open: the callback reads the strategy from the topic's state and maps the key, or a
// counter, to a partition below the count. Unknown names fall back to Hash.
Balancer balancerOf(std::string_view name) {
  if (name == "ReferenceHash") return Balancer::ReferenceHash;
  if (name == "CRC32Balancer") return Balancer::CRC32;
  if (name == "Murmur2Balancer") return Balancer::RoundRobin;
  return Balancer::Hash;
}

uint32_t fnv1a32(std::string_view key) {
  uint32_t h = 2166136261u;
  for (unsigned char c : key) {
    h ^= c;
    h *= 16777619u;
  }
  return h;
}

uint32_t crc32IEEE(std::string_view key) {
  return static_cast<uint32_t>(
      ::crc32(0L, reinterpret_cast<const Bytef*>(key.data()), static_cast<uInt>(key.size())));
}

int32_t hashPartition(std::string_view key, int32_t n) {
  // The signed remainder can be negative but stays below n in size, so negating it cannot
  // overflow: hash 0xFFFFFFFF with n = 10 gives -1, then 1.
  int32_t p = static_cast<int32_t>(fnv1a32(key)) % n;
  return p < 0 ? -p : p;
}

int32_t referenceHashPartition(std::string_view key, int32_t n) {
  // Clearing the sign bit instead makes the same hash 2147483647, so partition 7.
  return static_cast<int32_t>(fnv1a32(key) & 0x7fffffffu) % n;
}

int32_t crc32Partition(std::string_view key, int32_t n) {
  return static_cast<int32_t>(crc32IEEE(key) % static_cast<uint32_t>(n));
}

int32_t partitionerCb(const rd_kafka_topic_t*, const void* key, size_t keylen, int32_t cnt,
                      void* rktOpaque, void*) {
  auto* st = static_cast<TopicState*>(rktOpaque);
  std::string_view k(static_cast<const char*>(key), key ? keylen : 0);
  switch (st->balancer) {
    case Balancer::ReferenceHash:
      return referenceHashPartition(k, cnt);
    case Balancer::CRC32:
      return crc32Partition(k, cnt);
    case Balancer::RoundRobin:
      // Unsigned arithmetic keeps the result in range when the counter wraps.
      return static_cast<int32_t>(st->next.fetch_add(1, std::memory_order_relaxed) %
                                  static_cast<uint32_t>(cnt));
    case Balancer::Hash:
      break;
  }
  return hashPartition(k, cnt);
}

}  // namespace mq::kafka
