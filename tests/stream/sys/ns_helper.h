// Runs one test again in a child process inside fresh network, mount and
// host-name namespaces, so it may bind fixed ports on 127.0.0.x, see its
// own /etc/hosts, /etc/resolv.conf and host name without touching the
// machine.
#pragma once

#include <string>
#include <vector>

namespace qeb::test {

struct NamespaceOptions {
  std::string hosts;                   // /etc/hosts text inside; empty keeps the file
  std::string hostname;                // host name inside; empty keeps it
  std::string resolvConf;              // /etc/resolv.conf text inside; empty keeps the file
  std::vector<std::string> ipCommands; // extra "ip ..." arguments run after lo is up

  NamespaceOptions& Hosts(std::string text) { hosts = std::move(text); return *this; }
  NamespaceOptions& Hostname(std::string name) { hostname = std::move(name); return *this; }
  NamespaceOptions& ResolvConf(std::string text) { resolvConf = std::move(text); return *this; }
  NamespaceOptions& Ip(std::string args) { ipCommands.push_back(std::move(args)); return *this; }
};

// In the parent: runs the current test (alone, in a new process) in the namespaces, reports the
// child's failure as a failure of this test and returns true (the caller
// returns at once). Inside the child: returns false (the caller goes on).
bool RerunInNamespace(const NamespaceOptions& options = {});

}  // namespace qeb::test

#define QEB_RUN_IN_NAMESPACE(...) \
  if (::qeb::test::RerunInNamespace(__VA_ARGS__)) return
