// Play strings: the three forms, their edge cases, and enciphered direct
// streams made by openssl under the program key.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "hub_test_util.h"

namespace {

using qeb::test::OpensslEncipher;

struct Outcome {
  int rc;
  int id;
  bool direct;
  std::string url;
  std::string textAfter;  // the caller's buffer after the call
};

Outcome Analyse(CUnifyAppAx& hub, const std::string& text) {
  std::vector<char> buf(text.begin(), text.end());
  buf.push_back('\0');
  Outcome o{0, -7, false, "untouched", ""};
  o.rc = hub.AnalysisPlayStr(buf.data(), o.id, o.direct, o.url);
  o.textAfter = buf.data();
  return o;
}

// Without a channel manager: the forms that need none.
TEST(PlayString, PeerServerAndEdgeCases) {
  qeb::test::ScopedSettings settings("");
  CUnifyAppAx hub;
  hub.InitConstKey();

  Outcome o = Analyse(hub, "qebp://peer:8000/12345.1.2.3-12346.1.2.3/");
  EXPECT_EQ(o.rc, 0);
  EXPECT_EQ(o.id, 12345);
  EXPECT_FALSE(o.direct);
  EXPECT_EQ(o.url, "qebp://peer:8000/12345.1.2.3-12346.1.2.3");
  EXPECT_EQ(o.textAfter, "qebp://peer:8000/12345.1.2.3-12346.1.2.3");  // lost its "/"

  struct Case {
    const char* text;
    int rc;
    int id;
    const char* url;
  };
  const Case cases[] = {
      // Found anywhere in the text; the URL is what follows the first "//".
      {"page:qebp://h:1/7.1.0.1", 0, 7, "qebp://h:1/7.1.0.1"},
      {"qebp://h:1/0042.1.0.1", 0, 42, "qebp://h:1/0042.1.0.1"},
      {"qebp://h/7.1.0.1", -1, 0, nullptr},           // no ":"
      {"qebp://h:1", -1, 0, nullptr},                 // no "/" behind it
      {"qebp://h:1/0.1.0.1", -1, 0, nullptr},         // id below 1
      {"qebp://h:1/x.1.0.1", -1, 0, nullptr},         // no digits
      {"qebp://h:1/2147483648.1.0.1", -1, 0, nullptr},  // does not fit an id
      {"qebp://h:1/2147483647.1", 0, 2147483647, "qebp://h:1/2147483647.1"},
      {"qebp://h:1/00000000000000000000000000000001", -1, 0, nullptr},  // 32 digits
      {"qeb://", -1, 0, nullptr},
      {"http://h:1/7.1.0.1", -1, 0, nullptr},  // none of the markers
      {"", -1, 0, nullptr},
      {"/", -1, 0, nullptr},
      // "qeb://" with a number but no channel manager to look it up in.
      {"qeb://123", -1, 0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Outcome r = Analyse(hub, c.text);
    EXPECT_EQ(r.rc, c.rc);
    if (c.rc == 0) {
      EXPECT_EQ(r.id, c.id);
      EXPECT_EQ(r.url, c.url);
      EXPECT_FALSE(r.direct);
    }
  }

  // 505 characters are read; 506 are refused before anything else (the
  // trailing "/" stays).
  std::string head = "qebp://h:1/9.1.0.1";
  std::string ok = head + std::string(505 - head.size(), 'x');
  EXPECT_EQ(Analyse(hub, ok).rc, 0);
  std::string tooLong = head + std::string(506 - head.size() - 1, 'x') + "/";
  Outcome refused = Analyse(hub, tooLong);
  EXPECT_EQ(refused.rc, -1);
  EXPECT_EQ(refused.textAfter, tooLong);
  EXPECT_EQ(refused.url, "untouched");
  int id = 0;
  bool direct = false;
  std::string url;
  EXPECT_EQ(hub.AnalysisPlayStr(nullptr, id, direct, url), -1);
}

TEST(PlayString, EncipheredDirectStreams) {
  qeb::test::ScopedSettings settings("");
  CUnifyAppAx hub;
  hub.InitConstKey();

  Outcome o = Analyse(hub, "qeb://A" + OpensslEncipher("peer:8000/12345.1.2.3"));
  EXPECT_EQ(o.rc, 0);
  EXPECT_EQ(o.id, 12345);
  EXPECT_TRUE(o.direct);
  EXPECT_EQ(o.url, "qebp://peer:8000/12345.1.2.3");
  // Upper-case hex and a trailing "/" read the same.
  std::string upper = OpensslEncipher("10.0.0.1:3920/77.2.5.16");
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  o = Analyse(hub, "qeb://A" + upper + "/");
  EXPECT_EQ(o.rc, 0);
  EXPECT_EQ(o.id, 77);
  EXPECT_EQ(o.url, "qebp://10.0.0.1:3920/77.2.5.16");

  // Each of the six tests of the plain text failing, the others passing
  // where they can.
  const char* refused[] = {
      "peer:8000/12345",          // no "."
      "peer.a.b.c",               // no "/"
      "peer.x:8000/12345",        // no "." after the "/"
      "peer:8000/1.22.333.44",    // ".22.333.44" is 10 characters
      "peer:8000/12345.1.2",      // two dots after the "/"
      "peer:8000/1.2.3.4.5",      // four dots after the "/"
      "peer:8000/12345.1.2.345",  // last part of three characters
      "peer:8000/1.2.3.",         // empty last part
      "peer8000/12345.1.2.3",     // passes all six, but no ":" for the id
      "peer:8000/0.1.2.3",        // passes all six, id 0
  };
  for (const char* plain : refused) {
    SCOPED_TRACE(plain);
    EXPECT_EQ(Analyse(hub, "qeb://A" + OpensslEncipher(plain)).rc, -1);
  }

  // Texts that do not decipher: another key, cut ciphertext, not hex.
  const std::string otherKey(64, '1');
  EXPECT_EQ(Analyse(hub, "qeb://A" + OpensslEncipher("peer:8000/12345.1.2.3", otherKey)).rc, -1);
  std::string good = OpensslEncipher("peer:8000/12345.1.2.3");
  EXPECT_EQ(Analyse(hub, "qeb://A" + good.substr(0, good.size() - 2)).rc, -1);
  EXPECT_EQ(Analyse(hub, "qeb://Azz").rc, -1);
  EXPECT_EQ(Analyse(hub, "qeb://A").rc, -1);

  // The key text comes from [keys] program_key.
  const std::string mine = "00112233445566778899AABBCCDDEEFF00112233445566778899AABBCCDDEEFF";
  qeb::test::ScopedSettings keyed("[keys]\nprogram_key = " + mine + "\n");
  CUnifyAppAx other;
  other.InitConstKey();
  EXPECT_EQ(Analyse(other, "qeb://A" + OpensslEncipher("peer:8000/12345.1.2.3", mine)).rc, 0);
  EXPECT_EQ(Analyse(other, "qeb://A" + good).rc, -1);
}

// "qeb://<number>" against a channel list served by the fake service.
TEST(PlayString, ChannelNumberLookup) {
  qeb::test::ServiceFake fake(R"({
    "static": {"answers": [{"list": {"type": "full", "version": "2010-01-01 00:00:00", "items": [
      {"CH": {"FCHID": 50565411, "N": "Numbered", "NUM": 123}},
      {"CH": {"FCHID": 73728, "N": "One", "NUM": 1}}]}}]},
    "dynamic": {"records": []}, "peers": {"list": []}})");
  qeb::test::ScopedSettings settings(qeb::test::HubSettings("", fake.HostPort()));
  qeb::test::TempDir data;
  qeb::test::EventCounter events;
  CUnifyAppAx hub;
  hub.InitConstKey();
  HubTestAccess::SetDataFolder(hub, data.path());
  qeb::diag::Capture quiet;
  EXPECT_EQ(hub.InitServiceInfo(data.path().c_str(), nullptr), -1);  // no identity: nothing asked
  CAppInfo app;
  app.Set("QEBPlayer", "QEBPlayer 1.0", "1.0", 1200);
  EXPECT_EQ(hub.InitServiceInfo(data.path().c_str(), &app), -1);  // no locator host
  ASSERT_EQ(hub.InitChannelGroup(&qeb::test::EventCounter::Callback, &events, &app), 0);
  ASSERT_TRUE(events.WaitListReady());

  const struct {
    const char* text;
    int rc;
    int id;
  } cases[] = {
      {"qeb://123", 0, 12345}, {"qeb://1", 0, 18},       {"qeb://000123", 0, 12345},
      {"qeb://12a", -1, 0},    {"qeb://1234567", -1, 0}, {"qeb://0", -1, 0},
      {"qeb://124", -1, 0},    {"qeb://", -1, 0},        {"xqeb://1/", 0, 18},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Outcome o = Analyse(hub, c.text);
    EXPECT_EQ(o.rc, c.rc);
    if (c.rc == 0) {
      EXPECT_EQ(o.id, c.id);
      EXPECT_FALSE(o.direct);
      EXPECT_EQ(o.url, "untouched");  // the stream URL is left as it was
    }
  }
  hub.UninitUnify();
}

}  // namespace
