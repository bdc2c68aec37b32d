/*
 * The temporary hash's internal routines.
 */
#ifndef QMUTIL_HASH_H
#define QMUTIL_HASH_H

#include "frame/internal.h"

#include <stdint.h>

#define QM_HASH_KEY_BYTES 16u

/* Scrambles data in place with a key that changes as it goes; key_length is
 * at least 1 (the library passes 16). Zero key bytes become 1 first, so a
 * data length of 0 changes only those. */
QM_INTERNAL void QMScrambleBuffer(uint32_t key_length, uint8_t *key, uint32_t data_length,
                                  uint8_t *data);

#endif
