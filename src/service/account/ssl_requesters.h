// The six account requests of the front end's account and subscription
// dialogs: find the plans of a channel, check a user's subscription, read
// the registered card, create an account, register a card and subscribe.
//
// Each is made over the process-wide base requester (it shares its servers),
// lives for one request, builds its XML, enciphers it, sends it and parses
// its own answer. Request returns false at once, sending nothing, when a
// required argument is empty or the identity is missing. Main thread only.
#pragma once

#include <string>
#include <vector>

#include "service/account/ssl_requester.h"

class CSSLFindPlanRequester : public CSSLRequester {
 public:
  struct Item {
    std::string code;  // ITEM_CODE
    std::string id;    // ITEM_ID
    std::string name;  // NAME
  };

  struct Plan {
    std::string id;
    std::string name;
    std::string st;  // ST, start date
    std::string et;  // ET, end date
    std::string d;   // D, duration
    int du = 0;      // DU, unit index of D
    std::string dp;  // DP, price ("FREE" for "0")
    int p = 0;       // P, a trial is offered
    std::string pd;  // PD, trial duration
    int pdu = 0;     // PDU, unit index of PD
    std::string pdp; // PDP, trial price ("FREE" for "0")
    int ar = 0;      // AR, 1 for a recurring price

    std::string GetPrice() const;
    // Replaces every occurrence from left to right, going on after the
    // inserted text.
    static void replace_all(std::string& text, const std::string& from, const std::string& to);
  };

  struct Asset {
    std::string id;
    std::string name;
    std::string desc;
    std::vector<Item> items;
    std::vector<Plan> plans;

    std::string GetAssetContent() const;
    std::string GetDefaultPrice() const;
  };

  explicit CSSLFindPlanRequester(CSSLRequester* shared) : CSSLRequester(shared) {}

  bool Request(unsigned channelId, CAppInfo* appInfo);
  int ParseResult(const char* content, unsigned length) override;

  // False when there is no asset or the first asset has no plan.
  bool VerifyPlan() const;
  bool ChoosePlan(std::string& assetId, std::string& assetText, std::string& planId, std::string& priceText) const;
  std::string GetDefaultAsset() const;
  std::string GetDefaultPrice() const;

  int GetMode() const { return m_mode; }
  const std::vector<Asset>& GetAssets() const { return m_assets; }

  static const char* UnitName(int index);
  static std::string BuildRequest(unsigned channelId, int affiliate);

 private:
  int m_mode = 0;
  std::vector<Asset> m_assets;
};

class CSSLSubCheckRequester : public CSSLRequester {
 public:
  explicit CSSLSubCheckRequester(CSSLRequester* shared) : CSSLRequester(shared) {}

  bool Request(std::string userId, unsigned channelId, CAppInfo* appInfo);
  int ParseResult(const char* content, unsigned length) override;

  const std::string& GetAssetId() const { return m_assetId; }
  const std::string& GetPlanId() const { return m_planId; }
  const std::string& GetPlanStart() const { return m_planStart; }
  // The answer names a held asset (USER_ASSET). A "success" without it
  // means the user holds no subscription of the channel.
  bool HoldsAsset() const { return m_holdsAsset; }

  static std::string BuildRequest(const std::string& userId, unsigned channelId, int affiliate);

 private:
  bool m_holdsAsset = false;
  std::string m_assetId;
  std::string m_planId;
  std::string m_planStart;
};

class CSSLGetCCRequester : public CSSLRequester {
 public:
  explicit CSSLGetCCRequester(CSSLRequester* shared) : CSSLRequester(shared) {}
  ~CSSLGetCCRequester() override;

  bool Request(std::string userId, CAppInfo* appInfo);
  int ParseResult(const char* content, unsigned length) override;

  const std::string& GetCardNumber() const { return m_cardNumber; }

  static std::string BuildRequest(const std::string& userId, int affiliate);

 private:
  std::string m_cardNumber;
};

class CSSLCreateAccountRequester : public CSSLRequester {
 public:
  explicit CSSLCreateAccountRequester(CSSLRequester* shared);

  bool Request(std::string userName, std::string nickname, std::string password, int gender,
               std::string yearOfBirth, bool receiveMail, CAppInfo* appInfo);
  int ParseResult(const char* content, unsigned length) override;

  static std::string BuildRequest(const std::string& userName, const std::string& nickname,
                                  const std::string& password, int gender, const std::string& yearOfBirth,
                                  bool receiveMail);
};

class CSSLRegisterCCRequester : public CSSLRequester {
 public:
  // The card holder's details, in the order the request carries them.
  struct Card {
    std::string userId, firstName, lastName, cardType, cardNumber, expiryYear, expiryMonth, cvv, address,
        country, city, state, zipCode, phone;
  };

  explicit CSSLRegisterCCRequester(CSSLRequester* shared);

  bool Request(std::string userId, std::string firstName, std::string lastName, std::string cardType,
               std::string cardNumber, std::string expiryYear, std::string expiryMonth, std::string cvv,
               std::string address, std::string country, std::string city, std::string state,
               std::string zipCode, std::string phone, CAppInfo* appInfo);
  int ParseResult(const char* content, unsigned length) override;

  static std::string BuildRequest(const Card& card, int affiliate);
};

class CSSLConfirmRequester : public CSSLRequester {
 public:
  explicit CSSLConfirmRequester(CSSLRequester* shared);

  bool Request(std::string userId, std::string assetId, std::string planId, CAppInfo* appInfo);
  int ParseResult(const char* content, unsigned length) override;

  static std::string BuildRequest(const std::string& userId, const std::string& assetId,
                                  const std::string& planId, int affiliate);

 private:
  std::string m_text;  // never filled
};
