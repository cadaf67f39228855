// qeb-service: asks the service's servers what the player would ask them.
//
//   qeb-service locate
//       runs the locator exchange; prints LOCALE and one SERVICE line per
//       endpoint of every server list; exit 0 when an answer was applied.
//
// Settings come from $QEB_SETTINGS. Standard output carries only the lines
// above; library diagnostics go to standard error.
#include <cstdio>
#include <cstring>
#include <string>

#include "service/app_info.h"
#include "service/locator/service_locator.h"

namespace {

const char* TypeName(int position) {
  return position == 0 ? "default" : position == 1 ? "primary" : "secondary";
}

int Usage() {
  std::fprintf(stderr, "usage: qeb-service locate\n");
  return 2;
}

void PrintServices(CServiceLocator& loc) {
  const _LocaleInfo& locale = loc.GetLocaleInfo();
  std::printf("LOCALE %s %s\n", locale.country.empty() ? "--" : locale.country.c_str(),
              locale.language.c_str());
  for (int i = 0; i < CServiceLocator::kServiceCount; ++i) {
    _ServiceInfo** list = loc.GetServiceInfoList(CServiceLocator::kServiceNames[i]);
    for (int k = 0; list != nullptr && list[k] != nullptr; ++k) {
      std::printf("SERVICE %d \"%s\" %s %s:%u%s\n", i, CServiceLocator::kServiceNames[i], TypeName(k),
                  list[k]->server, static_cast<unsigned>(list[k]->port), list[k]->url);
    }
  }
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  std::string command = argv[1];
  CAppInfo app;
  app.Set("QEBPlayer", "QEBPlayer 1.0", "1.0", 1200);
  if (command == "locate") {
    if (argc != 2) return Usage();
    CServiceLocator loc;
    if (!loc.Initialize(nullptr, &app)) return 1;
    bool applied = loc.Update();
    PrintServices(loc);
    return applied ? 0 : 1;
  }
  return Usage();
}
