/*
 * The reading of "DM:Policy" shared by the reference readers: every value of
 * the attribute, through every reply part, each handed as a
 * DirPolicyReference to the reader's own test. What differs between the
 * readers is passed in.
 */
#ifndef QMUTIL_REFERENCE_FRAME_H
#define QMUTIL_REFERENCE_FRAME_H

#include "frame/internal.h"
#include "frame/platform.h"

/* One reader's part of the reading, built with designated initialisers: a
 * member left out is null or 0. */
struct QMReferenceReader {
    /* Emitted with the name and the directory code when ReadEntry fails. */
    uint32_t read_error_event = 0;
    /* Result when a transfer buffer is refused; 0 passes the directory's
     * code on. */
    int32_t refused_buffer_code = 0;
    /* Result when a value block is refused; the reading ends there. */
    int32_t refused_block_code = 0;
    /* Tests and uses one reference and returns the code it gives; sets
     * *done once the reader has what it needs, which ends the reading. */
    int32_t (*examine)(void *state, const DirPolicyReference *reference, bool *done) = nullptr;
    void *state = nullptr;
    /* When not null: set when the directory answered the object's read (a
     * ReadEntry gave a part, or said that the object or its "DM:Policy" is
     * not there), cleared when no read got that far (a refused transfer
     * buffer, or ReadEntry failing with any other code). */
    bool *answered = nullptr;
};

/* A reference's strings: an absent one counts as empty. */
QM_INTERNAL inline bool QMIsEmptyText(const QMWCHAR *text) { return text == nullptr || text[0] == 0; }

/* Reads the "DM:Policy" values of the named object until the read is
 * complete, ReadEntry fails, a value block is refused or the reader is done.
 * Returns the code of the last step that gave one: the last value examined,
 * a failed directory operation or a refused buffer or block; 0 when the
 * reply held no value to examine. */
QM_INTERNAL int32_t QMReadPolicyReferences(DirContext context, const QMWCHAR *name,
                                           const QMReferenceReader *reader);

#endif
