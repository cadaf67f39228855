// The subscription road of the player view without a toolkit: which dialog
// is open (states 0 to 5), what each button does, every field check with
// its message, and the guide page's sign-in hand-over.
//
// The toolkit layer implements SubscribeForm (the dialogs and the
// information view), SubscribeView (the player view, channel manager and
// page), SubscribeAccount (the process-wide user) and Localizer; the
// account requests come through SubscribeServices (RequesterServices in
// requester_services.h for the real ones). Field texts come in as the
// arguments of the button actions.
//
// Threads: the flow lives on the main thread. Every request runs through
// a RequestRunner on another thread and its outcome comes back to the
// main thread; meanwhile the dialog shows it is working and its buttons
// do nothing. An outcome is dropped when the road it belongs to was left
// meanwhile (a dialog closed, a Play or Stop of the page, the flow gone).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/subscribe/guide_handover.h"
#include "app/subscribe/subscribe_text.h"

namespace qeb::subscribe {

enum SubscribeState : int {
  kStateNone = 0,
  kStatePlan = 1,
  kStateSignIn = 2,
  kStateCreateAccount = 3,
  kStateCard = 4,
  kStateOrder = 5,
};

// The origin that centres a dialog of dw x dh on a player view of pw x ph.
struct DialogOrigin {
  int x, y;
};
DialogOrigin CentreDialog(int pw, int ph, int dw, int dh);

// What the plan view shows.
struct PlanFields {
  std::string title;        // "%d   %s" of the channel's id and name
  std::string channelInfo;  // the channel's description
  std::string planInfo;     // the asset description
  std::string planPrice;    // the price text
  std::string userState;    // alias, or the sign-in hint
  std::string signButton;   // "Sign Out" or "Sign In"
};

// The dialogs as the toolkit draws them. Add/Remove take the state whose
// dialog is meant; the toolkit centres a dialog over the player view when
// it adds it.
class SubscribeForm {
 public:
  virtual ~SubscribeForm() = default;
  // False when the player view has no parent to lay dialogs into.
  virtual bool HasSuperview() = 0;
  virtual void AddDialog(int state) = 0;
  virtual void RemoveDialog(int state) = 0;
  virtual void ShowInformation(const std::string& title, const std::string& text) = 0;
  virtual void HideInformation() = 0;
  // While a request of the dialog of `state` runs (0: none is open yet)
  // the form shows that it is working and only the dialog's close button
  // can be pressed.
  virtual void SetWorking(int state, bool working) = 0;

  virtual void FillPlanView(const PlanFields& fields) = 0;
  virtual void ClearSignInFields() = 0;                // e-mail, password
  virtual void ClearCreateAccountFields() = 0;         // e-mail, nickname, both passwords, typed code
  virtual void ShowVerificationCode(const std::string& code) = 0;
  virtual void ClearCreateAccountPasswords() = 0;      // both password fields
  // Empties the nine text fields and selects the first card type, month and
  // year (the country keeps its choice).
  virtual void ClearCardFields() = 0;
  virtual void FillOrderView(const std::string& plan, const std::string& price,
                             const std::string& sentence) = 0;
  // Puts `text` back into a filtered card field. The toolkit blocks its
  // change handler meanwhile; SubscribeFlow also ignores a change that
  // arrives while it puts text back.
  virtual void SetCardFieldText(CardField field, const std::string& text) = 0;
};

struct ChannelInfo {
  int id = 0;
  std::string name;
  std::string description;
};

// The player view, the hub's channel manager and the page.
class SubscribeView {
 public:
  virtual ~SubscribeView() = default;
  virtual bool FindChannel(int channelId, ChannelInfo* out) = 0;
  virtual bool GetLogonStatus() = 0;
  virtual void SetLogonStatus(bool on, unsigned long long userId, const std::string& userIdText) = 0;
  virtual void SetStreamUserID(unsigned long long userId) = 0;
  virtual void RefreshSubscribe() = 0;
  virtual void RePlay() = 0;
  // "onPlayCallback" of the page with the code's message.
  virtual void CallPage(int code) = 0;
  // The view's signin (Login, then logon status, stream user id and code 8
  // on success), carried out off the main thread like the page's SignIn;
  // `done` gets Login's result (0: signed in) on the main thread, after
  // those effects. Never calls `done` from inside SignIn.
  virtual void SignIn(const std::string& email, const std::string& password,
                      std::function<void(int result)> done) = 0;
  virtual int PlayId() = 0;
  // Host of the service's user pages; empty when unknown.
  virtual std::string UserHost() = 0;
  virtual void OpenBrowser(const std::string& url) = 0;
};

// The process-wide signed-in user.
class SubscribeAccount {
 public:
  virtual ~SubscribeAccount() = default;
  virtual unsigned long long GetUserID() = 0;
  virtual std::string GetUserStrID() = 0;
  virtual std::string GetAlias() = 0;
  virtual std::string GetUserName() = 0;
  virtual void SetUserID(unsigned long long id) = 0;
  virtual void SetUserStrID(const std::string& text) = 0;
  // A user named by the guide page: id and text, and none of another
  // user's fields.
  virtual void TakeOverUser(unsigned long long id, const std::string& text) = 0;
  virtual void SetAlias(const std::string& alias) = 0;
  virtual void SetUserName(const std::string& name) = 0;
  virtual void Logout() = 0;
};

// The "Localizable" string table.
class Localizer {
 public:
  virtual ~Localizer() = default;
  virtual std::optional<std::string> Find(const std::string& key) = 0;
};

// The outcome of an account request.
struct RequestResult {
  bool ok = false;
  std::vector<std::string> errorKeys;  // message keys of the refusal, in order
};

struct PlanChoice {
  std::string assetId, assetText, planId, price;
};

struct NewAccount {
  std::string email, nickname, password;
  int gender = 0;
  std::string year;
  bool receiveMail = false;
  ~NewAccount();
};

struct CardDetails {
  std::string userId, firstName, lastName, cardType, cardNumber, expiryYear, expiryMonth, cvv, address,
      country, city, state, zip, phone;
  ~CardDetails();
};

// The account requests. Each blocks until answered or timed out; they run
// on the runner's thread, one at a time.
class SubscribeServices {
 public:
  virtual ~SubscribeServices() = default;
  // The first plan of the channel's first asset; nullopt when there is none.
  virtual std::optional<PlanChoice> FindPlan(int channelId) = 0;
  // True when the service answers that the user holds a subscription of
  // the channel (the answer names an asset); *planStart its start text.
  virtual bool CheckSubscribe(const std::string& userIdText, int channelId, std::string* planStart) = 0;
  // The registered card text, or empty.
  virtual std::string GetCCNumber(const std::string& userIdText) = 0;
  virtual RequestResult CreateAccount(const NewAccount& account) = 0;
  virtual RequestResult RegisterCC(const CardDetails& card) = 0;
  virtual RequestResult Confirm(const std::string& userIdText, const std::string& assetId,
                                const std::string& planId) = 0;
};

// Runs requests away from the main thread, one after another in the order
// given; each `done` follows on the main thread once its request has run
// (queued, never from inside Run). Both are called even when the flow has
// gone meanwhile; the flow guards its own.
class RequestRunner {
 public:
  virtual ~RequestRunner() = default;
  virtual void Run(std::function<void()> request, std::function<void()> done) = 0;
};

// What the card view's continue button reads.
struct CardInput {
  std::string firstName, lastName, cardType, cardNumber, year;
  int monthIndex = 0;  // 0 for January
  std::string cvv, address;
  int countryIndex = 0;
  std::string city, state, zip, phone;
  ~CardInput();
};

// What the create-account view's continue button reads.
struct CreateAccountInput {
  std::string email, nickname, password, rePassword, typedCode;
  int gender = 0;
  std::string year;
  bool receiveMail = false;
  ~CreateAccountInput();
};

// The plan chosen in the plan view, waiting for the order.
struct SuspendedSubscriber {
  int channelId = 0;
  std::string assetId, assetText, planId, price;
  void Clear() { *this = SuspendedSubscriber{}; }
};

class SubscribeFlow {
 public:
  // `services` is shared with the requests still running when the flow
  // goes.
  SubscribeFlow(SubscribeForm& form, SubscribeView& view, SubscribeAccount& account,
                std::shared_ptr<SubscribeServices> services, RequestRunner& runner, Localizer& localizer,
                RandomSource random = ClockSeededRandom());
  ~SubscribeFlow();
  SubscribeFlow(const SubscribeFlow&) = delete;
  SubscribeFlow& operator=(const SubscribeFlow&) = delete;

  int State() const { return m_state; }
  // A request of the road runs; its outcome has not come back yet.
  bool Working() const { return m_working; }
  const std::string& Code() const { return m_rcode; }
  const SuspendedSubscriber& Subscriber() const { return m_subscriber; }

  // Opening the dialogs.
  void SelectSubScribePlain(int channelId);
  void SignIn();
  void CreateAccount();
  void CreateCC();
  void OrderConfirmation(const std::string& cardText);

  // Play of a channel that needs a subscription: a signed-in user who
  // holds one gets the information view only; everyone else the plan view.
  void OnNeedSubscription(int channelId);

  // Closes the open dialog and leaves the road: an outcome still on its
  // way is dropped.
  void ClearSubScribeState();
  void EnableActView();
  void DisableActView();
  void DisplyInfo(const std::string& title, const std::string& text);
  void onCloseInformatioView();

  // Buttons. The close buttons of every dialog call ClearSubScribeState.
  void onDoSubSubscriptInfoView();
  void onDoSubSubscriptSignIn();
  void onDoSignIn(std::string email, std::string password);
  void onDoSignIn_CreateAccount() {
    if (!m_working) CreateAccount();
  }
  void onDoSignIn_ForgetPassword();
  void onContinueCreateAccountView(const CreateAccountInput& in);
  void onContinueCCView(const CardInput& in);
  void onConfirmOrderConfView();

  // A text change in a filtered card field (state 4 only): a refused text
  // is replaced in the field by the last accepted one.
  void CreateCC_InputCheck(CardField field, const std::string& text);

  // The page's "SetTVGuideUrl".
  void setTVGuideUrl(const std::string& hex);

 private:
  // What a request hands back (the card text is wiped when it goes).
  struct Outcome {
    std::optional<PlanChoice> plan;
    bool held = false;
    std::string start;
    std::string card;
    RequestResult result;
    ~Outcome();
  };
  using Services = std::shared_ptr<SubscribeServices>;
  // Runs `request` on the runner with the dialog open now shown working;
  // `done` follows on the main thread unless the road was left meanwhile.
  void Ask(std::function<void(SubscribeServices&, Outcome&)> request, std::function<void(Outcome&)> done);
  // The view's sign-in, working and guarded like Ask.
  void SignInThen(const std::string& email, const std::string& password, std::function<void(int)> done);
  // Starts the work of the open dialog; the ticket its outcome must match.
  unsigned BeginWork();
  void EndWork();
  void ShowHeld(const std::string& start);
  void ShowPlan(int channelId, const ChannelInfo& channel, const std::optional<PlanChoice>& plan);
  void AfterSignIn();
  void AfterConfirm(const RequestResult& r);
  std::string L(const std::string& key);
  std::string L(const std::string& key, const std::string& fallback);
  void ShowRefusal(const RequestResult& r, const std::string& title);
  void SignOutEverywhere();

  SubscribeForm& m_form;
  SubscribeView& m_view;
  SubscribeAccount& m_account;
  Services m_services;
  RequestRunner& m_runner;
  Localizer& m_localizer;
  RandomSource m_random;
  int m_state = kStateNone;
  bool m_working = false;
  int m_workingState = kStateNone;  // the dialog shown working
  unsigned m_ticket = 0;            // counted up by every request and every leaving
  std::shared_ptr<int> m_life = std::make_shared<int>(0);
  std::string m_rcode;
  SuspendedSubscriber m_subscriber;
  CardFilter m_number{CardField::kNumber};
  CardFilter m_cvv{CardField::kCvv};
  CardFilter m_zip{CardField::kZip};
  CardFilter m_phone{CardField::kPhone};
  bool m_puttingBack = false;
};

}  // namespace qeb::subscribe
