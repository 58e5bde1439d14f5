/*
 * Keeps a running 64-bit checksum of a stream that arrives in pieces of any size. add() buffers
 * bytes until a 32-byte stripe is full and folds each stripe into four lanes through stripes().
 * value() merges the lanes, the total length and the pending tail of fewer than 32 bytes into a
 * local result, so the stream can continue after it.
 */
#include "io/checksum.h"

#include <cstring>

namespace
{
constexpr uint64_t P1 = 0x9E3779B185EBCA87ULL;
constexpr uint64_t P2 = 0xC2B2AE3D27D4EB4FULL;
constexpr uint64_t P3 = 0x165667B19E3779F9ULL;
constexpr uint64_t P4 = 0x85EBCA77C2B2AE63ULL;
constexpr uint64_t P5 = 0x27D4EB2F165667C5ULL;

inline uint64_t rotl(uint64_t x, int r) { return (x << r) | (x >> (64 - r)); }

// The stream is read as little-endian words on every host, so a checksum
// means the same bytes everywhere.
inline uint64_t load64(const unsigned char *p)
{
  uint64_t v;
  memcpy(&v, p, 8);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  v = __builtin_bswap64(v);
#endif
  return v;
}

inline uint64_t load32(const unsigned char *p)
{
  uint32_t v;
  memcpy(&v, p, 4);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  v = __builtin_bswap32(v);
#endif
  return v;
}

inline uint64_t lane_round(uint64_t acc, uint64_t in) { return rotl(acc + in * P2, 31) * P1; }

inline uint64_t merge(uint64_t h, uint64_t lane) { return (h ^ lane_round(0, lane)) * P1 + P4; }

// Each 32-byte stripe feeds one 8-byte word into each of the four lanes; the lanes are worked on
// in locals and stored back once at the end.
inline void stripes(uint64_t *v, const unsigned char *p, size_t nstripes)
{
  uint64_t a = v[0], b = v[1], c = v[2], d = v[3];
  for(size_t s = 0; s < nstripes; s++, p += 32)
    {
      a = lane_round(a, load64(p));
      b = lane_round(b, load64(p + 8));
      c = lane_round(c, load64(p + 16));
      d = lane_round(d, load64(p + 24));
    }
  v[0] = a, v[1] = b, v[2] = c, v[3] = d;
}
}  // namespace

void stream_checksum::reset()
{
  lane[0]  = P1 + P2;
  lane[1]  = P2;
  lane[2]  = 0;
  lane[3]  = 0 - P1;
  total    = 0;
  npending = 0;
}

void stream_checksum::add(const void *data, size_t n)
{
  const unsigned char *p = static_cast<const unsigned char *>(data);
  total += n;
  // Fewer than 32 bytes in all: the input only joins the pending buffer, e.g. 10 pending plus 20
  // new stay 30 pending.
  if(npending + n < 32)
    {
      if(n)
        memcpy(pending + npending, p, n);
      npending += n;
      return;
    }
  // The pending bytes are first topped up to a full stripe from the front of the input, so stripes
  // follow the stream and not the calls.
  if(npending)
    {
      size_t fill = 32 - npending;
      memcpy(pending + npending, p, fill);
      stripes(lane, pending, 1);
      p += fill;
      n -= fill;
      npending = 0;
    }
  // Whole stripes are read straight from the caller's buffer and the rest becomes the new pending
  // data: 10 pending plus 100 new fill one stripe with 22, take 64 as two more, and leave 14
  // pending.
  stripes(lane, p, n / 32);
  p += n / 32 * 32;
  n %= 32;
  memcpy(pending, p, n);
  npending = n;
}

uint64_t stream_checksum::value() const
{
  uint64_t h;
  // The lanes are merged only once at least one full stripe has gone through them; a shorter
  // stream starts from lane[2] plus P5 instead.
  if(total >= 32)
    {
      h = rotl(lane[0], 1) + rotl(lane[1], 7) + rotl(lane[2], 12) + rotl(lane[3], 18);
      for(uint64_t v : lane)
        h = merge(h, v);
    }
  else
    h = lane[2] + P5;
  h += total;

  // The tail is taken as 8-byte words, then at most one 4-byte word, then single bytes: 13 pending
  // bytes give one word, one half-word and one byte.
  const unsigned char *p = pending, *end = pending + npending;
  for(; p + 8 <= end; p += 8)
    h = rotl(h ^ lane_round(0, load64(p)), 27) * P1 + P4;
  if(p + 4 <= end)
    {
      h = rotl(h ^ load32(p) * P1, 23) * P2 + P3;
      p += 4;
    }
  for(; p < end; p++)
    h = rotl(h ^ *p * P5, 11) * P1;

  h ^= h >> 33;
  h *= P2;
  h ^= h >> 29;
  h *= P3;
  h ^= h >> 32;
  return h;
}
