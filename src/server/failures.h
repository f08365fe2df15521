// Failed writes and syncs as each open of the served file hears of them:
// once each, at its next sync, whoever syncs first, as the kernel keeps the
// writeback errors of a file (errseq): each open file holds a mark of what
// it has heard, taken when it opens and advanced when it is told. Knows
// nothing of the backing files: the store records its failures here and
// asks at each sync. Safe on several threads at once; takes a lock of its
// own, which the store may take while holding its locks.
#pragma once

#include <cstdint>

namespace failures {

struct Mark {
    uint64_t heard;
};

// The mark of a file opened now. A failure that no open file has heard of
// yet is heard by it too, as Linux gives an unseen writeback error to a
// file opened after it: the writer may have closed its file without a sync,
// and the next sync, whoever's, must still tell. One already heard of is
// history to it.
Mark sample();

// A failure, as its negated errno, that every open file is to hear of.
void record(int error);

// What the file with this mark is told at a sync: own_error, the failure of
// this very sync (recorded first, for the others to hear of), when there is
// one; else the latest failure recorded since its mark, once; else 0. The
// mark then covers every failure recorded so far.
int check_and_advance(Mark *mark, int own_error);

// Forgets the failures recorded so far, for a new volume: those of files
// served before are not its own.
void forget();

}  // namespace failures
