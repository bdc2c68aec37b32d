// Scrambles a buffer with a rolling key: each data byte is XORed with a mask
// from the key byte at the current position, and that key byte then takes
// in its neighbour. Key bytes are kept non-zero throughout.
#include "hash/hash.h"

void QMScrambleBuffer(uint32_t key_length, uint8_t *key, uint32_t data_length, uint8_t *data)
{
    for (uint32_t k = 0; k < key_length; ++k)
        if (key[k] == 0) key[k] = 1;

    uint32_t position = 0;
    for (uint32_t i = 0; i < data_length; ++i) {
        const uint8_t mask = static_cast<uint8_t>(key[0] * position) ^ key[position];
        data[i] = static_cast<uint8_t>(data[i] ^ mask);

        const uint8_t next = position + 1 < key_length ? key[position + 1] : key[0];
        const uint8_t updated = static_cast<uint8_t>(key[position] + next);
        key[position] = updated == 0 ? 1 : updated;

        if (++position == key_length) position = 0;
    }
}
