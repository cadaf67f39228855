// The subscription dialogs of the player view in GTK: the plan, sign-in,
// create-account, card and order dialogs and the information view, laid
// over the player view and centred on it, driven by SubscribeFlow.
//
// SubscribeDialogs owns the flow and its toolkit sides: the form (these
// widgets), the view (the player view, the hub's channel manager and the
// page), the account (the process-wide CUser), the requests (the shared
// account requester, run on the process's request worker) and the message
// table (gettext, English msgids).
//
// Threads: GTK main thread only (button and change handlers, and the
// player view's calls); the account requests run on the request worker
// and their outcomes come back through the main loop.
#pragma once

#include <gtk/gtk.h>

#include <memory>
#include <string>

#include "app/subscribe/subscribe_flow.h"
#include "service/app_info.h"

class QEBPlayerView;

// The dialogs' GtkBuilder description (subscribe_dialogs.ui).
extern const char kSubscribeUi[];

namespace qeb::plugin {

// The process's request worker as the flow's runner.
class ProcessRequests : public qeb::subscribe::RequestRunner {
 public:
  void Run(std::function<void()> request, std::function<void()> done) override;
};

class SubscribeDialogs : public qeb::subscribe::SubscribeForm {
 public:
  // `parent` is the overlay that holds the player view `playerView`; both
  // outlive this object. The requests send `app` as the application's
  // identity. Null when the .ui cannot be read.
  static std::unique_ptr<SubscribeDialogs> Create(QEBPlayerView& owner, GtkOverlay* parent,
                                                  GtkWidget* playerView, const CAppInfo& app);
  ~SubscribeDialogs() override;
  SubscribeDialogs(const SubscribeDialogs&) = delete;
  SubscribeDialogs& operator=(const SubscribeDialogs&) = delete;

  qeb::subscribe::SubscribeFlow& Flow() { return *m_flow; }
  int State() const { return m_flow->State(); }

  // SubscribeForm.
  bool HasSuperview() override;
  void AddDialog(int state) override;
  void RemoveDialog(int state) override;
  void ShowInformation(const std::string& title, const std::string& text) override;
  void HideInformation() override;
  void SetWorking(int state, bool working) override;
  void FillPlanView(const qeb::subscribe::PlanFields& fields) override;
  void ClearSignInFields() override;
  void ClearCreateAccountFields() override;
  void ShowVerificationCode(const std::string& code) override;
  void ClearCreateAccountPasswords() override;
  void ClearCardFields() override;
  void FillOrderView(const std::string& plan, const std::string& price,
                     const std::string& sentence) override;
  void SetCardFieldText(qeb::subscribe::CardField field, const std::string& text) override;

 private:
  struct Sides;
  SubscribeDialogs(QEBPlayerView& owner, GtkOverlay* parent, GtkWidget* playerView, GtkBuilder* builder,
                   const CAppInfo& app);
  GtkWidget* W(const char* id) const;
  GtkWidget* DialogOf(int state) const;
  void Show(GtkWidget* dialog);
  void Hide(GtkWidget* dialog);
  void Connect();
  void FillPopUps();
  GtkWidget* CardEntry(qeb::subscribe::CardField field) const;
  static void OnCardChanged(GtkEditable* e, gpointer self);

  GtkOverlay* m_parent;
  GtkWidget* m_playerView;
  GtkBuilder* m_builder;
  std::unique_ptr<Sides> m_sides;  // view, account, services, localizer
  std::unique_ptr<qeb::subscribe::SubscribeFlow> m_flow;
};

}  // namespace qeb::plugin
