#include <gtest/gtest.h>

#include <string>

#include "app/subscribe/guide_handover.h"
#include "common/test_util.h"
#include "subscribe_fakes_util.h"

namespace qeb::subscribe {
namespace {

using test::OpensslEncipherK;

TEST(GuideHandOver, RecordsEncipheredByOpenssl) {
  qeb::test::ScopedSettings settings;  // the built-in key 'K'
  const struct {
    const char* xml;
    GuideLogon::Action action;
    unsigned long long id;
    const char* idText;
    const char* alias;
    const char* name;
  } cases[] = {
      {"<R><L>1</L><F>255</F><N>Ann</N><U3>ann@example.com</U3></R>", GuideLogon::kSignIn, 255, "FF", "Ann",
       "ann@example.com"},
      {"<R><L>1</L><F>18446744073709551615</F></R>", GuideLogon::kSignIn, 18446744073709551615ull,
       "FFFFFFFFFFFFFFFF", "", ""},
      {"<R><X>9</X><L>1</L><F>4096</F><N></N></R>", GuideLogon::kSignIn, 4096, "1000", "", ""},
      {"<R><L>0</L><F>255</F></R>", GuideLogon::kSignOut, 0, "", "", ""},
      {"<R><L>2</L></R>", GuideLogon::kSignOut, 0, "", "", ""},
      {"<R><L>1</L><F>0</F></R>", GuideLogon::kSignOut, 0, "", "", ""},
      // No F, an empty F or one that is not a number: not a user id.
      {"<R><L>1</L><N>Ann</N></R>", GuideLogon::kIgnore, 0, "", "", ""},
      {"<R><L>1</L><F></F></R>", GuideLogon::kIgnore, 0, "", "", ""},
      {"<R><L>1</L><F>12ab</F></R>", GuideLogon::kIgnore, 0, "", "", ""},
      {"<R><L>1</L><F>-5</F></R>", GuideLogon::kIgnore, 0, "", "", ""},
      {"<R><L>1</L><F>18446744073709551616</F></R>", GuideLogon::kIgnore, 0, "", "", ""},
      // No L, or an L without a value: nothing changes.
      {"<R><F>255</F></R>", GuideLogon::kIgnore, 0, "", "", ""},
      {"<R><L></L><F>255</F></R>", GuideLogon::kIgnore, 0, "", "", ""},
      // Not XML.
      {"<R><L>1</L><F>255</F>", GuideLogon::kIgnore, 0, "", "", ""},
      {"L=1 F=255", GuideLogon::kIgnore, 0, "", "", ""},
  };
  for (const auto& c : cases) {
    const GuideLogon got = ReadGuideHandOver(OpensslEncipherK(c.xml));
    EXPECT_EQ(got.action, c.action) << c.xml;
    EXPECT_EQ(got.userId, c.id) << c.xml;
    EXPECT_EQ(got.userIdText, c.idText) << c.xml;
    EXPECT_EQ(got.alias, c.alias) << c.xml;
    EXPECT_EQ(got.userName, c.name) << c.xml;
  }
}

TEST(GuideHandOver, BadHexAndWrongKeyAreIgnored) {
  qeb::test::ScopedSettings settings;
  const std::string good = OpensslEncipherK("<R><L>1</L><F>255</F></R>");
  ASSERT_EQ(ReadGuideHandOver(good).action, GuideLogon::kSignIn);

  const std::string bad[] = {
      "",
      "zz" + good,                       // not hex from the start
      good.substr(0, 16),                // one block: padding fails
      good.substr(0, good.size() - 2),   // cut inside the last block
      good.substr(0, 31) ,               // an odd digit left over, one block read
  };
  for (const std::string& hex : bad) EXPECT_EQ(ReadGuideHandOver(hex).action, GuideLogon::kIgnore) << hex;

  // Lower-case hex is read as well.
  std::string lower = good;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_EQ(ReadGuideHandOver(lower).userIdText, "FF");
}

TEST(GuideHandOver, KeyComesFromTheSetting) {
  const std::string keyHex(64, 'a');
  const std::vector<unsigned char> key = qeb::test::FromHex(keyHex);
  const std::string hex = test::OpensslEncipher("<R><L>1</L><F>7</F></R>", key.data());
  {
    qeb::test::ScopedSettings settings;  // built-in key: does not decipher
    EXPECT_EQ(ReadGuideHandOver(hex).action, GuideLogon::kIgnore);
  }
  qeb::test::ScopedSettings settings("[keys]\ntag_K=" + keyHex + "\n");
  const GuideLogon got = ReadGuideHandOver(hex);
  EXPECT_EQ(got.action, GuideLogon::kSignIn);
  EXPECT_EQ(got.userId, 7u);
}

}  // namespace
}  // namespace qeb::subscribe
