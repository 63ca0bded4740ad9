// The pure parts of the Windows platform code, tested on every build: the
// command-line quoting, the owner-only ACL, and the HTTP client's own proxy
// and redirect rules.
#include <gtest/gtest.h>

#include <map>

#include "platform/cmdline.hpp"
#include "platform/http_rules.hpp"
#include "platform/owner_only.hpp"

namespace qv::platform {
namespace {

// Each argument vector with the command line it must give; the Windows build
// also parses each line back with CommandLineToArgvW (process_windows_test.cpp).
struct QuotingCase {
  std::vector<std::string> argv;
  std::string line;
};
const QuotingCase kQuoting[] = {
    {{"ping", "-n", "1", "127.0.0.1"}, "ping -n 1 127.0.0.1"},
    {{"C:\\Program Files\\WireGuard\\wireguard.exe", "/installtunnelservice", "C:\\Data\\t 1.conf"},
     "\"C:\\Program Files\\WireGuard\\wireguard.exe\" /installtunnelservice \"C:\\Data\\t 1.conf\""},
    {{"p", ""}, "p \"\""},
    {{"p", "a\"b"}, "p \"a\\\"b\""},
    {{"p", "a\\\"b"}, "p \"a\\\\\\\"b\""},
    {{"p", "trailing\\"}, "p trailing\\"},
    {{"p", "space trailing\\"}, "p \"space trailing\\\\\""},
    {{"p", "a\\\\b"}, "p a\\\\b"},
    {{"p", "tab\there"}, "p \"tab\there\""},
    {{"p", "\""}, "p \"\\\"\""},
    {{"p", "é ü", "日本"}, "p \"é ü\" 日本"},
    {{"powershell.exe", "-Command", "New-NetRoute -DestinationPrefix '1.2.3.4/32' | Out-Null"},
     "powershell.exe -Command \"New-NetRoute -DestinationPrefix '1.2.3.4/32' | Out-Null\""},
};

TEST(WindowsCommandLine, QuotesSoTheStandardParserGivesEachArgumentBack) {
  for (const auto& c : kQuoting) EXPECT_EQ(windowsCommandLine(c.argv), c.line);
}

TEST(OwnerOnlyAcl, OwnerSystemAndAdministratorsOnlyNothingInherited) {
  // In this SDDL string D:P marks a protected DACL, so nothing is inherited from the parent, and
  // each entry allows full file access (FA) to the given SID, Local System (SY) and built-in
  // Administrators (BA).
  EXPECT_EQ(ownerOnlySddl("S-1-5-21-1-2-3-1001", OwnerOnlyKind::File),
            "D:P(A;;FA;;;S-1-5-21-1-2-3-1001)(A;;FA;;;SY)(A;;FA;;;BA)");
  // For a folder, OICI passes each entry on to files and subfolders created inside it.
  EXPECT_EQ(ownerOnlySddl("S-1-5-21-1-2-3-1001", OwnerOnlyKind::Folder),
            "D:P(A;OICI;FA;;;S-1-5-21-1-2-3-1001)(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)");
}

TEST(HttpRules, SplitsAddresses) {
  // Scheme and host are lower-cased, https takes port 443 by default, and the fragment is dropped
  // from the target.
  auto u = splitUrl("HTTPS://Api.Example.com/v1/x?y=1#frag");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->scheme, "https");
  EXPECT_EQ(u->host, "api.example.com");
  EXPECT_EQ(u->port, 443);
  EXPECT_EQ(u->target, "/v1/x?y=1");
  // Brackets are stripped from an IPv6 host, and a missing path becomes "/".
  auto v6 = splitUrl("http://[::1]:8080");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->host, "::1");
  EXPECT_EQ(v6->port, 8080);
  EXPECT_EQ(v6->target, "/");
  // Rejected in turn: empty input, no scheme, a scheme other than http or https, an unclosed
  // bracket, an empty host, port 0, a port above 65535 and a port with a non-digit.
  for (const char* bad : {"", "127.0.0.1:1/x", "ftp://h/x", "http://[::1/x", "http://:80/", "http://h:0/",
                          "http://h:99999/", "http://h:8x/"})
    EXPECT_FALSE(splitUrl(bad)) << bad;
}

TEST(HttpRules, ProxyFromTheStandardVariablesNeverForLoopback) {
  std::map<std::string, std::string> vars;
  // An unset variable reads as an empty string; with none set the first request goes direct.
  auto env = [&](const char* name) { return vars.count(name) ? vars[name] : std::string(); };
  auto proxy = [&](const char* url) { return proxyFor(*splitUrl(url), env); };
  EXPECT_EQ(proxy("https://example.com/"), "");
  vars = {{"https_proxy", "http://user:pw@proxy:3128/"}, {"http_proxy", "plain:80"}};
  // A proxy URL is reduced to host:port, dropping scheme, credentials and path, and a bare
  // host:port is used as given.
  EXPECT_EQ(proxy("https://example.com/"), "proxy:3128");
  EXPECT_EQ(proxy("http://example.com/"), "plain:80");
  // Loopback hosts, any 127.x.x.x included, always go direct.
  for (const char* direct : {"http://127.0.0.1:8080/", "http://localhost/", "http://[::1]/", "http://127.9.9.9/"})
    EXPECT_EQ(proxy(direct), "") << direct;
  vars = {{"ALL_PROXY", "all:1"}, {"NO_PROXY", "internal.net, .corp:443,10.0.0.1"}};
  // ALL_PROXY applies when no variable for the request's scheme is set.
  EXPECT_EQ(proxy("https://example.com/"), "all:1");
  EXPECT_EQ(proxy("https://internal.net/"), "");
  EXPECT_EQ(proxy("https://a.b.internal.net/"), "");
  // A NO_PROXY name matches itself and its subdomains at a dot boundary, so notinternal.net still
  // uses the proxy; ".corp:443" matches x.corp because https defaults to 443.
  EXPECT_EQ(proxy("https://notinternal.net/"), "all:1");
  EXPECT_EQ(proxy("https://x.corp/"), "");
  EXPECT_EQ(proxy("http://10.0.0.1/"), "");
  vars = {{"all_proxy", "all:1"}, {"no_proxy", "*"}};
  // no_proxy "*" sends every host direct.
  EXPECT_EQ(proxy("https://example.com/"), "");
  // Upper case too, lower case first; HTTP_PROXY not under a web server (CGI).
  vars = {{"HTTP_PROXY", "upper:8080"}, {"HTTPS_PROXY", "uppers:8443"}};
  EXPECT_EQ(proxy("http://example.com/"), "upper:8080");
  EXPECT_EQ(proxy("https://example.com/"), "uppers:8443");
  vars = {{"HTTP_PROXY", "upper:8080"}, {"http_proxy", "lower:80"}};
  EXPECT_EQ(proxy("http://example.com/"), "lower:80");
  vars = {{"HTTP_PROXY", "header:1"}, {"REQUEST_METHOD", "GET"}};
  // With REQUEST_METHOD set, HTTP_PROXY is ignored, while lower-case http_proxy is still used on
  // the next case.
  EXPECT_EQ(proxy("http://example.com/"), "");
  vars = {{"HTTP_PROXY", "header:1"}, {"http_proxy", "lower:80"}, {"REQUEST_METHOD", "GET"}};
  EXPECT_EQ(proxy("http://example.com/"), "lower:80");
  EXPECT_EQ(proxy("http://127.0.0.1:17890/health"), "");
}

TEST(HttpRules, RedirectTargetsAndMethods) {
  struct {
    const char* base;
    const char* location;
    const char* want;
  } targets[] = {
      {"http://h:1/a/b?q", "https://other/x", "https://other/x"},
      {"http://h:1/a/b?q", "//other/x", "http://other/x"},
      {"http://h:1/a/b?q", "/x?y", "http://h:1/x?y"},
      {"http://h:1/a/b?q", "c", "http://h:1/a/c"},
      {"http://h:1/a/b?q", "?z", "http://h:1/a/b?z"},
      {"http://h:1", "c", "http://h:1/c"},
  };
  // A scheme-relative location keeps the base's scheme, a path-absolute one keeps scheme, host and
  // port, a relative one replaces the last path segment, a query-only one keeps the path, and a
  // base with no path counts as "/".
  for (const auto& t : targets) EXPECT_EQ(resolveLocation(t.base, t.location), t.want) << t.location;

  struct {
    int status;
    const char* method;
    std::optional<Redirect> want;
  } methods[] = {
      {301, "POST", Redirect{"GET", false}}, {302, "POST", Redirect{"GET", false}},
      {303, "POST", Redirect{"GET", false}}, {307, "POST", Redirect{"POST", true}},
      {308, "POST", Redirect{"POST", true}}, {302, "GET", Redirect{"GET", false}},
      {200, "POST", std::nullopt},           {304, "GET", std::nullopt},
  };
  // 301, 302 and 303 turn a POST into a GET without its body, 307 and 308 keep both, and a
  // non-redirect status, 304 included, gives no redirect.
  for (const auto& m : methods) {
    auto got = redirectFor(m.status, m.method);
    ASSERT_EQ(got.has_value(), m.want.has_value()) << m.status;
    if (got) {
      EXPECT_EQ(got->method, m.want->method) << m.status;
      EXPECT_EQ(got->keepBody, m.want->keepBody) << m.status;
    }
  }
}

}  // namespace
}  // namespace qv::platform
