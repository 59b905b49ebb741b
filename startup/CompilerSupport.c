/* Routines the compiler may emit calls to even in freestanding code, for
 * structure copies and initialisation. */

#include <stddef.h>

void *memset(void *Destination, int Value, size_t Count) {
  unsigned char *Bytes = (unsigned char *)Destination;
  while (Count-- > 0) {
    *Bytes++ = (unsigned char)Value;
  }
  return Destination;
}

void *memcpy(void *Destination, const void *Source, size_t Count) {
  unsigned char *To = (unsigned char *)Destination;
  const unsigned char *From = (const unsigned char *)Source;
  while (Count-- > 0) {
    *To++ = *From++;
  }
  return Destination;
}
