// quorletfs-img: what the commands' command lines share. Each command reads
// its options with an OptionParser, which names an option it does not take
// as it was typed; the options that mean the same in every command (the
// output format, -f and -O, -p and -q, -U) are read here, and info, check and
// map, which take INDEX DATA and little else, share one parse.
#pragma once

#include <getopt.h>

#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

namespace img {

// A long option: its name, no_argument or required_argument, and the code
// that OptionParser::next() returns for it: its short option's letter, or a
// letter of its own.
struct LongOption {
    const char *name;
    int has_arg;
    int code;
};

// getopt_long over a command's arguments (argv[0] is the command's name),
// with getopt's own messages off. Operands may come before options, as
// getopt moves them behind.
class OptionParser {
   public:
    OptionParser(int argc, char *argv[], const char *shorts, std::initializer_list<LongOption> longs);

    // The next option's code; '?' for an option not taken, or one whose
    // value is missing; -1 once only operands are left.
    int next();
    // The value of the option last returned, or "".
    const std::string &value() const { return value_; }
    // "unknown option or missing value X" for the option last returned (a
    // '?', or one the command does not take after all): X is "-x" for a
    // letter, also in a cluster such as -qx, where getopt's index still
    // points at the word before; "--name" for a long option, and for one not
    // taken the word as it was typed.
    std::string unknown() const;
    // The operands, once next() has returned -1.
    std::vector<std::string> operands() const;

   private:
    int argc_;
    char **argv_;
    std::string shorts_;
    std::vector<LongOption> longs_;
    std::vector<option> table_;
    std::string value_, last_;
};

// --json and --output (as LongOption codes 'j' and 'o'): whether JSON is
// asked for; nothing for an output format other than human and json.
std::optional<bool> json_output(int code, const std::string &value);
// The message for that: "unknown output format X (human or json)".
std::string unknown_output(const std::string &value);

// -f and -O: true for raw, false for quorlet. Throws an Error, prefix
// first, for another format.
bool raw_format(const std::string &format, const std::string &prefix);

// Whether a command shows its progress bar, from -p and -q: by default where
// standard error is a terminal. Both at once is a usage error, whose message
// is this.
bool progress_shown(bool progress, bool quiet);
inline constexpr const char *PROGRESS_AND_QUIET = "-p shows progress and -q nothing: give one of them";

// The warning of -U, naming what a running server may change meanwhile
// ("shown", "compared", "measured").
void warn_unlocked(const char *what);

// The command line of info, check and map: [options] INDEX DATA.
struct VolumeOptions {
    bool json = false;
    bool all = false;          // map --all
    bool force_share = false;  // -U
    bool quiet = false;        // check -q
    bool force = false;        // check -r --force
    std::string repair;        // check -r: "leaks", "all", or ""
    std::string index, data;
};

// What a command accepts beyond --output, --json, -U and --help.
enum VolumeAccepts { PLAIN = 0, ALL = 1, REPAIR = 2 };

// Returns -1 to go on, else the exit status: 0 once help was printed, 1
// after "quorletfs-img COMMAND: WHY (see --help)".
int parse_volume_options(int argc, char *argv[], const char *help, int accepts, VolumeOptions *options);

}  // namespace img
