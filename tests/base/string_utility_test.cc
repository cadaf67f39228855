// Built with NDEBUG so that the fatal path is shown to survive release builds.
#ifndef NDEBUG
#define NDEBUG
#endif

#include "base/string_utility.h"

#include <gtest/gtest.h>

#include <new>
#include <stdexcept>
#include <string>

namespace {

// Keeps the compiler from seeing a literal null format.
const char* NullFormat() {
  // The pointer is volatile and read at run time, so the compiler cannot treat the format as a
  // known null.
  static const char* volatile p = nullptr;
  return p;
}

TEST(StringUtility, FormatAndAppend) {
  std::string s = "old";
  EXPECT_TRUE(CStringUtility::Format(s, "%d-%s", 7, "x"));
  EXPECT_EQ(s, "7-x");

  s = "ab";
  EXPECT_TRUE(CStringUtility::AppendFormat(s, "%s", ""));
  EXPECT_EQ(s, "ab");
  EXPECT_TRUE(CStringUtility::AppendFormat(s, "%03u|%c", 5u, 'z'));
  EXPECT_EQ(s, "ab005|z");

  s = "keep";
  // A null format makes both calls return false and leave the string as it was.
  EXPECT_FALSE(CStringUtility::Format(s, NullFormat()));
  EXPECT_FALSE(CStringUtility::AppendFormat(s, NullFormat()));
  EXPECT_EQ(s, "keep");

  // Same cases through the safe form.
  std::string t = "q";
  EXPECT_TRUE(CSafeStringUtility::Format(t, "%d-%s", 7, "x"));
  EXPECT_EQ(t, "7-x");
  EXPECT_TRUE(CSafeStringUtility::AppendFormat(t, "%s%ld", "/", 12L));
  EXPECT_EQ(t, "7-x/12");
  EXPECT_FALSE(CSafeStringUtility::Format(t, NullFormat()));
  EXPECT_EQ(t, "7-x/12");
}

TEST(StringUtility, LongResultsArriveWhole) {
  std::string big(9000, 'k');
  std::string s;
  // A 9000-character argument checks that long output comes back whole and not cut.
  ASSERT_TRUE(CStringUtility::Format(s, "<%s>%d", big.c_str(), 42));
  EXPECT_EQ(s, "<" + big + ">42");
  // Appending reads the argument list twice (measure, then write).
  ASSERT_TRUE(CSafeStringUtility::AppendFormat(s, "%s|%s", big.c_str(), "end"));
  // The Format above gave 1 + 9000 + 1 + 2 characters ("<", the text, ">", "42"), and the append
  // adds 9000 + 4 ("|end").
  EXPECT_EQ(s.size(), 1 + 9000 + 1 + 2 + 9000 + 4u);
  EXPECT_EQ(s.substr(s.size() - 4), "|end");
}

TEST(StringUtility, GetFormatResultAllocatesExactly) {
  auto call = [](const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    char* r = CStringUtility::GetFormatResult(fmt, ap);
    va_end(ap);
    return r;
  };
  char* r = call("%s=%d", "n", 123);
  ASSERT_NE(r, nullptr);
  EXPECT_STREQ(r, "n=123");
  // The result is allocated with new[], so the caller frees it with delete[].
  delete[] r;
  EXPECT_EQ(call(NullFormat()), nullptr);
}

TEST(StringUtilityDeathTest, ExceptionWhileFormattingIsFatalInReleaseBuilds) {
  // The threadsafe style starts the child by re-running the test binary rather than forking the
  // running process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  using qeb::string_utility_detail::RunOrDie;
  // An exception thrown from the callable ends the process, with a message naming the given file
  // and line, and the regex matches "file:line".
  EXPECT_DEATH(RunOrDie([]() -> bool { throw std::bad_alloc(); }, "string_utility.h", 77),
               "string_utility.h:77");
  EXPECT_DEATH(RunOrDie([]() -> bool { throw std::length_error("x"); }, "f.h", 9), "f.h:9");
  // When nothing throws, the callable's own result is passed back.
  EXPECT_TRUE(RunOrDie([] { return true; }, "f.h", 1));
}

}  // namespace
