/*
 * Reads command lines for the commands in two layers. OptionParser wraps getopt_long and remembers
 * the value and spelling of the last option, so that callers can name it in an error.
 * parse_volume_options runs that parser for the commands that take INDEX DATA, and the small
 * helpers turn shared options into values or messages. getopt keeps its position in global
 * variables, so one parser must be finished before another is built, and operands are read after
 * next has returned -1.
 */
#include "img/options.h"

#include <unistd.h>

#include <cstdio>

#include "img/file.h"

namespace img {

namespace {

// getopt_long is given codes from here on for the long options, so that a
// long option's failure (optopt is then its code, or 0 for a name it does
// not know) is never taken for a short option's (optopt its letter).
constexpr int LONG_CODES = 256;

}  // namespace

// Builds the table for getopt_long, where each long option's code is LONG_CODES plus its index in
// longs_. The table keeps the name pointers without copying the text, so the names must outlive
// the parser.
OptionParser::OptionParser(int argc, char *argv[], const char *shorts, std::initializer_list<LongOption> longs)
    : argc_(argc), argv_(argv), shorts_(shorts), longs_(longs) {
    for (size_t i = 0; i < longs_.size(); i++)
        table_.push_back({longs_[i].name, longs_[i].has_arg, nullptr, LONG_CODES + static_cast<int>(i)});
    // getopt_long finds the end of the table by this all-zero entry.
    table_.push_back({nullptr, 0, nullptr, 0});
    // Starts the scan after argv[0], the command's name, wherever an earlier scan left off.
    optind = 1;
    opterr = 0;
}

// Turns getopt's result back into the caller's code and notes how the option is spelled. In
// parse_volume_options --all is at index 2, so getopt_long returns 258, and next returns 'a' with
// last_ set to --all.
int OptionParser::next() {
    int c = getopt_long(argc_, argv_, shorts_.c_str(), table_.data(), nullptr);
    // optarg is null for an option without a value, and a string cannot be built from null.
    value_ = optarg != nullptr ? optarg : "";
    if (c >= LONG_CODES) {
        const LongOption &found = longs_[static_cast<size_t>(c - LONG_CODES)];
        last_ = std::string("--") + found.name;
        return found.code;
    }
    if (c == '?') {
        // optopt is a short option's letter; for a long option it is its
        // code, or 0 for a name it does not know, and the word that named it
        // is the last one taken.
        last_ = optopt > 0 && optopt < LONG_CODES ? std::string("-") + static_cast<char>(optopt) : argv_[optind - 1];
    } else if (c != -1) {
        last_ = std::string("-") + static_cast<char>(c);
    }
    return c;
}

std::string OptionParser::unknown() const { return "unknown option or missing value " + last_; }

// getopt_long has by now moved the operands behind the options, so they run from optind to the
// end.
std::vector<std::string> OptionParser::operands() const { return {argv_ + optind, argv_ + argc_}; }

// The code is tested first because --json carries no value to compare.
std::optional<bool> json_output(int code, const std::string &value) {
    if (code == 'j' || value == "json") return true;
    if (value == "human") return false;
    return std::nullopt;
}

std::string unknown_output(const std::string &value) { return "unknown output format " + value + " (human or json)"; }

bool raw_format(const std::string &format, const std::string &prefix) {
    if (format == "raw") return true;
    if (format == "quorlet") return false;
    throw Error(prefix + "unknown format " + format + " (raw or quorlet)");
}

// An explicit -p wins before quiet or the terminal is looked at.
bool progress_shown(bool progress, bool quiet) { return progress || (!quiet && isatty(STDERR_FILENO) != 0); }

void warn_unlocked(const char *what) {
    fprintf(stderr,
            "quorletfs-img: warning: -U reads without the lock; a running server may change what is %s while it "
            "is read\n",
            what);
}

// Fills options as it goes, so after a status other than -1 they may be half set and must not be
// used. The accepts bits decide which letters are taken: -q under map, which passes ALL, falls
// through to the last branch and is refused like an unknown option.
int parse_volume_options(int argc, char *argv[], const char *help, int accepts, VolumeOptions *options) {
    OptionParser parser(argc, argv, "hUqr:",
                        {{"json", no_argument, 'j'},
                         {"output", required_argument, 'o'},
                         {"all", no_argument, 'a'},
                         {"force-share", no_argument, 'U'},
                         {"repair", required_argument, 'r'},
                         {"quiet", no_argument, 'q'},
                         {"help", no_argument, 'h'},
                         {"force", no_argument, 'F'}});
    // Returns 1 so that a caller can print the reason and leave in one statement.
    auto refuse = [argv](const std::string &why) {
        fprintf(stderr, "quorletfs-img %s: %s (see --help)\n", argv[0], why.c_str());
        return 1;
    };
    for (int c; (c = parser.next()) != -1;) {
        const std::string &value = parser.value();
        if (c == 'h') {
            fputs(help, stdout);
            return 0;
        } else if (c == 'j' || c == 'o') {
            std::optional<bool> json = json_output(c, value);
            if (!json) return refuse(unknown_output(value));
            options->json = *json;
        } else if (c == 'U') {
            options->force_share = true;
        } else if (c == 'a' && (accepts & ALL) != 0) {
            options->all = true;
        } else if (c == 'q' && (accepts & REPAIR) != 0) {
            options->quiet = true;
        } else if (c == 'r' && (accepts & REPAIR) != 0 && (value == "leaks" || value == "all")) {
            options->repair = value;
        } else if (c == 'r' && (accepts & REPAIR) != 0) {
            return refuse("-r takes leaks or all, not " + value);
        } else if (c == 'F' && (accepts & REPAIR) != 0) {
            options->force = true;
        } else {
            // Also an option that this command does not take.
            return refuse(parser.unknown());
        }
    }
    std::vector<std::string> operands = parser.operands();
    if (operands.size() != 2) return refuse("expects INDEX DATA");
    // Combinations are checked after the loop, so the order in which the options were typed does
    // not matter.
    if (options->force_share && !options->repair.empty())
        return refuse("-r changes the volume and needs its lock; it cannot go with -U");
    if (options->force && options->repair.empty()) return refuse("--force goes with -r");
    options->index = operands[0];
    options->data = operands[1];
    // Comes after every check, so a refused command line prints its reason without this warning.
    if (options->force_share) warn_unlocked("shown");
    return -1;
}

}  // namespace img
