/*
 * Builds the subscription dialogs from the embedded GtkBuilder text and lays them over the player
 * view inside the overlay, each centred on the view when shown. Button clicks and card-field edits
 * read the widgets and pass plain input structs to SubscribeFlow, which decides what happens next.
 * The flow calls back through the SubscribeForm methods to show, hide, fill, clear or disable
 * dialogs. The flow calls its Sides members for everything outside the form: PlayerSide for the
 * channel manager, player view and page, UserAccount for the user, RequesterServices with
 * ProcessRequests for account requests, and GettextLocalizer for messages. The dialogs are created
 * once and kept alive while out of the overlay, so their field contents persist between showings.
 */
#include "app/plugin/subscribe_dialogs_gtk.h"

#include <libintl.h>

#include <algorithm>
#include <cstring>
#include <cstdio>
#include <ctime>

#include "app/hub/unify_app_ax.h"
#include "app/plugin/player_view.h"
#include "app/subscribe/requester_services.h"
#include "app/subscribe/user_account.h"
#include "service/account/user.h"
#include "service/locator/service_locator.h"
#include "stream/bridge/stream_buffer.h"

namespace qeb::plugin {
namespace {

using qeb::subscribe::CardField;

constexpr char kDomain[] = "QEBPlugin";
// Birth-year pop-up range, inclusive at both ends: 100 entries, the first (index 0) being the
// earliest year.
constexpr int kBirthFirst = 1910, kBirthLast = 2009;
// Number of expiry years offered, counted from the current UTC year.
constexpr int kExpiryYears = 15;

// The player view, the hub's channel manager and the page.
class PlayerSide : public qeb::subscribe::SubscribeView {
 public:
  explicit PlayerSide(QEBPlayerView& view) : m_view(view) {}

  // Rejects ids of zero or below before asking the channel manager, and fails too when the manager
  // is not available; `out` is written only on success.
  bool FindChannel(int channelId, qeb::subscribe::ChannelInfo* out) override {
    CChannelGroupMgr* channels = Channels();
    _CHANNEL_ITEM channel;
    if (!channels || channelId <= 0 || !channels->FindChannelByID(static_cast<unsigned>(channelId), channel))
      return false;
    out->id = static_cast<int>(channel.id);
    out->name = channel.name;
    out->description = channel.desc;
    return true;
  }
  // False when no channel manager is available.
  bool GetLogonStatus() override {
    CChannelGroupMgr* channels = Channels();
    return channels && channels->GetLogonStatus();
  }
  void SetLogonStatus(bool on, unsigned long long userId, const std::string& userIdText) override {
    if (CChannelGroupMgr* channels = Channels()) channels->SetLogonStatus(on, userId, userIdText);
  }
  void SetStreamUserID(unsigned long long userId) override { ::SetStreamUserID(userId); }
  void RefreshSubscribe() override {
    if (CChannelGroupMgr* channels = Channels()) channels->RefreshSubscribe();
  }
  void RePlay() override { m_view.RePlay(); }
  void CallPage(int code) override { m_view.CallJavascriptFun(code); }
  void SignIn(const std::string& email, const std::string& password, std::function<void(int)> done) override {
    m_view.startSignIn(email, password, std::move(done));
  }
  int PlayId() override { return m_view.playId(); }
  // The user service's host, with the same default the locator gives it.
  std::string UserHost() override { return CServiceLocator::DefaultHost("User Service"); }
  void OpenBrowser(const std::string& url) override {
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) {
      std::fprintf(stderr, "QEBPlugin: no browser for %s: %s\n", url.c_str(), error->message);
      g_error_free(error);
    }
  }

 private:
  // May be null; every caller checks before use.
  static CChannelGroupMgr* Channels() { return PluginProcess::Get().appax().ChannelGroupMgr(); }
  QEBPlayerView& m_view;
};

// The message table: the plug-in's gettext domain with English msgids. A
// msgid without translation counts as missing, so the caller's fallback
// applies (as the view's other alerts do).
class GettextLocalizer : public qeb::subscribe::Localizer {
 public:
  std::optional<std::string> Find(const std::string& key) override {
    const char* text = dgettext(kDomain, key.c_str());
    // dgettext hands back the very msgid pointer when no translation exists, so pointer equality
    // marks the text as missing and the flow's own fallback is used.
    if (!text || text == key.c_str()) return std::nullopt;
    return std::string(text);
  }
};

std::string EntryText(GtkWidget* w) { return gtk_entry_get_text(GTK_ENTRY(w)); }

std::string ComboText(GtkWidget* w) {
  gchar* t = gtk_combo_box_text_get_active_text(GTK_COMBO_BOX_TEXT(w));
  std::string s = t ? t : "";
  g_free(t);
  return s;
}

// A pop-up with nothing selected reports -1, which becomes index 0.
int ComboIndex(GtkWidget* w) { return std::max(0, gtk_combo_box_get_active(GTK_COMBO_BOX(w))); }

}  // namespace

// Hands both callbacks to the process's request worker; per the header, `done` comes back through
// the main loop.
void ProcessRequests::Run(std::function<void()> request, std::function<void()> done) {
  PluginProcess::Get().Request(std::move(request), std::move(done));
}

struct SubscribeDialogs::Sides {
  // The flow later holds references to these members, so Sides must outlive the flow.
  Sides(QEBPlayerView& view, const CAppInfo& app)
      : player(view),
        account(PluginProcess::Get().user()),
        services(std::make_shared<qeb::subscribe::RequesterServices>(PluginProcess::Get().sslRequester.get(), app)) {}
  PlayerSide player;
  qeb::subscribe::UserAccount account;
  std::shared_ptr<qeb::subscribe::RequesterServices> services;
  ProcessRequests runner;
  GettextLocalizer localizer;
};

namespace {
// Indexed by the flow's dialog state: entry 0 stands for no dialog, 1 to 5 are the flow's dialogs
// and 6 is the information view, which DialogOf never returns and is reached only by its own id.
const char* const kDialogIds[] = {nullptr, "m_subScriptInfoView", "m_subScriptSignInView",
                                  "m_subScriptCreateAccount", "m_subScriptCC", "m_subScriptOrderConfView",
                                  "m_information"};
}  // namespace

// On a parse failure the builder is released here and nothing else is made; on success the new
// object takes over the builder's reference.
std::unique_ptr<SubscribeDialogs> SubscribeDialogs::Create(QEBPlayerView& owner, GtkOverlay* parent,
                                                           GtkWidget* playerView, const CAppInfo& app) {
  GtkBuilder* builder = gtk_builder_new();
  gtk_builder_set_translation_domain(builder, kDomain);
  GError* error = nullptr;
  if (!gtk_builder_add_from_string(builder, kSubscribeUi, -1, &error)) {
    std::fprintf(stderr, "QEBPlugin: subscription dialogs: %s\n", error->message);
    g_error_free(error);
    g_object_unref(builder);
    return nullptr;
  }
  return std::unique_ptr<SubscribeDialogs>(new SubscribeDialogs(owner, parent, playerView, builder, app));
}

SubscribeDialogs::SubscribeDialogs(QEBPlayerView& owner, GtkOverlay* parent, GtkWidget* playerView,
                                   GtkBuilder* builder, const CAppInfo& app)
    : m_parent(parent),
      m_playerView(playerView),
      m_builder(builder),
      m_sides(std::make_unique<Sides>(owner, app)) {
  // Built in the body rather than the initialiser list because it needs m_sides, whose members it
  // keeps references to.
  m_flow = std::make_unique<qeb::subscribe::SubscribeFlow>(*this, m_sides->player, m_sides->account,
                                                           m_sides->services, m_sides->runner, m_sides->localizer);
  GtkCssProvider* css = gtk_css_provider_new();
  gtk_css_provider_load_from_data(
      css, ".qeb-subscribe-dialog { background-color: #f0f0f0; border: 1px solid #606060; }", -1, nullptr);
  // States 1 to 6 cover all six dialogs, including the information view.
  for (int s = 1; s <= 6; ++s) {
    GtkWidget* d = W(kDialogIds[s]);
    // Kept while out of the overlay: removing a child drops its parent's ref.
    g_object_ref(d);
    gtk_style_context_add_provider(gtk_widget_get_style_context(d), GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  }
  // Only the local reference goes; the provider stays attached to each dialog's style context.
  g_object_unref(css);
  FillPopUps();
  // Signals are connected last, after the pop-ups are filled and the card fields cleared, so that
  // setup triggers no handlers.
  Connect();
}

// Each dialog is taken out of the overlay if shown, destroyed, and its extra reference from the
// constructor dropped.
SubscribeDialogs::~SubscribeDialogs() {
  for (int s = 1; s <= 6; ++s) {
    GtkWidget* d = W(kDialogIds[s]);
    if (gtk_widget_get_parent(d)) gtk_container_remove(GTK_CONTAINER(m_parent), d);
    gtk_widget_destroy(d);
    g_object_unref(d);
  }
  // The flow goes before the builder so nothing it does on teardown reaches widgets already
  // released.
  m_flow.reset();
  g_object_unref(m_builder);
}

GtkWidget* SubscribeDialogs::W(const char* id) const { return GTK_WIDGET(gtk_builder_get_object(m_builder, id)); }

// Only states 1 to 5 map to a dialog; any other value gives null, which Show, Hide and SetWorking
// treat as nothing to do.
GtkWidget* SubscribeDialogs::DialogOf(int state) const {
  return state >= 1 && state <= 5 ? W(kDialogIds[state]) : nullptr;
}

// Runs once from the constructor: the pop-ups are appended to, never emptied, so a second call
// would add duplicate entries.
void SubscribeDialogs::FillPopUps() {
  GtkComboBoxText* birth = GTK_COMBO_BOX_TEXT(W("createAccount_Year"));
  for (int y = kBirthFirst; y <= kBirthLast; ++y) gtk_combo_box_text_append_text(birth, std::to_string(y).c_str());
  // Selects the first birth year; the gender pop-up's entries come from the .ui.
  gtk_combo_box_set_active(GTK_COMBO_BOX(birth), 0);
  gtk_combo_box_set_active(GTK_COMBO_BOX(W("createAccount_Gender")), 0);
  // Expiry years from this year on: a fixed list would run out.
  const std::time_t now = std::time(nullptr);
  std::tm parts{};
  // The current year is taken in UTC, so near the new year it can differ from the local year by
  // one.
  gmtime_r(&now, &parts);
  GtkComboBoxText* expiry = GTK_COMBO_BOX_TEXT(W("subScriptCC_ExYear"));
  for (int i = 0; i < kExpiryYears; ++i)
    gtk_combo_box_text_append_text(expiry, std::to_string(parts.tm_year + 1900 + i).c_str());
  GtkComboBoxText* country = GTK_COMBO_BOX_TEXT(W("subScriptCC_Country"));
  for (int i = 0; i < qeb::subscribe::kCountryCount; ++i)
    gtk_combo_box_text_append_text(country, qeb::subscribe::CountryName(i));
  gtk_combo_box_set_active(GTK_COMBO_BOX(country), 0);
  // Also selects index 0, the current year, in the expiry pop-up.
  ClearCardFields();
}

void SubscribeDialogs::Connect() {
  using Self = SubscribeDialogs;
  // Connects the button with this object as user data; the lambdas passed to it capture nothing,
  // so they convert to plain C function pointers.
  auto click = [this](const char* id, void (*fn)(GtkButton*, gpointer)) {
    g_signal_connect(W(id), "clicked", G_CALLBACK(fn), this);
  };
  // Every close button leaves the road.
  for (const char* id : {"onCloseSubscriptInfoView", "onCloseSignInView", "onCloseCreateAccountView",
                         "onCloseCCView", "onCancelOrderConfView"})
    click(id, [](GtkButton*, gpointer p) { static_cast<Self*>(p)->Flow().ClearSubScribeState(); });
  // The information view has its own close handler in the flow, not ClearSubScribeState.
  click("onCloseInformatioView", [](GtkButton*, gpointer p) { static_cast<Self*>(p)->Flow().onCloseInformatioView(); });
  click("onDoSubSubscriptInfoView",
        [](GtkButton*, gpointer p) { static_cast<Self*>(p)->Flow().onDoSubSubscriptInfoView(); });
  click("subScriptInfoView_sign", [](GtkButton*, gpointer p) { static_cast<Self*>(p)->Flow().onDoSubSubscriptSignIn(); });
  click("onDoSignIn", [](GtkButton*, gpointer p) {
    auto* self = static_cast<Self*>(p);
    // Reads both fields at click time and passes copies; the entries themselves are emptied only
    // when the flow asks through ClearSignInFields.
    self->Flow().onDoSignIn(EntryText(self->W("signInView_EMailID")), EntryText(self->W("signInView_PWD")));
  });
  click("onDoSignIn_CreateAccount",
        [](GtkButton*, gpointer p) { static_cast<Self*>(p)->Flow().onDoSignIn_CreateAccount(); });
  click("onDoSignIn_ForgetPassword",
        [](GtkButton*, gpointer p) { static_cast<Self*>(p)->Flow().onDoSignIn_ForgetPassword(); });
  click("onContinueCreateAccountView", [](GtkButton*, gpointer p) {
    auto* self = static_cast<Self*>(p);
    qeb::subscribe::CreateAccountInput in;
    in.email = EntryText(self->W("createAccount_EMailID"));
    in.nickname = EntryText(self->W("createAccount_Nickname"));
    in.password = EntryText(self->W("createAccount_PWD"));
    in.rePassword = EntryText(self->W("createAccount_RePWD"));
    in.typedCode = EntryText(self->W("createAccount_TypedCode"));
    // Gender is passed as a pop-up index but the birth year as its displayed text.
    in.gender = ComboIndex(self->W("createAccount_Gender"));
    in.year = ComboText(self->W("createAccount_Year"));
    in.receiveMail = gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(self->W("createAccount_ReceiveMail")));
    self->Flow().onContinueCreateAccountView(in);
  });
  click("onContinueCCView", [](GtkButton*, gpointer p) {
    auto* self = static_cast<Self*>(p);
    qeb::subscribe::CardInput in;
    in.firstName = EntryText(self->W("subScriptCC_FirstName"));
    in.lastName = EntryText(self->W("subScriptCC_SecondName"));
    in.cardType = ComboText(self->W("subScriptCC_CType"));
    in.cardNumber = EntryText(self->W("subScriptCC_CNUM"));
    in.year = ComboText(self->W("subScriptCC_ExYear"));
    // Month goes as an index and year as the displayed text; the country likewise goes as an index
    // into the same list FillPopUps built from CountryName.
    in.monthIndex = ComboIndex(self->W("subScriptCC_ExMonth"));
    in.cvv = EntryText(self->W("subScriptCC_CVV"));
    in.address = EntryText(self->W("subScriptCC_Address"));
    in.countryIndex = ComboIndex(self->W("subScriptCC_Country"));
    in.city = EntryText(self->W("subScriptCC_City"));
    in.state = EntryText(self->W("subScriptCC_State"));
    in.zip = EntryText(self->W("subScriptCC_Zip"));
    in.phone = EntryText(self->W("subScriptCC_PhoneNum"));
    self->Flow().onContinueCCView(in);
  });
  click("onConfirmOrderConfView", [](GtkButton*, gpointer p) { static_cast<Self*>(p)->Flow().onConfirmOrderConfView(); });
  // Only these four card entries are watched while typing; the other card fields are read only on
  // Continue.
  for (CardField f : {CardField::kNumber, CardField::kCvv, CardField::kZip, CardField::kPhone})
    g_signal_connect(CardEntry(f), "changed", G_CALLBACK(&SubscribeDialogs::OnCardChanged), this);
}

// Returns null for a CardField value outside the four handled here.
GtkWidget* SubscribeDialogs::CardEntry(CardField field) const {
  switch (field) {
    case CardField::kNumber: return W("subScriptCC_CNUM");
    case CardField::kCvv: return W("subScriptCC_CVV");
    case CardField::kZip: return W("subScriptCC_Zip");
    case CardField::kPhone: return W("subScriptCC_PhoneNum");
  }
  return nullptr;
}

// Identifies which of the four watched entries changed and hands its text to the flow's input
// check; any other sender is ignored.
void SubscribeDialogs::OnCardChanged(GtkEditable* e, gpointer p) {
  auto* self = static_cast<SubscribeDialogs*>(p);
  for (CardField f : {CardField::kNumber, CardField::kCvv, CardField::kZip, CardField::kPhone}) {
    if (GTK_WIDGET(e) != self->CardEntry(f)) continue;
    std::string text = gtk_entry_get_text(GTK_ENTRY(e));
    self->Flow().CreateCC_InputCheck(f, text);
    // The copy may be a card number or a security code.
    std::fill(text.begin(), text.end(), '\0');
    return;
  }
}

// True only when the player view currently sits directly in the overlay this object draws into.
bool SubscribeDialogs::HasSuperview() { return m_parent && gtk_widget_get_parent(m_playerView) == GTK_WIDGET(m_parent); }

void SubscribeDialogs::Show(GtkWidget* d) {
  if (!d) return;
  // Taking an already shown dialog out first means a second Show re-centres it instead of failing
  // to add it twice.
  if (gtk_widget_get_parent(d)) gtk_container_remove(GTK_CONTAINER(m_parent), d);
  // The size asked for counts the margins: a dialog shown before would
  // measure its old origin too.
  gtk_widget_set_margin_start(d, 0);
  gtk_widget_set_margin_top(d, 0);
  GtkRequisition natural{};
  // The natural size, measured with zero margins, is what the dialog needs at any origin.
  gtk_widget_get_preferred_size(d, nullptr, &natural);
  const qeb::subscribe::DialogOrigin o =
      qeb::subscribe::CentreDialog(gtk_widget_get_allocated_width(m_playerView),
                                   gtk_widget_get_allocated_height(m_playerView), natural.width, natural.height);
  // A dialog larger than the view starts at its corner rather than outside it.
  gtk_widget_set_margin_start(d, std::max(0, o.x));
  gtk_widget_set_margin_top(d, std::max(0, o.y));
  // The dialog is positioned inside the overlay only through its start and top margins.
  gtk_overlay_add_overlay(m_parent, d);
  gtk_widget_show(d);
  gtk_widget_queue_draw(GTK_WIDGET(m_parent));
}

void SubscribeDialogs::Hide(GtkWidget* d) {
  // Hiding a dialog that is not shown does nothing; the widget itself survives thanks to the
  // constructor's extra reference.
  if (!d || !gtk_widget_get_parent(d)) return;
  gtk_container_remove(GTK_CONTAINER(m_parent), d);
  gtk_widget_queue_draw(GTK_WIDGET(m_parent));
}

void SubscribeDialogs::AddDialog(int state) { Show(DialogOf(state)); }
void SubscribeDialogs::RemoveDialog(int state) { Hide(DialogOf(state)); }

// The labels are filled before showing, so the measured size fits the new text.
void SubscribeDialogs::ShowInformation(const std::string& title, const std::string& text) {
  gtk_label_set_text(GTK_LABEL(W("info_title")), title.c_str());
  gtk_label_set_text(GTK_LABEL(W("info_info")), text.c_str());
  Show(W("m_information"));
}

void SubscribeDialogs::HideInformation() { Hide(W("m_information")); }

namespace {

// The buttons that leave a dialog: they stay usable while it works.
bool IsCloseButton(GtkWidget* w) {
  // The buildable name is the widget's id in the .ui description, the same ids Connect uses.
  const char* id = gtk_buildable_get_name(GTK_BUILDABLE(w));
  if (!id) return false;
  for (const char* close : {"onCloseSubscriptInfoView", "onCloseSignInView", "onCloseCreateAccountView",
                            "onCloseCCView", "onCancelOrderConfView"}) {
    if (std::strcmp(id, close) == 0) return true;
  }
  return false;
}

// Makes every control inside `w` (fields, pop-ups, buttons) but the close
// buttons usable or not.
void SetControlsSensitive(GtkWidget* w, bool sensitive) {
  // Buttons, entries and pop-ups are treated as leaves and not descended into; only containers are
  // walked.
  if (GTK_IS_BUTTON(w) || GTK_IS_ENTRY(w) || GTK_IS_COMBO_BOX(w)) {
    if (!IsCloseButton(w)) gtk_widget_set_sensitive(w, sensitive);
    return;
  }
  if (!GTK_IS_CONTAINER(w)) return;
  GList* children = gtk_container_get_children(GTK_CONTAINER(w));
  // gtk_container_get_children returns a new list that must be freed, but not the widgets in it.
  for (GList* c = children; c; c = c->next) SetControlsSensitive(GTK_WIDGET(c->data), sensitive);
  g_list_free(children);
}

}  // namespace

// Disabling covers only a dialog from states 1 to 5; the cursor change is tried for every state.
void SubscribeDialogs::SetWorking(int state, bool working) {
  GtkWidget* dialog = DialogOf(state);
  if (dialog) SetControlsSensitive(dialog, !working);
  // The busy pointer over the player view and the dialog: the request
  // runs, the view still answers.
  GdkCursor* cursor = nullptr;
  // Stopping work leaves cursor null, which resets both windows to their default pointer.
  if (working) cursor = gdk_cursor_new_from_name(gtk_widget_get_display(m_playerView), "progress");
  for (GtkWidget* w : {m_playerView, dialog}) {
    // Widgets not yet realized have no window to take a cursor and are skipped.
    if (w && gtk_widget_get_realized(w)) gdk_window_set_cursor(gtk_widget_get_window(w), cursor);
  }
  // The windows have been given the cursor, so this only drops the local reference.
  if (cursor) g_object_unref(cursor);
}

// Labels and the sign button's text come ready-made from the flow.
void SubscribeDialogs::FillPlanView(const qeb::subscribe::PlanFields& f) {
  gtk_label_set_text(GTK_LABEL(W("subScriptInfoView_Title")), f.title.c_str());
  gtk_label_set_text(GTK_LABEL(W("subScriptInfoView_ChannelInfo")), f.channelInfo.c_str());
  gtk_label_set_text(GTK_LABEL(W("subScriptInfoView_PlanInfo")), f.planInfo.c_str());
  gtk_label_set_text(GTK_LABEL(W("subScriptInfoView_PlanPrice")), f.planPrice.c_str());
  gtk_label_set_text(GTK_LABEL(W("subScriptInfoView_Userstate")), f.userState.c_str());
  gtk_button_set_label(GTK_BUTTON(W("subScriptInfoView_sign")), f.signButton.c_str());
}

void SubscribeDialogs::ClearSignInFields() {
  // Clearing the password entry also avoids leaving it there for the next showing.
  for (const char* id : {"signInView_EMailID", "signInView_PWD"}) gtk_entry_set_text(GTK_ENTRY(W(id)), "");
}

void SubscribeDialogs::ClearCreateAccountFields() {
  for (const char* id : {"createAccount_EMailID", "createAccount_Nickname", "createAccount_PWD",
                         "createAccount_RePWD", "createAccount_TypedCode"})
    gtk_entry_set_text(GTK_ENTRY(W(id)), "");
}

// Shows the code the user must type into createAccount_TypedCode.
void SubscribeDialogs::ShowVerificationCode(const std::string& code) {
  gtk_label_set_text(GTK_LABEL(W("createAccount_Code")), code.c_str());
}

// Used to empty only the two password entries while keeping the rest of the create-account form.
void SubscribeDialogs::ClearCreateAccountPasswords() {
  for (const char* id : {"createAccount_PWD", "createAccount_RePWD"}) gtk_entry_set_text(GTK_ENTRY(W(id)), "");
}

void SubscribeDialogs::ClearCardFields() {
  for (const char* id : {"subScriptCC_FirstName", "subScriptCC_SecondName", "subScriptCC_CNUM", "subScriptCC_CVV",
                         "subScriptCC_Address", "subScriptCC_City", "subScriptCC_State", "subScriptCC_Zip",
                         "subScriptCC_PhoneNum"}) {
    GtkWidget* w = W(id);
    // Emptying is no typing: the filters start empty anyway.
    g_signal_handlers_block_by_func(w, (gpointer)&SubscribeDialogs::OnCardChanged, this);
    gtk_entry_set_text(GTK_ENTRY(w), "");
    g_signal_handlers_unblock_by_func(w, (gpointer)&SubscribeDialogs::OnCardChanged, this);
  }
  // Index 0 of the expiry year is the current year.
  for (const char* id : {"subScriptCC_CType", "subScriptCC_ExMonth", "subScriptCC_ExYear"})
    gtk_combo_box_set_active(GTK_COMBO_BOX(W(id)), 0);
}

void SubscribeDialogs::FillOrderView(const std::string& plan, const std::string& price, const std::string& sentence) {
  gtk_label_set_text(GTK_LABEL(W("subOC_CINFO")), plan.c_str());
  gtk_label_set_text(GTK_LABEL(W("subOC_CPrice")), price.c_str());
  gtk_label_set_text(GTK_LABEL(W("subOC_Scr")), sentence.c_str());
}

// Writing the text back with the change handler blocked keeps this update from re-entering
// OnCardChanged and the flow's check.
void SubscribeDialogs::SetCardFieldText(CardField field, const std::string& text) {
  GtkWidget* w = CardEntry(field);
  g_signal_handlers_block_by_func(w, (gpointer)&SubscribeDialogs::OnCardChanged, this);
  gtk_entry_set_text(GTK_ENTRY(w), text.c_str());
  g_signal_handlers_unblock_by_func(w, (gpointer)&SubscribeDialogs::OnCardChanged, this);
}

}  // namespace qeb::plugin
