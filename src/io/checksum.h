#ifndef VORTAN_IO_CHECKSUM_H
#define VORTAN_IO_CHECKSUM_H

#include <cstddef>
#include <cstdint>

// A 64-bit checksum of a byte stream that is fed in pieces of any size: the
// XXH64 construction with seed 0 (four lanes of multiply-rotate rounds, then
// a final mix), about as fast as memory can be read. value() may be taken at
// any point without disturbing the stream.
class stream_checksum
{
 public:
  stream_checksum() { reset(); }

  void reset();
  void add(const void *data, size_t n);
  uint64_t value() const;
  // Bytes fed since the last reset.
  uint64_t length() const { return total; }

  // The checksum of one buffer.
  static uint64_t of(const void *data, size_t n)
  {
    stream_checksum s;
    s.add(data, n);
    return s.value();
  }

 private:
  uint64_t lane[4];
  uint64_t total;
  unsigned char pending[32];
  unsigned npending;
};

#endif
