// URL splitting, unescaping, query walking, default ports and help links.
#include <stdlib.h>
#include <string.h>

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "log/tests/logCapture.h"
#include "util/url.h"
#include "productState/productState.h"

namespace {

std::string Part(const char *p)
{
   return p != nullptr ? p : "(null)";
}

struct Split {
   std::string scheme, user, password, host, port, path, query, fragment;
   bool ipv6;
};

Split DoSplit(const char *text)
{
   Url url;
   Url_Init(&url, text);
   Url_Split(&url);
   Split s{Part(url.scheme), Part(url.user), Part(url.password), Part(url.host),
           Part(url.port), Part(url.path), Part(url.query), Part(url.fragment), url.ipv6};
   Url_Destroy(&url);
   return s;
}

TEST(Url, SplitsEveryPart)
{
   Split s = DoSplit("https://joe:se:cret@x@example.com:8443/a/b?c=1&d#frag?x");
   EXPECT_EQ(s.scheme, "https");
   EXPECT_EQ(s.user, "joe");
   EXPECT_EQ(s.password, "se:cret@x");
   EXPECT_EQ(s.host, "example.com");
   EXPECT_EQ(s.port, "8443");
   EXPECT_EQ(s.path, "/a/b");
   EXPECT_EQ(s.query, "c=1&d");
   EXPECT_EQ(s.fragment, "frag?x");
   EXPECT_FALSE(s.ipv6);
}

TEST(Url, SplitTable)
{
   struct Case {
      const char *text;
      const char *scheme, *host, *port, *path, *query;
      bool ipv6;
   };
   const Case cases[] = {
      {"localhost:8080", "(null)", "(null)", "(null)", "localhost:8080", "(null)", false},
      {"ftp://[fe80::1]:21/", "ftp", "fe80::1", "21", "/", "(null)", true},
      {"ftp://[fe80::1]/", "ftp", "fe80::1", "(null)", "/", "(null)", true},
      {"ftp://[fe80::1]x/", "ftp", "[fe80", ":1]x", "/", "(null)", false},
      {"http://host", "http", "host", "(null)", "", "(null)", false},
      {"http://host?q", "http", "host", "(null)", "", "q", false},
      {"file:///etc/x", "file", "", "(null)", "/etc/x", "(null)", false},
      {"mailto:joe", "mailto", "(null)", "(null)", "joe", "(null)", false},
      {"a b:c", "(null)", "(null)", "(null)", "a b:c", "(null)", false},
      {"/just/a/path?x=1", "(null)", "(null)", "(null)", "/just/a/path", "x=1", false},
      {"", "(null)", "(null)", "(null)", "", "(null)", false},
   };
   for (const Case &c : cases) {
      Split s = DoSplit(c.text);
      EXPECT_EQ(s.scheme, c.scheme) << c.text;
      EXPECT_EQ(s.host, c.host) << c.text;
      EXPECT_EQ(s.port, c.port) << c.text;
      EXPECT_EQ(s.path, c.path) << c.text;
      EXPECT_EQ(s.query, c.query) << c.text;
      EXPECT_EQ(s.ipv6, c.ipv6) << c.text;
   }
}

TEST(Url, ParseUnescapesAllButQueryAndFragment)
{
   Url url;
   Url_Init(&url, "http://j%6Fe:p%40ss@h%2Dst/a%20b?x=%41#%42");
   ASSERT_TRUE(Url_Parse(&url));
   EXPECT_STREQ(url.user, "joe");
   EXPECT_STREQ(url.password, "p@ss");
   EXPECT_STREQ(url.host, "h-st");
   EXPECT_STREQ(url.path, "/a b");
   EXPECT_STREQ(url.query, "x=%41");
   EXPECT_STREQ(url.fragment, "%42");
   Url_Destroy(&url);

   Url bad;
   Url_InitFromBuffer(&bad, strdup("http://h/a%zz"));
   EXPECT_FALSE(Url_Parse(&bad));
   Url_Destroy(&bad);
}

TEST(Url, Unescape)
{
   const std::pair<const char *, std::pair<UrlUnescapeResult, const char *>> cases[] = {
      {"a%20b", {URL_UNESCAPE_OK, "a b"}},
      {"a%2", {URL_UNESCAPE_MALFORMED, "a"}},
      {"a%00b", {URL_UNESCAPE_NUL, "a"}},
      {"%C3%28", {URL_UNESCAPE_BAD_UTF8, "\xc3("}},
      {"%c3%a9", {URL_UNESCAPE_OK, "\xc3\xa9"}},
      {"plain", {URL_UNESCAPE_OK, "plain"}},
   };
   for (const auto &c : cases) {
      std::string buf = c.first;
      EXPECT_EQ(Url_UnescapeInPlace(buf.data()), c.second.first) << c.first;
      EXPECT_STREQ(buf.c_str(), c.second.second) << c.first;
   }
   EXPECT_EQ(Url_UnescapeInPlace(nullptr), URL_UNESCAPE_OK);
}

TEST(Url, ParseQuery)
{
   using Items = std::vector<std::pair<std::string, std::string>>;
   auto collect = [](const char *name, const char *value, void *data) {
      static_cast<Items *>(data)->push_back({name, value != nullptr ? value : "(null)"});
      return true;
   };
   Items items;
   EXPECT_TRUE(Url_ParseQuery("a=1&b&c=%41", collect, &items));
   EXPECT_EQ(items, (Items{{"a", "1"}, {"b", "(null)"}, {"c", "A"}}));

   items.clear();
   EXPECT_FALSE(Url_ParseQuery("a=1&b=%4&c=3", collect, &items));
   EXPECT_EQ(items, (Items{{"a", "1"}}));

   int calls = 0;
   auto stop = [](const char *, const char *, void *data) {
      ++*static_cast<int *>(data);
      return false;
   };
   EXPECT_FALSE(Url_ParseQuery("a&b", stop, &calls));
   EXPECT_EQ(calls, 1);
}

TEST(Url, DefaultPorts)
{
   EXPECT_STREQ(Url_DefaultPort("HTTPS"), "443");
   EXPECT_STREQ(Url_DefaultPort("ftp"), "21");
   EXPECT_STREQ(Url_DefaultPort("ssh"), "22");
   EXPECT_STREQ(Url_DefaultPort("telnet"), "23");
   EXPECT_STREQ(Url_DefaultPort("http"), "80");
   EXPECT_EQ(Url_DefaultPort("gopher"), nullptr);
   EXPECT_EQ(Url_DefaultPort(nullptr), nullptr);
}

std::string Get(uint32_t id, bool withParameters)
{
   char *s = URL_Get(id, withParameters);
   std::string out = s != nullptr ? s : "(null)";
   free(s);
   return out;
}

TEST(Url, HelpLinks)
{
   const std::string base = URL_HELP_ENDPOINT "/info?id=";
   URL_ClearParams();
   EXPECT_EQ(Get(3, true), "(null)");
   EXPECT_EQ(Get(0, false), "(null)");
   EXPECT_EQ(Get(2, true), base + "2");
   EXPECT_EQ(Get(5, false), base + "5");
   EXPECT_EQ(Get(5, true),
             base + "5&build=" + std::to_string(ProductState_GetBuildNumber()));

   // Only the rows' own parameters go in, escaped.
   URL_SetParam(URL_PARAM_BUILD, "1.2-beta");
   URL_SetParam(URL_PARAM_LOGFILE, "/tmp/x.log");
   EXPECT_EQ(Get(5, true), base + "5&build=1%2e2%2dbeta");
   EXPECT_EQ(Get(4, true), base + "4");

   logtest::Capture out("url");
   ASSERT_TRUE(Log_AddOutput(&out.base));
   EXPECT_TRUE(URL_SetRedirect(5, 900));
   EXPECT_EQ(Get(5, false), base + "900");
   EXPECT_TRUE(URL_SetRedirect(1148, 7));   // both rows of a repeated id
   EXPECT_EQ(Get(1148, false), base + "7");
   EXPECT_TRUE(URL_SetRedirect(5, 0));
   EXPECT_EQ(Get(5, false), base + "5");
   EXPECT_FALSE(URL_SetRedirect(0, 1));
   EXPECT_FALSE(URL_SetRedirect(3, 1));
   std::vector<std::string> texts = out.Texts();
   ASSERT_GE(texts.size(), 2u);
   EXPECT_EQ(texts[texts.size() - 2], "URL_SetRedirect: Invalid ID 0.\n");
   EXPECT_EQ(texts.back(), "URL_SetRedirect: ID 3 doesn't exist.\n");
   URL_SetRedirect(1148, 0);
   URL_ClearParams();
}

TEST(Url, EscapeParam)
{
   char buf[32];
   URL_EscapeParam("a b/\xc3\xa9Z9", buf, sizeof buf);
   EXPECT_STREQ(buf, "a%20b%2f%c3%a9Z9");

   // Stops when fewer than four bytes remain.
   char small[6];
   URL_EscapeParam("ab cd", small, sizeof small);
   EXPECT_STREQ(small, "ab%20");
   URL_EscapeParam("abcdef", small, sizeof small);
   EXPECT_STREQ(small, "abc");
   char one[1];
   URL_EscapeParam("x", one, sizeof one);
   EXPECT_STREQ(one, "");
}

}  // namespace
