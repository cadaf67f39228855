// The subscription dialogs of the player view in GTK: the plan, sign-in,
// create-account, card and order dialogs and the information view, laid
// over the player view and centred on it, driven by SubscribeFlow.
//
// SubscribeDialogs owns the flow and its toolkit sides: the form (these
// widgets), the view (the player view, the hub's channel manager and the
// page), the account (the process-wide CUser), the requests (the shared
// account requester) and the message table (gettext, English msgids).
//
// Threads: GTK main thread only (button and change handlers, and the
// player view's calls); the account requests block it while they last.
#pragma once

#include <gtk/gtk.h>

#include <memory>
#include <string>

#include "app/subscribe/subscribe_flow.h"

class QEBPlayerView;

// The dialogs' GtkBuilder description (subscribe_dialogs.ui).
extern const char kSubscribeUi[];

namespace qeb::plugin {

class SubscribeDialogs : public qeb::subscribe::SubscribeForm {
 public:
  // `parent` is the overlay that holds the player view `playerView`; both
  // outlive this object. Null when the .ui cannot be read.
  static std::unique_ptr<SubscribeDialogs> Create(QEBPlayerView& owner, GtkOverlay* parent,
                                                  GtkWidget* playerView);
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
  SubscribeDialogs(QEBPlayerView& owner, GtkOverlay* parent, GtkWidget* playerView, GtkBuilder* builder);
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
