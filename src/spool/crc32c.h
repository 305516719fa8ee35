// CRC32C (Castagnoli): the checksum of every spool record and of the head file.
//
//   uint32_t c = spool::Crc32c(0, header, 4);
//   c = spool::Crc32c(c, body, n);        // continued over pieces: the same as in one go
//
// It is what message logs use (Kafka's record batches, ext4's journal) and runs on the SSE4.2
// instruction when the processor has it, else on a sliced table (8 bytes per step).
#pragma once

#include <cstddef>
#include <cstdint>

namespace spool {

// The CRC of `n` bytes at `data`, continuing `crc` (0 to start).
uint32_t Crc32c(uint32_t crc, const void* data, size_t n);

}  // namespace spool
