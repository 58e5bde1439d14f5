#include "io/io_fields.h"

#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>

#include "data/dtypes.h"
#include "data/macros.h"
#include "io/half.h"
#include "io/hdf5_util.h"

static_assert(sizeof(MyFloat) == sizeof(double) && sizeof(MyDouble) == sizeof(double), "floating fields are held as doubles");
static_assert(sizeof(MyIDType) == 4 && sizeof(MyIntPosType) == 8, "identifiers and integer positions have fixed sizes");

namespace
{
// In the order of types_in_memory.
const io_memory_type MemoryTypes[] = {
    {sizeof(int), true, false, [] { return H5T_NATIVE_INT; }},                 // MEM_INT
    {sizeof(long long), true, false, [] { return H5T_NATIVE_INT64; }},         // MEM_INT64
    {sizeof(MyIDType), true, true, [] { return H5T_NATIVE_UINT32; }},          // MEM_MY_ID_TYPE
    {sizeof(MyIntPosType), true, true, [] { return H5T_NATIVE_UINT64; }},      // MEM_MY_INTPOS_TYPE
    {sizeof(float), false, false, [] { return H5T_NATIVE_FLOAT; }},            // MEM_FLOAT
    {sizeof(double), false, false, [] { return H5T_NATIVE_DOUBLE; }},          // MEM_DOUBLE
    {sizeof(MyFloat), false, false, [] { return H5T_NATIVE_DOUBLE; }},         // MEM_MY_FLOAT
    {sizeof(MyDouble), false, false, [] { return H5T_NATIVE_DOUBLE; }},        // MEM_MY_DOUBLE
    {sizeof(long long), true, false, [] { return H5T_NATIVE_INT64; }},         // MEM_MY_FILEOFFSET
};
static_assert(sizeof(MemoryTypes) / sizeof(MemoryTypes[0]) == MEM_MY_FILEOFFSET + 1, "one row per memory type");

// In the order of types_in_file; the sizes are those of the HDF5 types, in
// every format.
const io_file_type FileTypes[] = {
    {0, false, nullptr},                                  // FILE_NONE
    {4, true, [] { return H5T_NATIVE_INT; }},             // FILE_INT
    {8, true, [] { return H5T_NATIVE_INT64; }},           // FILE_INT64
    {4, false, [] { return H5T_NATIVE_FLOAT; }},          // FILE_MY_IO_FLOAT
    {2, false, [] { return Halfprec_memtype; }},          // FILE_HALF
    {4, true, [] { return H5T_NATIVE_UINT32; }},          // FILE_MY_ID_TYPE
    {8, true, [] { return H5T_NATIVE_UINT64; }},          // FILE_MY_INTPOS_TYPE
    {8, false, [] { return H5T_NATIVE_DOUBLE; }},         // FILE_DOUBLE
    {4, false, [] { return H5T_NATIVE_FLOAT; }},          // FILE_FLOAT
};
static_assert(sizeof(FileTypes) / sizeof(FileTypes[0]) == FILE_FLOAT + 1, "one row per file type");

template <class From, class To>
void convert_values(const char *src, char *target, long long n)
{
  for(long long i = 0; i < n; i++)
    {
      From a;
      memcpy(&a, src + sizeof(From) * i, sizeof(From));
      To b = static_cast<To>(a);
      memcpy(target + sizeof(To) * i, &b, sizeof(To));
    }
}

// Narrowing keeps only values that fit: a clipped identifier or count is
// silently wrong data.
template <class From, class To>
long long narrow_values(const char *src, char *target, long long n)
{
  for(long long i = 0; i < n; i++)
    {
      From a;
      memcpy(&a, src + sizeof(From) * i, sizeof(From));
      bool fits = a <= static_cast<From>(std::numeric_limits<To>::max());
      if constexpr(std::is_signed<From>::value)
        fits = fits && a >= static_cast<From>(std::numeric_limits<To>::min());
      if(!fits)
        return i;
      To b = static_cast<To>(a);
      memcpy(target + sizeof(To) * i, &b, sizeof(To));
    }
  return -1;
}

// Floating conversions by the sizes of one value, S and T bytes.
template <class From>
bool convert_from(int T, const char *src, char *target, long long n)
{
  using half_float::half;
  switch(T)
    {
      case 2:
        convert_values<From, half>(src, target, n);
        return true;
      case 4:
        convert_values<From, float>(src, target, n);
        return true;
      case 8:
        convert_values<From, double>(src, target, n);
        return true;
    }
  return false;
}
}  // namespace

const io_memory_type &memory_type_of(enum types_in_memory t)
{
  if(t < MEM_INT || t > MEM_MY_FILEOFFSET)
    FATAL_ERROR("ERROR: Type not found!\n");
  return MemoryTypes[t];
}

const io_file_type &file_type_of(enum types_in_file t)
{
  if(t <= FILE_NONE || t > FILE_FLOAT)
    FATAL_ERROR("undefined type");
  return FileTypes[t];
}

// The conversion is chosen by the per-value sizes (element size divided by the
// values per element), so a two-component half field is not mistaken for a
// float one.
long long convert_field_values(const IO_Field &f, const char *src, int src_bytes_per_element, char *target,
                               int target_bytes_per_element, int len)
{
  int vpb     = f.values_per_block;
  int S       = src_bytes_per_element / vpb;
  int T       = target_bytes_per_element / vpb;
  long long n = (long long)len * vpb;

  const io_memory_type &m = memory_type_of(f.type_in_memory);
  if(m.integer)
    {
      if(T > S)
        {
          if(T != 2 * S)
            FATAL_ERROR("something is odd here: target_bytes_per_element=%d != 2 * src_bytes_per_element=%d", target_bytes_per_element,
                        src_bytes_per_element);
          // unsigned quantities are zero-extended, signed ones sign-extended
          if(m.is_unsigned)
            convert_values<uint32_t, uint64_t>(src, target, n);
          else
            convert_values<int32_t, int64_t>(src, target, n);
          return -1;
        }
      if(S != 2 * T)
        FATAL_ERROR("something is odd here: src_bytes_per_element=%d != 2 * target_bytes_per_element=%d", src_bytes_per_element,
                    target_bytes_per_element);
      return m.is_unsigned ? narrow_values<uint64_t, uint32_t>(src, target, n) : narrow_values<int64_t, int32_t>(src, target, n);
    }

  // float <-> double, half -> float or double, float or double -> half
  bool done = false;
  if(S != T)
    switch(S)
      {
        case 2:
          done = T != 2 && convert_from<half_float::half>(T, src, target, n);
          break;
        case 4:
          done = convert_from<float>(T, src, target, n);
          break;
        case 8:
          done = convert_from<double>(T, src, target, n);
          break;
      }
  if(!done)
    FATAL_ERROR("Strange conversion requested: target_bytes_per_element=%d  src_bytes_per_element=%d\n", target_bytes_per_element,
                src_bytes_per_element);
  return -1;
}
