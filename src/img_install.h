// quorletfs-img: writing a convert's destination and putting it in place so
// that no interruption leaves an index beside a data file it was not
// written for.
//
// Each new file is written under NAME.convert-tmp and, once complete and
// synced, renamed to NAME.convert-new: the data file first, then the index.
// The old index is then removed, the new data file renamed into place, and
// the new index last. A data file without an index, beside a completed
// INDEX.convert-new, is an interrupted convert; complete_interrupted()
// finishes it. Before the old index goes, the old volume is whole.
#pragma once

#include <string>

#include "img_volume.h"

namespace img {

std::string writing_name(const std::string &path);  // path + ".convert-tmp"
std::string ready_name(const std::string &path);    // path + ".convert-new"

// The name that path finally leads to through symbolic links; it need not
// exist.
std::string resolve_links(const std::string &path);

// True when the index is missing and a convert's completed new index waits
// beside it.
bool convert_interrupted(const std::string &index_path);

// Moves an interrupted convert's files into place; false when there was
// none.
bool complete_interrupted(const std::string &index_path, const std::string &data_path);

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
