/*
 * Drives the subscription dialogs: checking a channel's subscription, choosing a plan, signing in,
 * creating an account, registering a card and confirming the order. Each step that needs a service
 * goes through Ask or SignInThen, which mark the current dialog working and take a ticket. The
 * reply runs only if the flow still exists and the ticket is still current, so replies for a
 * dialog already left are dropped. m_state names the one dialog on the form, and
 * ClearSubScribeState both removes it and invalidates pending tickets. Secret fields of dropped
 * copies are wiped in their destructors.
 */
#include "app/subscribe/subscribe_flow.h"

#include <cstdio>
#include <utility>

#include "service/account/account_text.h"

namespace qeb::subscribe {

using qeb::account::Wipe;

namespace {

// Wipes the secrets of a dropped copy.
template <typename... T>
void WipeAll(T&... secrets) {
  (Wipe(secrets), ...);
}

constexpr char kNoServer[] = "Can not reach server.";

}  // namespace

// Centres a dialog in its parent, e.g. parent 800x600 and dialog 300x200 give (250, 200); a dialog
// larger than its parent gets negative coordinates.
DialogOrigin CentreDialog(int pw, int ph, int dw, int dh) { return {(pw - dw) / 2, (ph - dh) / 2}; }

// Each destructor wipes only the fields holding passwords, card numbers or CVVs before the strings
// are freed.
NewAccount::~NewAccount() { WipeAll(password); }
CardDetails::~CardDetails() { WipeAll(cardNumber, cvv); }
CardInput::~CardInput() { WipeAll(cardNumber, cvv); }
CreateAccountInput::~CreateAccountInput() { WipeAll(password, rePassword); }

SubscribeFlow::SubscribeFlow(SubscribeForm& form, SubscribeView& view, SubscribeAccount& account,
                             std::shared_ptr<SubscribeServices> services, RequestRunner& runner,
                             Localizer& localizer, RandomSource random)
    : m_form(form),
      m_view(view),
      m_account(account),
      m_services(std::move(services)),
      m_runner(runner),
      m_localizer(localizer),
      m_random(std::move(random)) {}

SubscribeFlow::~SubscribeFlow() = default;

SubscribeFlow::Outcome::~Outcome() { Wipe(card); }

// Only one piece of work runs at a time. A new one ends the old, records which dialog it greyed so
// EndWork clears that same one even if m_state changed meanwhile, and returns the new ticket.
unsigned SubscribeFlow::BeginWork() {
  if (m_working) EndWork();
  m_working = true;
  m_workingState = m_state;
  m_form.SetWorking(m_workingState, true);
  return ++m_ticket;
}

// Does nothing unless work is running, so a repeated call leaves the form alone.
void SubscribeFlow::EndWork() {
  if (!m_working) return;
  m_working = false;
  m_form.SetWorking(m_workingState, false);
}

void SubscribeFlow::Ask(std::function<void(SubscribeServices&, Outcome&)> request,
                        std::function<void(Outcome&)> done) {
  const unsigned ticket = BeginWork();
  // The outcome is shared between the request and the reply, as both jobs may run after this call
  // returns.
  auto out = std::make_shared<Outcome>();
  // The request holds the services, not the flow: it may outlive the flow.
  m_runner.Run([services = m_services, out, request = std::move(request)] { request(*services, *out); },
               [this, life = std::weak_ptr<int>(m_life), ticket, out, done = std::move(done)] {
                 // The weak pointer fails once the flow is destroyed, and a changed ticket means
                 // newer work or a state reset happened; either way the reply is dropped without
                 // touching the form.
                 if (!life.lock() || ticket != m_ticket) return;
                 EndWork();
                 done(*out);
               });
}

void SubscribeFlow::SignInThen(const std::string& email, const std::string& password,
                               std::function<void(int)> done) {
  // Sign-in goes through the view rather than the runner, but its reply is filtered by the same
  // life and ticket check as Ask.
  const unsigned ticket = BeginWork();
  m_view.SignIn(email, password,
                [this, life = std::weak_ptr<int>(m_life), ticket, done = std::move(done)](int result) {
                  if (!life.lock() || ticket != m_ticket) return;
                  EndWork();
                  done(result);
                });
}

// The key itself is the fallback text when the localizer has no entry.
std::string SubscribeFlow::L(const std::string& key) { return L(key, key); }

std::string SubscribeFlow::L(const std::string& key, const std::string& fallback) {
  std::optional<std::string> text = m_localizer.Find(key);
  return text ? *text : fallback;
}

void SubscribeFlow::ClearSubScribeState() {
  // Whatever is still on its way belongs to the road just left.
  ++m_ticket;
  EndWork();
  // Only states from kStatePlan through kStateOrder are taken off the form; other values leave it
  // as it is.
  if (m_state >= kStatePlan && m_state <= kStateOrder) m_form.RemoveDialog(m_state);
  m_state = kStateNone;
}

void SubscribeFlow::EnableActView() {
  if (m_state != kStateNone) m_form.AddDialog(m_state);
}

void SubscribeFlow::DisableActView() {
  if (m_state != kStateNone) m_form.RemoveDialog(m_state);
}

// The current dialog is taken off the form while the message shows; onCloseInformatioView puts
// back whatever m_state names at that time, which may be a different dialog.
void SubscribeFlow::DisplyInfo(const std::string& title, const std::string& text) {
  DisableActView();
  m_form.ShowInformation(title, text);
}

void SubscribeFlow::onCloseInformatioView() {
  EnableActView();
  m_form.HideInformation();
}

void SubscribeFlow::ShowHeld(const std::string& start) {
  DisplyInfo(L("Infomation"),
             FillPercentS(L("Asset has already been subscribed, and will take effect on %s."), start));
}

void SubscribeFlow::OnNeedSubscription(int channelId) {
  // Without a signed-in user there is nothing to check, so the plan is looked up directly.
  if (m_account.GetUserID() == 0) {
    SelectSubScribePlain(channelId);
    return;
  }
  Ask([user = m_account.GetUserStrID(), channelId](SubscribeServices& s, Outcome& o) {
        o.held = s.CheckSubscribe(user, channelId, &o.start);
      },
      [this, channelId](Outcome& o) {
        if (o.held) ShowHeld(o.start);
        else SelectSubScribePlain(channelId);
      });
}

void SubscribeFlow::SelectSubScribePlain(int channelId) {
  if (m_state != kStateNone) ClearSubScribeState();
  ChannelInfo channel;
  // No plan request is sent when the form has no superview or the channel is unknown; the earlier
  // state has already been cleared by then.
  if (!m_form.HasSuperview() || !m_view.FindChannel(channelId, &channel)) return;
  Ask([channelId](SubscribeServices& s, Outcome& o) { o.plan = s.FindPlan(channelId); },
      [this, channelId, channel](Outcome& o) { ShowPlan(channelId, channel, o.plan); });
}

void SubscribeFlow::ShowPlan(int channelId, const ChannelInfo& channel, const std::optional<PlanChoice>& plan) {
  // Another dialog may have opened while the plan was asked for.
  if (m_state != kStateNone) ClearSubScribeState();
  PlanFields fields;
  char title[1100];
  // The name is cut to 1023 characters so the id, three spaces and the name fit in the buffer.
  std::snprintf(title, sizeof title, "%d   %.1023s", channel.id, channel.name.c_str());
  fields.title = title;
  fields.channelInfo = channel.description;
  if (m_view.GetLogonStatus()) {
    fields.userState = m_account.GetAlias();
    fields.signButton = "Sign Out";
  } else {
    fields.userState = "If you are already subscribed,please sign in";
    fields.signButton = "Sign In";
  }
  // The plan view is filled and shown only when a plan was found; otherwise an error message shows
  // with no dialog behind it.
  if (!plan) {
    DisplyInfo(L("Error", "Infomation"), "Failed to get any plan!");
    return;
  }
  // The chosen plan is kept for the order view and for the later Confirm request.
  m_subscriber.channelId = channelId;
  m_subscriber.assetId = plan->assetId;
  m_subscriber.assetText = plan->assetText;
  m_subscriber.planId = plan->planId;
  m_subscriber.price = plan->price;
  fields.planInfo = plan->assetText;
  fields.planPrice = plan->price;
  m_form.FillPlanView(fields);
  m_form.AddDialog(kStatePlan);
  m_state = kStatePlan;
}

void SubscribeFlow::SignIn() {
  if (m_state != kStateNone) ClearSubScribeState();
  if (!m_form.HasSuperview()) return;
  m_form.ClearSignInFields();
  m_form.AddDialog(kStateSignIn);
  m_state = kStateSignIn;
}

void SubscribeFlow::CreateAccount() {
  if (m_state != kStateNone) ClearSubScribeState();
  if (!m_form.HasSuperview()) return;
  m_form.ClearCreateAccountFields();
  // A fresh verification code is made each time the create-account dialog opens.
  m_rcode = MakeVerificationCode(m_random);
  m_form.ShowVerificationCode(m_rcode);
  m_form.AddDialog(kStateCreateAccount);
  m_state = kStateCreateAccount;
}

void SubscribeFlow::CreateCC() {
  if (m_state != kStateNone) ClearSubScribeState();
  if (!m_form.HasSuperview()) return;
  // A new card view starts from empty filters, so a text of an earlier card
  // is never put back into it.
  m_number.Reset();
  m_cvv.Reset();
  m_zip.Reset();
  m_phone.Reset();
  m_form.ClearCardFields();
  m_form.AddDialog(kStateCard);
  m_state = kStateCard;
}

void SubscribeFlow::OrderConfirmation(const std::string& cardText) {
  if (m_state != kStateNone) ClearSubScribeState();
  if (!m_form.HasSuperview()) return;
  m_form.FillOrderView(m_subscriber.assetText, m_subscriber.price,
                       OrderSentence(cardText, m_account.GetUserName()));
  m_form.AddDialog(kStateOrder);
  m_state = kStateOrder;
}

void SubscribeFlow::onDoSubSubscriptInfoView() {
  // Clicks while work is running are ignored, here and in the other handlers.
  if (m_working) return;
  if (m_account.GetUserID() == 0) {
    // A user who is not signed in is sent to account creation first.
    ClearSubScribeState();
    CreateAccount();
    return;
  }
  // The plan view stays, working, until the card is known.
  Ask([user = m_account.GetUserStrID()](SubscribeServices& s, Outcome& o) { o.card = s.GetCCNumber(user); },
      [this](Outcome& o) {
        ClearSubScribeState();
        // A card text of more than two characters counts as a card on file and leads to the order
        // view; anything shorter opens the card view.
        if (o.card.size() > 2) {
          OrderConfirmation(o.card);
        } else {
          CreateCC();
        }
      });
}

void SubscribeFlow::SignOutEverywhere() {
  m_account.Logout();
  m_account.SetUserID(0);
  m_account.SetUserStrID("0");
  m_view.SetLogonStatus(false, 0, "0");
  m_view.SetStreamUserID(0);
}

void SubscribeFlow::onDoSubSubscriptSignIn() {
  if (m_working) return;
  ClearSubScribeState();
  if (m_view.GetLogonStatus()) {
    // The page is told the user signed out, so the account and the stream
    // must not keep the user either.
    SignOutEverywhere();
    // The page is called before the plan is looked up again for the channel now playing.
    m_view.CallPage(9);
    SelectSubScribePlain(m_view.PlayId());
  } else {
    SignIn();
  }
}

// The password is taken by value so this copy can be wiped on every path, including the busy and
// invalid ones.
void SubscribeFlow::onDoSignIn(std::string email, std::string password) {
  if (m_working) {
    Wipe(password);
    return;
  }
  const char* error = nullptr;
  if (email.empty()) {
    error = "Email ID can not be empty.";
  } else if (password.empty()) {
    error = "User password can not be empty.";
  } else if (!IsValidLoginName(email)) {
    error = "Invalid Email ID.";
  } else if (!IsValidPassword(password)) {
    error = "Invalid password length.";
  }
  if (error != nullptr) {
    Wipe(password);
    DisplyInfo(L("Error"), L(error));
    return;
  }
  // Validation passed; the reply shows a login error for any non-zero result and goes on to
  // AfterSignIn for zero.
  SignInThen(email, password, [this](int result) {
    if (result != 0) {
      DisplyInfo(L("Login Error"), L("Email ID or  password error."));
      return;
    }
    AfterSignIn();
  });
  // The local copy is wiped once SignInThen has been started with it.
  Wipe(password);
}

void SubscribeFlow::AfterSignIn() {
  // The check is asked only when a card is known, as it was asked in turn.
  Ask([user = m_account.GetUserStrID(), channelId = m_view.PlayId()](SubscribeServices& s, Outcome& o) {
        o.card = s.GetCCNumber(user);
        // The subscription check runs only when a card is on file; the reply then opens the card
        // view, replays an already held subscription, or opens the order view.
        if (o.card.size() > 2) o.held = s.CheckSubscribe(user, channelId, &o.start);
      },
      [this](Outcome& o) {
        if (o.card.size() <= 2) {
          CreateCC();
        } else if (o.held) {
          m_view.RefreshSubscribe();
          m_view.RePlay();
          ClearSubScribeState();
        } else {
          OrderConfirmation(o.card);
        }
      });
}

void SubscribeFlow::onDoSignIn_ForgetPassword() {
  if (m_working) return;
  ClearSubScribeState();
  const std::string host = m_view.UserHost();
  if (!host.empty()) m_view.OpenBrowser("http://" + host + "/accounts/viewRemindPasswd.do");
}

void SubscribeFlow::ShowRefusal(const RequestResult& r, const std::string& title) {
  // Nothing shows when the first error key is empty; otherwise its localized text does.
  if (!r.errorKeys.empty() && !r.errorKeys.front().empty()) DisplyInfo(title, L(r.errorKeys.front()));
}

void SubscribeFlow::onContinueCreateAccountView(const CreateAccountInput& in) {
  if (m_working) return;
  const std::size_t pw = in.password.size();
  const char* error = nullptr;
  // Checks run in order and only the first failure is shown; sizes are in bytes, e.g. a 100-byte
  // email fails the 99 limit.
  if (in.email.empty() || in.email.size() > 99) {
    error = "Email ID length error.";
  } else if (in.nickname.empty() || in.nickname.size() > 49) {
    error = "Nickname length error.";
  } else if (pw < 6 || pw > 32) {
    error = "User password length error. User password length is 6~32 .";
  } else if (!IsValidLoginName(in.email)) {
    error = "Invalid Email ID.";
  } else if (!IsValidPassword(in.password)) {
    error = "Invalid password length.";
  }
  if (error != nullptr) {
    DisplyInfo(L("Error"), L(error));
    return;
  }
  // A wrong code is replaced by a new one before the error shows, so the same guess cannot be
  // retried.
  if (in.typedCode != m_rcode) {
    m_rcode = MakeVerificationCode(m_random);
    m_form.ShowVerificationCode(m_rcode);
    DisplyInfo(L("Error"), "Type code check error !!!");
    return;
  }
  if (in.password != in.rePassword) {
    // On a mismatch only the two password fields are cleared.
    m_form.ClearCreateAccountPasswords();
    DisplyInfo(L("Error"), "Please verify your password again!!!!");
    return;
  }

  // The account copy is shared by the request and the reply; its destructor wipes the password
  // when the last holder drops it.
  auto account = std::make_shared<NewAccount>();
  account->email = in.email;
  account->nickname = in.nickname;
  account->password = in.password;
  account->gender = in.gender;
  account->year = in.year;
  account->receiveMail = in.receiveMail;
  Ask([account](SubscribeServices& s, Outcome& o) { o.result = s.CreateAccount(*account); },
      [this, account](Outcome& o) {
        const RequestResult& r = o.result;
        if (r.ok) {
          // A failed sign-in here leaves the user to sign in later; the card
          // view opens either way.
          SignInThen(account->email, account->password, [this](int) { CreateCC(); });
        } else if (!r.errorKeys.empty()) {
          ShowRefusal(r, L("Create Account Error"));
        } else {
          DisplyInfo(L("Create Account Failed", "Create Account Error"), kNoServer);
        }
      });
}

void SubscribeFlow::onContinueCCView(const CardInput& in) {
  if (m_working) return;
  struct Check {
    const std::string& text;
    std::size_t min, max;
    const char* title;
    const char* key;
    const char* fallback;
  };
  // Each row gives a field's allowed length range in bytes and its message key; the fallback text
  // is used only when the key has no localized text, otherwise the key itself is the fallback.
  const Check checks[] = {
      {in.firstName, 1, 25, "Error", "First name length error. First name length is 1~25 .", nullptr},
      {in.lastName, 1, 25, "Create Credit Card Error", "Last name length error. First name length is 1~25 .",
       nullptr},
      {in.cardNumber, 1, 40, "Create Credit Card Error", "Credit card number length error.", nullptr},
      {in.cvv, 3, 5, "Create Credit Card Error", "Credit card CVV length error. CVV length is 3~5 .", nullptr},
      {in.address, 1, 100, "Create Credit Card Error",
       "Billing address length error. Billing address length is 1~100.", nullptr},
      {in.city, 1, 40, "Create Credit Card Error", "City length error. City length is 1~40 .", nullptr},
      {in.state, 1, 40, "Create Credit Card Error", "State length error. State length is 1~40 .", nullptr},
      {in.zip, 1, 20, "Create Credit Card Error", "Zip length error. Zip length is 1~20 .", nullptr},
      {in.phone, 1, 20, "Create Credit Card Error", "Phone number length error. Phone number length is 1~20 .",
       "Phone number  length error. Phone number length is 1~20 ."},
  };
  for (const Check& c : checks) {
    if (c.text.size() < c.min || c.text.size() > c.max) {
      DisplyInfo(L(c.title), c.fallback ? L(c.key, c.fallback) : L(c.key));
      return;
    }
  }
  // An index with no country code sends an empty country.
  const char* country = CountryCode(in.countryIndex);
  if (country == nullptr) country = "";

  auto card = std::make_shared<CardDetails>();
  card->userId = m_account.GetUserStrID();
  card->firstName = in.firstName;
  card->lastName = in.lastName;
  card->cardType = in.cardType;
  card->cardNumber = in.cardNumber;
  card->expiryYear = in.year;
  card->expiryMonth = MonthText(in.monthIndex);
  card->cvv = in.cvv;
  card->address = in.address;
  card->country = country;
  card->city = in.city;
  card->state = in.state;
  card->zip = in.zip;
  card->phone = in.phone;
  Ask([card](SubscribeServices& s, Outcome& o) {
        o.result = s.RegisterCC(*card);
        // The card number is fetched only after a successful registration, in the same request
        // job.
        if (o.result.ok) o.card = s.GetCCNumber(card->userId);
      },
      [this](Outcome& o) {
        const RequestResult& r = o.result;
        if (r.ok) {
          if (o.card.size() > 2) {
            OrderConfirmation(o.card);
          } else {
            // Registered but no usable card text came back: the flow closes its dialog.
            ClearSubScribeState();
          }
        } else if (!r.errorKeys.empty()) {
          ShowRefusal(r, L("Create Credit Card Error"));
        } else {
          DisplyInfo(L("Create Credit Card failed", "Create Credit Card Error"), kNoServer);
        }
      });
}

void SubscribeFlow::onConfirmOrderConfView() {
  if (m_working) return;
  Ask([user = m_account.GetUserStrID(), asset = m_subscriber.assetId, plan = m_subscriber.planId](
          SubscribeServices& s, Outcome& o) { o.result = s.Confirm(user, asset, plan); },
      [this](Outcome& o) { AfterConfirm(o.result); });
}

void SubscribeFlow::AfterConfirm(const RequestResult& r) {
  if (r.ok) {
    m_view.RefreshSubscribe();
    m_view.RePlay();
    ClearSubScribeState();
  } else if (!r.errorKeys.empty()) {
    const std::string& key = r.errorKeys.front();
    // An empty first key shows nothing and leaves the order view as it is.
    if (key.empty()) return;
    DisplyInfo(L("Order Confirmation Error"), L(key));
    // A refused card: closing the message brings back the card view, with
    // the fields as the user left them, instead of the order view.
    if (key == "IDS_CONFIRM_SUB_EC10006" || key == "IDS_CONFIRM_SUB_EC10008") m_state = kStateCard;
  } else {
    DisplyInfo(L("Order Confirmation Failed", "Create Account Error"), kNoServer);
  }
}

void SubscribeFlow::CreateCC_InputCheck(CardField field, const std::string& text) {
  // Putting text back changes the field again; that change is ours.
  if (m_state != kStateCard || m_puttingBack) return;
  CardFilter* filter = nullptr;
  switch (field) {
    case CardField::kNumber: filter = &m_number; break;
    case CardField::kCvv: filter = &m_cvv; break;
    case CardField::kZip: filter = &m_zip; break;
    case CardField::kPhone: filter = &m_phone; break;
  }
  // Fields without a filter, and text the filter accepts, are left alone; rejected text is
  // replaced by the filter's last accepted text.
  if (filter == nullptr || filter->Check(text)) return;
  // m_puttingBack stays set while the field is rewritten, so the change event this causes is
  // ignored by the check above.
  m_puttingBack = true;
  m_form.SetCardFieldText(field, filter->LastText());
  m_puttingBack = false;
}

void SubscribeFlow::setTVGuideUrl(const std::string& hex) {
  // kIgnore changes nothing; kSignOut clears the ids on the account and the view but, unlike
  // SignOutEverywhere, does not call Logout.
  GuideLogon logon = ReadGuideHandOver(hex);
  switch (logon.action) {
    case GuideLogon::kIgnore:
      break;
    case GuideLogon::kSignOut:
      m_account.SetUserID(0);
      m_account.SetUserStrID("0");
      m_view.SetLogonStatus(false, 0, "0");
      m_view.SetStreamUserID(0);
      break;
    case GuideLogon::kSignIn:
      // Another user than the account's starts from none of its fields.
      m_account.TakeOverUser(logon.userId, logon.userIdText);
      m_view.SetLogonStatus(true, logon.userId, logon.userIdText);
      m_view.SetStreamUserID(logon.userId);
      // An empty alias or user name in the record leaves the account's current value.
      if (!logon.alias.empty()) m_account.SetAlias(logon.alias);
      if (!logon.userName.empty()) m_account.SetUserName(logon.userName);
      break;
  }
}

}  // namespace qeb::subscribe
