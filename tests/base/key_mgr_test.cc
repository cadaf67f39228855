#include "base/key_mgr.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "common/test_util.h"

namespace {

using qeb::test::ScopedSettings;
using qeb::test::ToHex;

// Plain values of the built-in defaults, from the generator that produced
// the scrambled table (not from our unscrambling code).
const char kDefaultC[] = "d724551f59a488897e5c0770a5db2386b419f8c710256ebdff666e8de6b1c272";
const char kDefaultJ[] = "d80299a90f94816ff03a0b098c9dd38456d6d1fd60796352e79d5afcc5fe2d1f";
const char kDefaultN[] = "69437ff37cedd4aa711cf74fda65956f284ca7dfd65875c98baecbe7c97dab42";

std::string Key(char tag) {
  unsigned char buf[40];
  std::memset(buf, 0xEE, sizeof buf);
  EXPECT_EQ(CKeyMgr::GetInstance()->GetKeyByTag(tag, buf, sizeof buf), 0) << tag;
  // Exactly 32 bytes are written.
  for (std::size_t i = 32; i < sizeof buf; ++i) EXPECT_EQ(buf[i], 0xEE) << tag;
  return ToHex(buf, 32);
}

TEST(KeyMgr, BuiltInDefaults) {
  ScopedSettings s;
  EXPECT_EQ(CKeyMgr::GetInstance(), CKeyMgr::GetInstance());
  EXPECT_EQ(Key('C'), kDefaultC);
  EXPECT_EQ(Key('J'), kDefaultJ);
  EXPECT_EQ(Key('N'), kDefaultN);
  // Repeated calls give the same bytes; every tag A..N exists and differs.
  EXPECT_EQ(Key('J'), kDefaultJ);
  std::string seen;
  for (char t = 'A'; t <= 'N'; ++t) {
    std::string k = Key(t);
    EXPECT_EQ(seen.find(k), std::string::npos) << t;
    seen += k + ",";
  }
}

TEST(KeyMgr, Errors) {
  ScopedSettings s;
  unsigned char buf[32];
  std::memset(buf, 0x11, sizeof buf);
  EXPECT_EQ(CKeyMgr::GetInstance()->GetKeyByTag('J', buf, 31), 1);
  for (unsigned char b : buf) EXPECT_EQ(b, 0x11);
  EXPECT_EQ(CKeyMgr::GetInstance()->GetKeyByTag('Z', buf, 32), 2);
  EXPECT_EQ(CKeyMgr::GetInstance()->GetKeyByTag('\0', buf, 32), 2);
  EXPECT_EQ(CKeyMgr::GetInstance()->GetKeyByTag('j', buf, 32), 2);  // exact byte match
  EXPECT_EQ(CKeyMgr::GetInstance()->GetKeyByTag('O', buf, 32), 2);
}

TEST(KeyMgr, SettingsReplaceDefaults) {
  const std::string mine = "00112233445566778899aabbccddeeff0123456789abcdef0123456789ABCDEF";
  ScopedSettings s("[keys]\ntag_J = " + mine + "\ntag_C = 1234\ntag_K = zz" +
                   std::string(62, '0') + "\n");
  std::string lower = mine;
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_EQ(Key('J'), lower);
  // Malformed values fall back to the built-in key.
  EXPECT_EQ(Key('C'), kDefaultC);
  EXPECT_NE(Key('K'), std::string(64, '0'));
  EXPECT_EQ(Key('N'), kDefaultN);
}

}  // namespace
