/*
 * MD5 message digest (RFC 1321): begin, add bytes in pieces of any size,
 * finish. Finishing wipes the context. Needs no heap and no run-time support.
 */
#ifndef QMUTIL_MD5_H
#define QMUTIL_MD5_H

#include "frame/internal.h"

#include <stddef.h>
#include <stdint.h>

#define QM_MD5_DIGEST_BYTES 16u
#define QM_MD5_BLOCK_BYTES 64u

struct QMMd5Context {
    uint32_t state[4];
    uint64_t byte_count;                  /* message bytes added so far */
    /* a partial block, byte_count % 64 bytes long; held in words so that the
       wipe takes few stores, and reached byte by byte */
    uint64_t pending[QM_MD5_BLOCK_BYTES / 8];
};

QM_INTERNAL void QMBeginMd5(QMMd5Context *context);
QM_INTERNAL void QMAddMd5Bytes(QMMd5Context *context, const void *data, size_t length);
/* Writes the 16-byte digest and wipes the context. */
QM_INTERNAL void QMFinishMd5(QMMd5Context *context, uint8_t digest[QM_MD5_DIGEST_BYTES]);

#endif
