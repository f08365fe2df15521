// How long the mounted tests that loop run: small by default, so that the
// suite stays quick; given on the command line for a soak run, e.g.
//   mount_tests --gtest_filter='CheckerTest.*' --operations=1000000
//   mount_tests --gtest_filter='*KilledServer*' --kills=500
#pragma once

namespace soak {

extern long operations;  // CheckerTest: operations in all, over several mounts
extern long kills;       // ReliabilityTest.KilledServerLosesNothingAcknowledged

}  // namespace soak
