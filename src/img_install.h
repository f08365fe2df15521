// quorletfs-img: writing a convert's destination and putting it in place so
// that no interruption leaves an index beside a data file it was not
// written for.
//
// Each new file is written under NAME.convert-tmp and, once complete and
// synced, renamed to NAME.convert-new: the data file first, then the index.
// The old index is then removed, the new data file renamed into place, and
// the new index last. A data file without an index, beside a completed
// INDEX.convert-new, is an interrupted convert; so are both new files
// waiting beside the old pair. complete_interrupted() finishes it. Before the
// old index goes, the old volume is whole.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "img_volume.h"

namespace img {

std::string writing_name(const std::string &path);  // path + ".convert-tmp"
std::string ready_name(const std::string &path);    // path + ".convert-new"

// The name that path finally leads to through symbolic links; it need not
// exist.
std::string resolve_links(const std::string &path);

// True when a convert's completed new index waits beside the index, whether
// the old index is gone or still there: an interrupted convert, which the
// server refuses to start on.
bool convert_waits(const std::string &index_path);

// text as one word of a POSIX shell: as it is when it needs no quoting, else
// in single quotes.
std::string shell_quote(const std::string &text);

// The one command that completes an interrupted convert into the pair, with
// the paths quoted for the shell: "quorletfs-img convert -O quorlet INDEX
// DATA INDEX DATA". It moves the waiting files into place and does nothing
// else, with or without --force; the convert's own command line does the
// same.
std::string completion_command(const std::string &index_path, const std::string &data_path);

// Moves an interrupted convert's files into place: the new index waits
// beside a data file with no index, or the whole new pair waits beside the
// old one (the convert stopped before the old index was removed). False
// when there was none.
bool complete_interrupted(const std::string &index_path, const std::string &data_path);

// A file that an ended convert into the pair left behind, which the next
// convert (or sparsify) into it removes: NAME.convert-tmp of either file, or
// a new data file that waits with no new index beside the index.
struct Leftover {
    std::string path;
    off_t length = 0;
    off_t disk_size = 0;  // what its blocks take
};

std::vector<Leftover> convert_leftovers(const std::string &index_path, const std::string &data_path);

// Throws when INDEX.convert-new is the index of an interrupted convert whose
// data file is already in place but an index has appeared beside it since
// (a server started on the pair): removing it would lose the only map of
// that data file.
void refuse_orphaned_new_index(const std::string &index_path, const std::string &data_path);

// A destination file: written under writing_name(path), which a signal
// removes, and locked, so that no server starts on it before the convert
// ends.
struct Output {
    Output() = default;
    ~Output();
    Output(const Output &) = delete;
    Output &operator=(const Output &) = delete;

    std::string path;  // the final name, links followed
    Fd fd;
    Fd old;                 // the file it replaces, locked
    bool replaces = false;  // something is at path now
    int slot = -1;          // its place in the names a signal removes
};

// Makes SIGINT, SIGTERM, SIGHUP and SIGPIPE remove the files being written. Call it
// before the first open_output.
void remove_on_signal();

// Creates the file that will become path (slot 0 or 1). An existing file is
// replaced only with force; it is locked exclusively unless held_by_us (it
// is a source this process has locked), and its mode and owner carry over.
// Leftovers of an earlier convert that was ended are removed.
void open_output(Output &out, const std::string &path, int slot, bool force, bool held_by_us);

// Syncs the finished files and puts them in place. From the first rename on,
// the signals above wait until the process ends.
void install_raw(Output &image);
void install_volume(Output &index, Output &data);

}  // namespace img
