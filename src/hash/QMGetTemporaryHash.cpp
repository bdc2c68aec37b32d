// QMGetTemporaryHash: the MD5 digest of the string keys a scramble of a copy
// of it, and the MD5 digest of the scrambled copy, up to its first zero unit,
// is the hash.
#include <string.h>

#include "frame/platform.h"
#include "frame/scope_guard.h"
#include "frame/events.h"
#include "hash/hash.h"
#include "hash/md5.h"

int32_t QMAPI QMGetTemporaryHash(const QMWCHAR *text, uint8_t *hash_out)
{
    if (text == nullptr || hash_out == nullptr) return QM_ERROR_INVALID_PARAMETER;

    // The string's bytes are its 16-bit units in little-endian order. Both
    // targets are little-endian, so the units are hashed as they lie in
    // memory; a big-endian host would have to swap each unit first.
    const size_t units = qm_wcslen(text);
    const size_t bytes = units * sizeof(QMWCHAR);

    const HANDLE heap = GetProcessHeap();
    uint8_t *const copy =
        static_cast<uint8_t *>(HeapAlloc(heap, HEAP_ZERO_MEMORY, bytes + sizeof(QMWCHAR)));
    if (copy == nullptr) {
        QMEmit({.id = QM_EVENT_HASH_RESULT, .code = QM_ERROR_NOT_ENOUGH_MEMORY});
        return QM_ERROR_NOT_ENOUGH_MEMORY;
    }
    QMScopeGuard release_copy([heap, copy] { HeapFree(heap, 0, copy); });

    uint8_t key[QM_HASH_KEY_BYTES];
    QMMd5Context md5;
    QMBeginMd5(&md5);
    QMAddMd5Bytes(&md5, text, bytes);
    QMFinishMd5(&md5, key);

    memcpy(copy, text, bytes + sizeof(QMWCHAR));
    QMScrambleBuffer(QM_HASH_KEY_BYTES, key, static_cast<uint32_t>(bytes), copy);

    // Scrambling may have turned a unit into 0x0000: only the units before
    // the first one are hashed.
    const size_t scrambled_units = qm_wcslen(reinterpret_cast<const QMWCHAR *>(copy));

    uint8_t digest[QM_MD5_DIGEST_BYTES];
    QMBeginMd5(&md5);
    QMAddMd5Bytes(&md5, copy, scrambled_units * sizeof(QMWCHAR));
    QMFinishMd5(&md5, digest);
    memcpy(hash_out, digest, sizeof digest);

    release_copy.ReleaseNow();
    QMEmit({.id = QM_EVENT_HASH_RESULT, .code = QM_ERROR_SUCCESS});
    return QM_ERROR_SUCCESS;
}
