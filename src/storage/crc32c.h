// SPDX-License-Identifier: MIT
// CRC-32C (Castagnoli), the checksum of every outbox record: it catches the
// torn and garbled writes of a power cut that a plain length would not.
#ifndef KAVRO_STORAGE_CRC32C_H
#define KAVRO_STORAGE_CRC32C_H

#include <stddef.h>
#include <stdint.h>

namespace kavro {

// Continues `crc` (0 to start) over `length` bytes.
uint32_t Crc32c(uint32_t crc, const void* data, size_t length);

}  // namespace kavro

#endif
