#pragma once
// The memory a load leaves behind, given back to the system.
//
// ReleaseIdleMemory, once a load has gone: the idle blocks of every
// BlockPool, then the free pages of every heap arena of the C library (each
// thread that allocated may have an arena of its own, which keeps its freed
// memory otherwise). Costs a walk over the arenas: for the end of a peak,
// not for every job.
//
// FixHeapThresholds, once at the start of a program: keeps the C library's
// mmap and trim thresholds at their defaults (128 KiB). Left to itself the
// library raises both after the first large block is freed (to 2x and 4x
// that block's size), and from then on large blocks come from the arenas
// and free room at an arena's top below the raised threshold is never
// returned, not even by ReleaseIdleMemory: a load of large buffers then
// leaves a few hundred KiB resident in every arena.

void ReleaseIdleMemory();
void FixHeapThresholds();
