/*
 * Unit tests for the host's pure helpers: turning page URLs into origins and checking them against
 * an allow-list, parsing plug-in scheme requests and their typed values, quoting values as JSON,
 * and the tick log that reports stalls. Each test feeds literal inputs and compares exact outputs,
 * so the tables fix the expected behaviour row by row. They cover which URLs give no origin, which
 * default ports drop out, how escapes decode, and the exact text returned for each tick. Only
 * TickLog keeps state, and it is created fresh inside its own test.
 */
#include "host/host_core.h"

#include <gtest/gtest.h>

namespace qeb::host {
namespace {

TEST(HostOrigin, OriginsOfUrls) {
  // Each row pairs a URL with its expected origin, and an empty origin means rejection. The rows
  // show that scheme and host are lowercased and that ports 80 and 443 drop out, also when written
  // 080. User info is stripped, so the host after the last '@' counts. Bracketed IPv6 hosts are
  // kept, and an empty port after ':' counts as no port.
  const struct {
    const char* url;
    const char* origin;
  } cases[] = {
      {"http://127.0.0.1:8080/page.html?x=1#y", "http://127.0.0.1:8080"},
      {"HTTP://Example.COM/", "http://example.com"},
      {"http://example.com:80/a", "http://example.com"},
      {"https://example.com:443", "https://example.com"},
      {"https://example.com:8443/", "https://example.com:8443"},
      {"http://user:pw@example.com:81/", "http://example.com:81"},
      {"http://evil.com@example.com/", "http://example.com"},
      {"http://[::1]:9000/x", "http://[::1]:9000"},
      {"http://example.com:080/", "http://example.com"},
      // No origin a plug-in could be given to.
      {"file:///tmp/page.html", ""},
      {"about:blank", ""},
      {"data:text/html,<embed>", ""},
      {"qebplugin://1/Play", ""},
      {"http:/example.com", ""},
      {"http://:80/", ""},
      {"http://example.com:99999/", ""},
      {"http://example.com:8a/", ""},
      {"http://[::1/", ""},
      {"http://a:b:c/", ""},
      {"http://ex ample.com/", ""},
      {"http://ex\x01ample.com/", ""},
      {"http://[::1]]/", ""},
      {"http://[zz]/", ""},
      {"http://[]/", ""},
      {"http://example.com:/", "http://example.com"},
      {"", ""},
  };
  // Streaming the url names the failing row, since a table loop otherwise reports only this line.
  for (const auto& c : cases) EXPECT_EQ(OriginOf(c.url), c.origin) << c.url;
}

// With no list given, the start page's own origin becomes the only allowed origin.
TEST(HostOrigin, ServiceOriginsDefaultToTheStartPage) {
  EXPECT_EQ(ServiceOrigins({}, "http://127.0.0.1:8000/index.html"),
            std::vector<std::string>{"http://127.0.0.1:8000"});
  // A listed set replaces the default; entries that are no origin drop out.
  EXPECT_EQ(ServiceOrigins({"https://a.example/", "junk", "http://b.example:81"},
                           "http://127.0.0.1:8000/"),
            (std::vector<std::string>{"https://a.example", "http://b.example:81"}));
  // With no list and a start page that has no origin, such as an empty or file: URL, the set stays
  // empty.
  EXPECT_TRUE(ServiceOrigins({}, "").empty());
  EXPECT_TRUE(ServiceOrigins({}, "file:///x.html").empty());

  const std::vector<std::string> allowed{"http://127.0.0.1:8000"};
  // Matching compares exact text. Another spelling of the same host or another port fails, as do
  // "" and "null".
  EXPECT_TRUE(OriginAllowed(allowed, "http://127.0.0.1:8000"));
  EXPECT_FALSE(OriginAllowed(allowed, "http://localhost:8000"));
  EXPECT_FALSE(OriginAllowed(allowed, "http://127.0.0.1:8001"));
  EXPECT_FALSE(OriginAllowed(allowed, ""));
  EXPECT_FALSE(OriginAllowed(allowed, "null"));
}

// Repeated names stay as separate pairs in order, so q, op and three a's give five pairs. Decoding
// happens after the split on & and =, which is why %26 and %3D come back as a literal & and =
// inside a value.
TEST(HostRequest, ParsesTargetNameAndDecodedParameters) {
  auto r = ParseSchemeRequest("qebplugin://12/SignIn?q=3&op=call&a=sa%40b.c&a=sp%26w%3Dd%20x&a=n1");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->target, "12");
  EXPECT_EQ(r->name, "SignIn");
  ASSERT_EQ(r->params.size(), 5u);
  EXPECT_EQ(r->params[2].second, "sa@b.c");
  EXPECT_EQ(r->params[3].second, "sp&w=d x");

  // Both the scheme and the target are matched without regard to case, and the target comes back
  // lowercased.
  r = ParseSchemeRequest("QEBPLUGIN://Host/create?an=type&av=application%2Fx-qebplayer&x=1.5");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->target, "host");
  EXPECT_EQ(r->name, "create");
  EXPECT_EQ(r->params[1].second, "application/x-qebplayer");

  // A '+' is a plus (the shim encodes blanks as %20).
  r = ParseSchemeRequest("qebplugin://1/Play?a=sa+b");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->params[0].second, "sa+b");

  // Rejected inputs: another scheme, a missing name or target, an escaped slash in the name, a
  // bare '%', and escapes that are truncated or not hex.
  for (const char* bad : {"http://1/Play", "qebplugin://1", "qebplugin:///Play", "qebplugin://1/",
                          "qebplugin://1/a%2Fb", "qebplugin://1/Play?a=%4", "qebplugin://1/Play?a=%zz",
                          "qebplugin://1/%"})
    EXPECT_FALSE(ParseSchemeRequest(bad)) << bad;
}

// The first character is the type tag, n for number and s for string, and the rest is the value.
// "s" alone is an empty string. A bare n, trailing junk after a number, infinities, NaN and
// unknown tags all decode as undefined.
TEST(HostRequest, DecodesTypedValues) {
  EXPECT_EQ(DecodeValue("n640").type, PageValue::kNumber);
  EXPECT_EQ(DecodeValue("n640").number, 640);
  EXPECT_EQ(DecodeValue("n-1.5").number, -1.5);
  EXPECT_EQ(DecodeValue("s").type, PageValue::kString);
  EXPECT_EQ(DecodeValue("sn1").text, "n1");
  for (const char* undefined : {"", "u", "n", "nabc", "n1x", "nInfinity", "nNaN", "x1"})
    EXPECT_EQ(DecodeValue(undefined).type, PageValue::kUndefined) << undefined;
}

TEST(HostRequest, JsonTextIsQuotedSafely) {
  EXPECT_EQ(JsonString("a\"b\\c\n\x01</script>"), "\"a\\\"b\\\\c\\n\\u0001</script>\"");
  EXPECT_EQ(JsonNumber(640), "640");
  EXPECT_EQ(JsonNumber(-0.5), "-0.5");
  EXPECT_EQ(JsonNumber(1.0 / 0.0), "null");
}

// Ticks every 50 ms with stalls between: a "tick" line once a second (the
// first tick included), a "gap" line for every stall of 100 ms or more,
// written before the tick line of the same tick.
TEST(HostTickLog, TickLinesOnceASecondAndGapsFromTheirEnd) {
  // Gaps are measured from the previous tick. For example, 5249 - 5149 = 100 gives "gap 5249 100".
  // The tick at 10050 comes 1000 ms after the tick line at 9050, whereas 10049 is only 999 ms
  // after it and prints only its gap.
  const struct {
    int64_t at;
    const char* text;
  } ticks[] = {
      {5000, "tick 5000\n"}, {5050, ""}, {5149, ""},             // 99 ms: no gap
      {5249, "gap 5249 100\n"}, {5300, ""},                        // 100 ms: a gap
      {6000, "gap 6000 700\ntick 6000\n"}, {6050, ""},            // both at once
      {9050, "gap 9050 3000\ntick 9050\n"}, {9100, ""},
      {10049, "gap 10049 949\n"}, {10050, "tick 10050\n"},  // a line 1000 ms after the last
  };
  // One log runs through all rows in order, because each result depends on the previous tick and
  // on the last tick line.
  TickLog log;
  for (const auto& t : ticks) EXPECT_EQ(log.OnTick(t.at), t.text) << t.at;
}

}  // namespace
}  // namespace qeb::host
