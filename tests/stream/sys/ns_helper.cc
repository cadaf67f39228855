/*
 * Reruns the current gtest test in a child started by unshare with new network, mount and
 * host-name namespaces. The parent builds a sh script that sets the namespace up and then execs
 * this same program filtered to the one test, with an environment variable holding that test's
 * name. In the child the variable matches, so the call returns false and the test body runs there.
 */
#include "ns_helper.h"

#include "common/test_util.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>

namespace qeb::test {
namespace {

constexpr const char* kInsideVar = "QEB_TEST_IN_NAMESPACE";

// Wraps s in single quotes for sh; each ' becomes '\'' (close, escaped quote, reopen), so it's
// turns into 'it'\''s'.
std::string quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

}  // namespace

bool RerunInNamespace(const NamespaceOptions& options) {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string filter = std::string(info->test_suite_name()) + "." + info->name();
  // The variable names the one test the child runs, so a whole run of the
  // program still gives every such test a fresh process of its own.
  const char* inside = std::getenv(kInsideVar);
  if (inside != nullptr && filter == inside) return false;

  char exe[PATH_MAX] = {};
  // readlink does not terminate the text; the zeroed buffer and the size - 1 limit keep a
  // terminator in place.
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) {
    ADD_FAILURE() << "cannot find the test program";
    return true;
  }
  // The child bind-mounts files written here, so dir must live until RunCommand returns.
  TempDir dir;
  // set -e stops the script at the first failing setup command, before the exec, so rc comes back
  // nonzero.
  std::string script = "set -e; ip link set lo up; ";
  for (const auto& c : options.ipCommands) script += "ip " + c + "; ";
  if (!options.hosts.empty()) {
    WriteFile(dir.file("hosts"), options.hosts);
    script += "mount --bind " + quote(dir.file("hosts")) + " /etc/hosts; ";
  }
  if (!options.resolvConf.empty()) {
    WriteFile(dir.file("resolv.conf"), options.resolvConf);
    script += "mount --bind " + quote(dir.file("resolv.conf")) + " /etc/resolv.conf; ";
  }
  if (!options.hostname.empty()) script += "hostname " + quote(options.hostname) + "; ";
  script += std::string(kInsideVar) + "=" + quote(filter) + " exec " + quote(exe) + " --gtest_filter=" +
            quote(filter) + " --gtest_color=no";
  std::string out;
  // The whole script is passed as one quoted argument; its own quoted pieces survive because quote
  // escapes their single quotes, and 2>&1 brings the child's errors into out.
  int rc = RunCommand("unshare -n -m -u sh -c " + quote(script) + " 2>&1", &out);
  EXPECT_EQ(rc, 0) << "test in namespace failed:\n" << out;
  return true;
}

}  // namespace qeb::test
