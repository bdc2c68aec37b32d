/*
 * The name lists of the two list lookups, over the walk: what a step
 * appended, the empty string that closes the list, and a list export's
 * whole course.
 */
#ifndef QMUTIL_RESOLVE_WALK_LISTS_H
#define QMUTIL_RESOLVE_WALK_LISTS_H

#include "resolve/walk_places.h"

/* Bytes of the names at the start of area, before the empty string that
 * closes them, counting only names that end within room. */
QM_INTERNAL uint32_t QMNameListBytes(const uint8_t *area, uint32_t room);

/* Takes over the names that a reader has just written at the write
 * position: the position moves to their closing empty string and room goes
 * down by their bytes. 0, or 2 when the reader wrote no name. */
QM_INTERNAL int32_t QMTakeWrittenNames(QMWalkOutput *output);

/* Closes the list of a list export after its walk: 122 stays 122; when
 * something was found the empty string that closes the list is written and
 * the result is 0, or 122 when there is no room for it; else the walk
 * result. */
QM_INTERNAL int32_t QMFinishNameList(QMWalkOutput *output, int32_t walk_result);

/* A list export once its arguments have passed: sets up the context on the
 * tree name, prepares the search, runs the walk that the mode asks for into
 * the caller's buffer, closes the context, closes the list and emits the
 * rules' exit event with the result. 8, untraced, when no context could be
 * opened. policy_class is null for the scheduled actions. */
QM_INTERNAL int32_t QMCollectNameList(const QMLookupRules *rules, uint32_t mode,
                                      const QMWCHAR *tree_name, uint32_t scope,
                                      const QMWCHAR *object_name, const QMWCHAR *package_class,
                                      const QMWCHAR *policy_class, uint32_t buffer_size,
                                      void *buffer);

/* Runs a list step on the caller's room and write position, and writes the
 * room left back. */
template <typename Step>
QM_INTERNAL int32_t QMRunListStep(uint32_t *room, void *write_position, Step step)
{
    QMWalkOutput output = {.write_position = static_cast<uint8_t *>(write_position), .room = *room};
    const int32_t code = step(&output);
    *room = output.room;
    return code;
}

#endif
