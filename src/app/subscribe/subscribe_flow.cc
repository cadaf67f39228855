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

DialogOrigin CentreDialog(int pw, int ph, int dw, int dh) { return {(pw - dw) / 2, (ph - dh) / 2}; }

NewAccount::~NewAccount() { WipeAll(password); }
CardDetails::~CardDetails() { WipeAll(cardNumber, cvv); }
CardInput::~CardInput() { WipeAll(cardNumber, cvv); }
CreateAccountInput::~CreateAccountInput() { WipeAll(password, rePassword); }

SubscribeFlow::SubscribeFlow(SubscribeForm& form, SubscribeView& view, SubscribeAccount& account,
                             SubscribeServices& services, Localizer& localizer, RandomSource random)
    : m_form(form),
      m_view(view),
      m_account(account),
      m_services(services),
      m_localizer(localizer),
      m_random(std::move(random)) {}

SubscribeFlow::~SubscribeFlow() = default;

std::string SubscribeFlow::L(const std::string& key) { return L(key, key); }

std::string SubscribeFlow::L(const std::string& key, const std::string& fallback) {
  std::optional<std::string> text = m_localizer.Find(key);
  return text ? *text : fallback;
}

void SubscribeFlow::ClearSubScribeState() {
  if (m_state >= kStatePlan && m_state <= kStateOrder) m_form.RemoveDialog(m_state);
  m_state = kStateNone;
}

void SubscribeFlow::EnableActView() {
  if (m_state != kStateNone) m_form.AddDialog(m_state);
}

void SubscribeFlow::DisableActView() {
  if (m_state != kStateNone) m_form.RemoveDialog(m_state);
}

void SubscribeFlow::DisplyInfo(const std::string& title, const std::string& text) {
  DisableActView();
  m_form.ShowInformation(title, text);
}

void SubscribeFlow::onCloseInformatioView() {
  EnableActView();
  m_form.HideInformation();
}

bool SubscribeFlow::CheckSubscribe(int channelId, bool needInfo) {
  std::string start;
  const bool held = m_services.CheckSubscribe(m_account.GetUserStrID(), channelId, &start);
  if (held && needInfo) {
    DisplyInfo(L("Infomation"),
               FillPercentS(L("Asset has already been subscribed, and will take effect on %s."), start));
  }
  return held;
}

void SubscribeFlow::OnNeedSubscription(int channelId) {
  if (m_account.GetUserID() != 0 && CheckSubscribe(channelId, true)) return;
  SelectSubScribePlain(channelId);
}

std::string SubscribeFlow::GetCCNumber() { return m_services.GetCCNumber(m_account.GetUserStrID()); }

void SubscribeFlow::SelectSubScribePlain(int channelId) {
  if (m_state != kStateNone) ClearSubScribeState();
  ChannelInfo channel;
  if (!m_form.HasSuperview() || !m_view.FindChannel(channelId, &channel)) return;

  std::optional<PlanChoice> plan = m_services.FindPlan(channelId);

  PlanFields fields;
  char title[1100];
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
  if (!plan) {
    DisplyInfo(L("Error", "Infomation"), "Failed to get any plan!");
    return;
  }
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
  ClearSubScribeState();
  if (m_account.GetUserID() != 0) {
    std::string card = GetCCNumber();
    if (card.size() > 2) {
      OrderConfirmation(card);
    } else {
      CreateCC();
    }
    Wipe(card);
  } else {
    CreateAccount();
  }
}

void SubscribeFlow::SignOutEverywhere() {
  m_account.Logout();
  m_account.SetUserID(0);
  m_account.SetUserStrID("0");
  m_view.SetLogonStatus(false, 0, "0");
  m_view.SetStreamUserID(0);
}

void SubscribeFlow::onDoSubSubscriptSignIn() {
  ClearSubScribeState();
  if (m_view.GetLogonStatus()) {
    // The page is told the user signed out, so the account and the stream
    // must not keep the user either.
    SignOutEverywhere();
    m_view.CallPage(9);
    SelectSubScribePlain(m_view.PlayId());
  } else {
    SignIn();
  }
}

void SubscribeFlow::onDoSignIn(std::string email, std::string password) {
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
  const int result = m_view.SignIn(email, password);
  Wipe(password);
  if (result != 0) {
    DisplyInfo(L("Login Error"), L("Email ID or  password error."));
    return;
  }
  std::string card = GetCCNumber();
  if (card.size() <= 2) {
    CreateCC();
  } else if (CheckSubscribe(m_view.PlayId(), false)) {
    m_view.RefreshSubscribe();
    m_view.RePlay();
    ClearSubScribeState();
  } else {
    OrderConfirmation(card);
  }
  Wipe(card);
}

void SubscribeFlow::onDoSignIn_ForgetPassword() {
  ClearSubScribeState();
  const std::string host = m_view.UserHost();
  if (!host.empty()) m_view.OpenBrowser("http://" + host + "/accounts/viewRemindPasswd.do");
}

void SubscribeFlow::ShowRefusal(const RequestResult& r, const std::string& title) {
  if (!r.errorKeys.empty() && !r.errorKeys.front().empty()) DisplyInfo(title, L(r.errorKeys.front()));
}

void SubscribeFlow::onContinueCreateAccountView(const CreateAccountInput& in) {
  const std::size_t pw = in.password.size();
  const char* error = nullptr;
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
  if (in.typedCode != m_rcode) {
    m_rcode = MakeVerificationCode(m_random);
    m_form.ShowVerificationCode(m_rcode);
    DisplyInfo(L("Error"), "Type code check error !!!");
    return;
  }
  if (in.password != in.rePassword) {
    m_form.ClearCreateAccountPasswords();
    DisplyInfo(L("Error"), "Please verify your password again!!!!");
    return;
  }

  NewAccount account;
  account.email = in.email;
  account.nickname = in.nickname;
  account.password = in.password;
  account.gender = in.gender;
  account.year = in.year;
  account.receiveMail = in.receiveMail;
  const RequestResult r = m_services.CreateAccount(account);
  if (r.ok) {
    // A failed sign-in here leaves the user to sign in later; the card view
    // opens either way.
    m_view.SignIn(in.email, in.password);
    CreateCC();
  } else if (!r.errorKeys.empty()) {
    ShowRefusal(r, L("Create Account Error"));
  } else {
    DisplyInfo(L("Create Account Failed", "Create Account Error"), kNoServer);
  }
}

void SubscribeFlow::onContinueCCView(const CardInput& in) {
  struct Check {
    const std::string& text;
    std::size_t min, max;
    const char* title;
    const char* key;
    const char* fallback;
  };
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
  const char* country = CountryCode(in.countryIndex);
  if (country == nullptr) country = "";

  CardDetails card;
  card.userId = m_account.GetUserStrID();
  card.firstName = in.firstName;
  card.lastName = in.lastName;
  card.cardType = in.cardType;
  card.cardNumber = in.cardNumber;
  card.expiryYear = in.year;
  card.expiryMonth = MonthText(in.monthIndex);
  card.cvv = in.cvv;
  card.address = in.address;
  card.country = country;
  card.city = in.city;
  card.state = in.state;
  card.zip = in.zip;
  card.phone = in.phone;
  const RequestResult r = m_services.RegisterCC(card);
  if (r.ok) {
    std::string known = GetCCNumber();
    if (known.size() > 2) {
      OrderConfirmation(known);
    } else {
      ClearSubScribeState();
    }
    Wipe(known);
  } else if (!r.errorKeys.empty()) {
    ShowRefusal(r, L("Create Credit Card Error"));
  } else {
    DisplyInfo(L("Create Credit Card failed", "Create Credit Card Error"), kNoServer);
  }
}

void SubscribeFlow::onConfirmOrderConfView() {
  const RequestResult r =
      m_services.Confirm(m_account.GetUserStrID(), m_subscriber.assetId, m_subscriber.planId);
  if (r.ok) {
    m_view.RefreshSubscribe();
    m_view.RePlay();
    ClearSubScribeState();
  } else if (!r.errorKeys.empty()) {
    const std::string& key = r.errorKeys.front();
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
  if (filter == nullptr || filter->Check(text)) return;
  m_puttingBack = true;
  m_form.SetCardFieldText(field, filter->LastText());
  m_puttingBack = false;
}

void SubscribeFlow::setTVGuideUrl(const std::string& hex) {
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
      m_account.SetUserID(logon.userId);
      m_account.SetUserStrID(logon.userIdText);
      m_view.SetLogonStatus(true, logon.userId, logon.userIdText);
      m_view.SetStreamUserID(logon.userId);
      if (!logon.alias.empty()) m_account.SetAlias(logon.alias);
      if (!logon.userName.empty()) m_account.SetUserName(logon.userName);
      break;
  }
}

}  // namespace qeb::subscribe
