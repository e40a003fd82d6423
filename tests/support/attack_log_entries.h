// Reading an attack-log file back in tests.
#ifndef VARNGUARD_TESTS_SUPPORT_ATTACK_LOG_ENTRIES_H_
#define VARNGUARD_TESTS_SUPPORT_ATTACK_LOG_ENTRIES_H_

#include <filesystem>
#include <string>
#include <vector>

namespace varnguard::testing {

// The entries of the attack-log file `file` after its settings table, each
// without its time stamp and "<br>", leaving out the "<br>" separators that
// the engine writes when it loads.  Empty when the file is missing.
std::vector<std::string> AttackLogEntries(const std::filesystem::path& file);

}  // namespace varnguard::testing

#endif  // VARNGUARD_TESTS_SUPPORT_ATTACK_LOG_ENTRIES_H_
