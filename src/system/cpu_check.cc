// Start-up check that the processor has the instruction sets the code was
// compiled for. It runs as the first constructor of the program, before any
// code that may use them, and is itself compiled for the baseline of the
// architecture: a build for a wider processor stops here with a message
// instead of an illegal-instruction signal somewhere later.
#include <unistd.h>

#include <cstdio>
#include <cstring>

#if defined(__x86_64__) && defined(__GNUC__)

#pragma GCC push_options
#pragma GCC target("arch=x86-64")

namespace
{
struct instruction_set
{
  const char *name;
  bool present;
};

// The instruction sets the compiler was told to use, as the processor
// reports them; the names are those of the compiler's processor check.
int instruction_sets_of_build(instruction_set *s)
{
  int n = 0;
#define VORTAN_ISA(name) s[n++] = instruction_set{name, __builtin_cpu_supports(name) != 0}
#ifdef __SSE3__
  VORTAN_ISA("sse3");
#endif
#ifdef __SSSE3__
  VORTAN_ISA("ssse3");
#endif
#ifdef __SSE4_1__
  VORTAN_ISA("sse4.1");
#endif
#ifdef __SSE4_2__
  VORTAN_ISA("sse4.2");
#endif
#ifdef __POPCNT__
  VORTAN_ISA("popcnt");
#endif
#ifdef __AVX__
  VORTAN_ISA("avx");
#endif
#ifdef __AVX2__
  VORTAN_ISA("avx2");
#endif
#ifdef __FMA__
  VORTAN_ISA("fma");
#endif
#ifdef __BMI__
  VORTAN_ISA("bmi");
#endif
#ifdef __BMI2__
  VORTAN_ISA("bmi2");
#endif
#ifdef __AVX512F__
  VORTAN_ISA("avx512f");
#endif
#ifdef __AVX512DQ__
  VORTAN_ISA("avx512dq");
#endif
#ifdef __AVX512CD__
  VORTAN_ISA("avx512cd");
#endif
#ifdef __AVX512BW__
  VORTAN_ISA("avx512bw");
#endif
#ifdef __AVX512VL__
  VORTAN_ISA("avx512vl");
#endif
#ifdef __AVX512IFMA__
  VORTAN_ISA("avx512ifma");
#endif
#ifdef __AVX512VBMI__
  VORTAN_ISA("avx512vbmi");
#endif
#ifdef __AVX512VBMI2__
  VORTAN_ISA("avx512vbmi2");
#endif
#ifdef __AVX512VNNI__
  VORTAN_ISA("avx512vnni");
#endif
#ifdef __AVX512BITALG__
  VORTAN_ISA("avx512bitalg");
#endif
#ifdef __AVX512VPOPCNTDQ__
  VORTAN_ISA("avx512vpopcntdq");
#endif
#ifdef __AVX512BF16__
  VORTAN_ISA("avx512bf16");
#endif
#ifdef __AVX512FP16__
  VORTAN_ISA("avx512fp16");
#endif
#undef VORTAN_ISA
  return n;
}

__attribute__((constructor(101))) void check_instruction_sets()
{
  __builtin_cpu_init();
  instruction_set s[32];
  const int n = instruction_sets_of_build(s);
  char missing[512] = "";
  for(int k = 0; k < n; k++)
    if(!s[k].present)
      {
        if(missing[0])
          strncat(missing, " ", sizeof missing - strlen(missing) - 1);
        strncat(missing, s[k].name, sizeof missing - strlen(missing) - 1);
      }
  if(!missing[0])
    return;
  fprintf(stderr,
          "This program was built for a processor with instruction sets that this one lacks: %s.\n"
          "Build it on a machine of the kind that runs it, or configure with -DVORTAN_PORTABLE=ON.\n",
          missing);
  fflush(stderr);
  _exit(1);
}
}  // namespace

#pragma GCC pop_options

#endif

// Referenced at link time so that the check is part of every program.
extern "C" {
int vortan_cpu_check_anchor = 0;
}
