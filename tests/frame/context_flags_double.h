// A ReadContextSetting in front of the directory client's own, for the
// set-up tests: a fresh context of the client always starts with the same
// flags word, so the tests choose the word (and the code) that the set-up
// reads here. Calls that are not armed go on to the client.
#ifndef CONTEXT_FLAGS_DOUBLE_H
#define CONTEXT_FLAGS_DOUBLE_H

#include <cstdint>

// The next reads of key 1 give `flags` and return `code` (the word is
// written even with a failure code, so that a set-up that used it anyway
// is caught).
void PresetContextFlags(uint32_t flags, int32_t code);
void ClearContextFlagsPreset();
// Reads of key 1 answered by the preset since it was armed.
uint32_t PresetFlagReads();

#endif
