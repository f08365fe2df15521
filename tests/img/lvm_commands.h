// Running the field's own tools, LVM's among them, to build the disks that
// quorletfs-img's tests read.
#pragma once

#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "support.h"

namespace test {

// Runs argv; throws with what it said when it fails.
inline std::string must(const std::vector<std::string> &argv) {
    Result result = run(argv);
    if (result.status != 0) throw std::runtime_error(argv[0] + " failed: " + result.out + result.err);
    return result.out;
}

inline std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// LVM's commands, seeing only one loop device, with no cache, hints or
// backups, and never activating a volume (this kernel has no
// device-mapper). Their configuration and locks live in dir.
class Lvm {
   public:
    Lvm(const std::string &dir, const std::string &device) : dir_(dir) {
        std::filesystem::create_directories(dir_ + "/etc");
        std::filesystem::create_directories(dir_ + "/run");
        write_file(dir_ + "/etc/lvm.conf",
                   "devices { filter = [ \"a|^" + device +
                       "$|\", \"r|.*|\" ] scan = [ \"/dev\" ] obtain_device_list_from_udev = 0\n"
                       "  use_devicesfile = 0 write_cache_state = 0 hints = \"none\" }\n"
                       "activation { udev_sync = 0 udev_rules = 0 monitoring = 0 }\n"
                       "global { locking_dir = \"" +
                       dir_ + "/run\" }\nbackup { backup = 0 archive = 0 }\n");
    }

    // Runs command, which must succeed; returns what it printed.
    std::string operator()(const std::string &command, const std::vector<std::string> &args) const {
        std::vector<std::string> argv = {
            "env", "LVM_SYSTEM_DIR=" + dir_ + "/etc", "LVM_SUPPRESS_FD_WARNINGS=1", "lvm", command, "--driverloaded",
            "n"};
        argv.insert(argv.end(), args.begin(), args.end());
        return must(argv);
    }

    // A report (pvs, vgs), its lines without headings, its sizes in bytes
    // without a suffix and its fields split by ':'.
    std::vector<std::string> report(const std::string &command, std::vector<std::string> args) const {
        const std::vector<std::string> flags = {"--noheadings", "--nosuffix", "--units", "b", "--separator", ":"};
        args.insert(args.begin(), flags.begin(), flags.end());
        return lines_of((*this)(command, args));
    }

   private:
    std::string dir_;
};

}  // namespace test
