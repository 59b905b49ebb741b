// The counter of each architecture the Makefile builds for. A new one needs
// its counter here: kClockSource and ReadCounter.

#include "gop/Clock.h"

#include "startup/Library.h"

#if defined(__i386__) || defined(__x86_64__)
const char kClockSource[] = "rdtsc";
UINT64 ReadCounter() {
  UINT32 Low, High;
  // The count comes in EDX:EAX even in 64-bit mode, hence the two halves; volatile keeps the
  // compiler from folding two reads into one.
  __asm__ __volatile__("rdtsc" : "=a"(Low), "=d"(High));
  return (UINT64(High) << 32) | Low;
}
#elif defined(__aarch64__)
const char kClockSource[] = "CNTVCT_EL0";
UINT64 ReadCounter() {
  UINT64 Value;
  // The isb comes first so that the counter is not read ahead of the instructions before it.
  __asm__ __volatile__("isb; mrs %0, cntvct_el0" : "=r"(Value));
  return Value;
}
#elif defined(__arm__)
const char kClockSource[] = "CNTVCT";
UINT64 ReadCounter() {
  UINT32 Low, High;
  __asm__ __volatile__("isb; mrrc p15, 1, %0, %1, c14" : "=r"(Low), "=r"(High));
  return (UINT64(High) << 32) | Low;
}
#elif defined(__riscv)
const char kClockSource[] = "rdtime";
UINT64 ReadCounter() {
  UINT64 Value;
  __asm__ __volatile__("rdtime %0" : "=r"(Value));
  return Value;
}
#else
#error "no counter for this architecture: gop/Clock.cpp needs its kClockSource and ReadCounter"
#endif

UINT64 CalibrateClock() {
  UINT64 Start = ReadCounter();
  gBS->Stall(kCalibrationMicroseconds);
  UINT64 Ticks = ReadCounter() - Start;
  // The factor is the constant 1000000 / 100000 = 10, so no 64-bit division is needed: 2400000
  // ticks become 24000000 a second.
  return Ticks * (1000000 / kCalibrationMicroseconds);
}
