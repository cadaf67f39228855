// PullOutApp: shows one service page in a window of its own, steered by a
// controlling program through a System V message queue (see README).
//
// Threads: the GTK main thread runs the windows, the watchdog timer and all
// web view callbacks; the command thread only receives records and queues
// each one for the main thread with g_idle_add.
#include <gtk/gtk.h>
#include <libintl.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/settings.h"
#include "pullout/app/pullout_window.h"
#include "pullout/command_receiver.h"
#include "pullout/pages.h"
#include "pullout/qeb_main.h"
#include "pullout/single_run.h"

namespace {

using namespace qeb::pullout;

constexpr char kDomain[] = "PullOutApp";

struct PendingCommand {
  QEBMain* main;
  PullOutRecord record;
};

gboolean ApplyCommand(gpointer data) {
  auto* p = static_cast<PendingCommand*>(data);
  p->main->DoCommand(p->record);
  delete p;
  return G_SOURCE_REMOVE;
}

struct Watchdog {
  QEBMain* main;
  SingleRunWatch watch;
};

gboolean CheckQEBMain(gpointer data) {
  auto* w = static_cast<Watchdog*>(data);
  const SingleRunWatch::Result r = w->watch.isFirstRun();
  if (r == SingleRunWatch::Result::Failed) {
    std::fflush(nullptr);
    std::_Exit(w->watch.exitStatus());
  }
  w->main->CheckQEBMain(r == SingleRunWatch::Result::Running);
  return G_SOURCE_CONTINUE;
}

// The page language: our own translation of the key "QEBLanguage", English
// when there is none.
std::string Language() {
  const char* lang = dgettext(kDomain, "QEBLanguage");
  if (!lang || !*lang || std::strcmp(lang, "QEBLanguage") == 0) return "en";
  return lang;
}

}  // namespace

int main(int argc, char** argv) {
  std::setlocale(LC_ALL, "");
  bindtextdomain(kDomain, QEB_LOCALEDIR);
  bind_textdomain_codeset(kDomain, "UTF-8");
  gtk_init(&argc, &argv);

  const std::string signinHost =
      qeb::settings::GetString("pullout", "signin_host", "subscribe.ostrilon.net");
  const std::string signinUrl = SigninUrl(signinHost, Language());
  AppConfig config;
  config.signinHostname = UrlHost(signinUrl);
  config.helpHost = qeb::settings::GetString("pullout", "help_host", "www.ostrilon.net");
  config.trustSigninCertificates =
      qeb::settings::GetBool("pullout", "trust_signin_certificates", false);

  QEBMain qebmain(signinUrl);
  // The segment is had before anything else, so that a segment of another
  // user stops the helper before it shows or takes anything.
  Watchdog watchdog{&qebmain, SingleRunWatch()};
  if (!watchdog.watch.Open()) {
    std::fflush(nullptr);
    std::_Exit(watchdog.watch.exitStatus());
  }

  CommandReceiver receiver(
      "/", 50,
      [&qebmain](const PullOutRecord& record) {
        g_idle_add(ApplyCommand, new PendingCommand{&qebmain, record});
      },
      [](int status) {
        std::fflush(nullptr);
        std::_Exit(status);
      });
  receiver.Start();

  const guint timer = g_timeout_add(1000, CheckQEBMain, &watchdog);

  GtkPullOutHost host(config);
  qebmain.QEBRun(host);

  g_source_remove(timer);
  receiver.Stop();
  return 0;
}
