#pragma once

#include <malloc.h>

namespace zanvo {

/// Keeps blocks of 1 MiB and more mapped on their own, so that freeing one gives
/// its memory back.
///
/// A sharing host allocates and frees a screen-sized picture or two for every
/// frame (8 MiB at 1920 × 1080) on whichever pool thread encodes it. glibc
/// raises its mmap threshold to the size of the first such block freed, and
/// from then on every later one comes from the per-thread arenas, where the
/// freed blocks of dozens of threads stay resident: with one viewer a host
/// went from 150 to 370 MiB, 146 MiB of it free chunks spread over 66 arenas.
/// A fixed threshold also stops that adjustment (250 MiB then). Call it first
/// thing in `main`, before any thread starts.
inline void keepLargeAllocationsMapped() { mallopt(M_MMAP_THRESHOLD, 1 << 20); }

}  // namespace zanvo
