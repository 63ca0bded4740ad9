// WinHTTP. It needs help in several places (measured under Wine and the
// documentation): redirects are followed here (its own turn a POST into a
// broken request), the proxy is decided here (its bypass list ignores IP
// hosts), a body cut short is detected here against Content-Length (WinHTTP
// ends it without an error), the reply wait is bounded with
// WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT (WinHttpSetTimeouts alone did not),
// and the exchange runs on a worker thread so that a cancel or the deadline
// returns to the caller at once even where closing a handle does not abort
// a call in progress.
#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "core/text.hpp"
#include "platform/files.hpp"
#include "platform/http.hpp"
#include "platform/http_rules.hpp"
#include "platform/wide_windows.hpp"

namespace qv::platform {

namespace {

constexpr int kMaxRedirects = 10;

struct Internet {
  HINTERNET h = nullptr;
  explicit Internet(HINTERNET v) : h(v) {}
  Internet(const Internet&) = delete;
  Internet& operator=(const Internet&) = delete;
  ~Internet() {
    if (h) WinHttpCloseHandle(h);
  }
};

// One session for the process: it keeps the connection pool, so exchanges
// reuse connections. Never closed (workers may outlive a caller).
HINTERNET session() {
  static HINTERNET s = [] {
    HINTERNET h = WinHttpOpen(L"quorvex", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                              WINHTTP_NO_PROXY_BYPASS, 0);
    if (h) {
      DWORD protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2;
#ifdef WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3
      protocols |= WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3;
#endif
      WinHttpSetOption(h, WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof protocols);
    }
    return h;
  }();
  return s;
}

// What the worker and the waiting caller share.
struct Exchange {
  std::mutex mu;
  std::condition_variable_any cv;
  bool done = false;
  bool abandoned = false;  // the caller returned; stop at the next step
  Result<HttpResponse> result = Error{""};

  bool isAbandoned() {
    std::lock_guard lock(mu);
    return abandoned;
  }
};

std::string headerText(HINTERNET request, DWORD query) {
  DWORD size = 0;
  WinHttpQueryHeaders(request, query, WINHTTP_HEADER_NAME_BY_INDEX, nullptr, &size, WINHTTP_NO_HEADER_INDEX);
  if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0) return {};
  std::wstring buf(size / sizeof(wchar_t) + 1, L'\0');
  if (!WinHttpQueryHeaders(request, query, WINHTTP_HEADER_NAME_BY_INDEX, buf.data(), &size,
                           WINHTTP_NO_HEADER_INDEX))
    return {};
  buf.resize(size / sizeof(wchar_t));
  return narrow(buf);
}

// Milliseconds until the deadline, for WinHTTP's time-outs (at least 1).
int timeoutUntil(std::optional<SteadyClock::time_point> deadline, int otherwise) {
  if (!deadline) return otherwise;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - SteadyClock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 1, 0x7fffffff));
}

Result<HttpResponse> perform(Exchange& ex, HttpRequest req, std::optional<SteadyClock::time_point> deadline) {
  auto winError = [](DWORD code) { return Error{systemErrorText(code)}; };
  std::string method = req.method;
  std::string url = req.url;
  bool sendBody = true;
  for (int hop = 0;; ++hop) {
    auto parts = splitUrl(url);
    if (!parts) return Error{"unsupported address \"" + url + "\""};
    Internet connect(WinHttpConnect(session(), widen(parts->host).c_str(),
                                    static_cast<INTERNET_PORT>(parts->port), 0));
    if (!connect.h) return winError(GetLastError());
    Internet request(WinHttpOpenRequest(connect.h, widen(method).c_str(), widen(parts->target).c_str(), nullptr,
                                        WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                        parts->scheme == "https" ? WINHTTP_FLAG_SECURE : 0));
    if (!request.h) return winError(GetLastError());

    DWORD noRedirects = WINHTTP_DISABLE_REDIRECTS | WINHTTP_DISABLE_COOKIES;
    WinHttpSetOption(request.h, WINHTTP_OPTION_DISABLE_FEATURE, &noRedirects, sizeof noRedirects);
    std::string proxy = proxyFor(*parts, [](const char* name) { return getEnv(name); });
    std::wstring wproxy = widen(proxy);
    WINHTTP_PROXY_INFO proxyInfo{};
    if (!proxy.empty()) {
      proxyInfo.dwAccessType = WINHTTP_ACCESS_TYPE_NAMED_PROXY;
      proxyInfo.lpszProxy = wproxy.data();
      WinHttpSetOption(request.h, WINHTTP_OPTION_PROXY, &proxyInfo, sizeof proxyInfo);
    }
    int t = timeoutUntil(deadline, 60'000);
    WinHttpSetTimeouts(request.h, t, t, t, t);
    DWORD reply = static_cast<DWORD>(t);
    WinHttpSetOption(request.h, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &reply, sizeof reply);

    std::wstring headers;
    for (const auto& [k, v] : req.headers) {
      if (!sendBody && (k == "Content-Type" || k == "Content-Length")) continue;
      headers += widen(k + ": " + v + "\r\n");
    }
    const std::string& body = sendBody ? req.body : std::string();
    if (!WinHttpSendRequest(request.h, headers.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : headers.c_str(),
                            static_cast<DWORD>(headers.size()),
                            body.empty() ? WINHTTP_NO_REQUEST_DATA : const_cast<char*>(body.data()),
                            static_cast<DWORD>(body.size()), static_cast<DWORD>(body.size()), 0) ||
        !WinHttpReceiveResponse(request.h, nullptr))
      return winError(GetLastError());

    DWORD status = 0, size = sizeof status;
    WinHttpQueryHeaders(request.h, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, WINHTTP_HEADER_NAME_BY_INDEX,
                        &status, &size, WINHTTP_NO_HEADER_INDEX);
    std::string location = headerText(request.h, WINHTTP_QUERY_LOCATION);
    auto redirect = redirectFor(static_cast<int>(status), method);
    if (redirect && !location.empty()) {
      if (hop + 1 > kMaxRedirects) return Error{"stopped after 10 redirects"};
      url = resolveLocation(url, location);
      method = redirect->method;
      sendBody = sendBody && redirect->keepBody;
      if (ex.isAbandoned()) return Error{"abandoned"};
      continue;  // the redirect's body is dropped with its handle
    }

    std::string lengthText = headerText(request.h, WINHTTP_QUERY_CONTENT_LENGTH);
    std::optional<unsigned long long> announced;
    if (!lengthText.empty()) announced = std::stoull(lengthText);
    bool keep = req.limitMode == BodyLimit::Always || (status >= 200 && status <= 299);
    HttpResponse resp;
    resp.status = static_cast<int>(status);
    unsigned long long received = 0;
    char buf[65536];
    for (;;) {
      if (ex.isAbandoned()) return Error{"abandoned"};
      std::size_t want = sizeof buf;
      if (keep) want = std::min(want, req.bodyLimit - resp.body.size());
      if (want == 0) return resp;  // the limit: reading stops without an error
      DWORD n = 0;
      if (!WinHttpReadData(request.h, buf, static_cast<DWORD>(want), &n)) return winError(GetLastError());
      if (n == 0) break;
      received += n;
      if (keep) resp.body.append(buf, n);
      // All that is needed came: the rest is not waited for.
      if (keep && status >= 200 && status <= 299 && req.enough && req.enough(resp.body)) return resp;
    }
    if (announced && received < *announced) return Error{"unexpected EOF"};
    if (!keep) resp.body.clear();
    return resp;
  }
}

}  // namespace

Result<HttpResponse> httpExchange(const Context& ctx, const HttpRequest& req) {
  auto parts = splitUrl(req.url);
  if (!parts) {
    auto sep = req.url.find("://");
    if (sep != std::string::npos && sep > 0 && req.url.find_first_of("/[") > sep) {
      std::string scheme = req.url.substr(0, sep);
      std::string lowered = toLowerASCII(scheme);
      if (lowered != "http" && lowered != "https") return Error{"unsupported protocol scheme \"" + scheme + "\""};
    }
    return Error{"parse \"" + req.url + "\": invalid address"};
  }
  auto fail = [&](const std::string& why) { return Error{methodWord(req.method) + " \"" + req.url + "\": " + why}; };
  if (auto e = ctx.err()) return fail(e->text);
  if (!session()) return fail(systemErrorText(GetLastError()));

  auto ex = std::make_shared<Exchange>();
  std::thread([ex, req, deadline = ctx.deadline()] {
    Result<HttpResponse> r = perform(*ex, req, deadline);
    std::lock_guard lock(ex->mu);
    ex->result = std::move(r);
    ex->done = true;
    ex->cv.notify_all();
  }).detach();

  for (;;) {
    std::optional<Error> failed;
    {
      std::unique_lock lock(ex->mu);
      // In steps of an hour at most: "no deadline" is a time too far ahead
      // for every clock conversion on the way.
      auto until = std::min(ctx.wakeTime(), SteadyClock::now() + std::chrono::hours(1));
      ex->cv.wait_until(lock, ctx.token(), until, [&] { return ex->done; });
      if (ex->done) {
        if (ex->result) return std::move(*ex->result);
        failed = ex->result.error();
      }
    }
    // Outside the lock: noticing a passed deadline runs the context's
    // callbacks. A failure that came with the context's end (WinHTTP's
    // time-outs are set to the deadline) is reported as the context's.
    if (auto e = ctx.err()) {
      std::lock_guard lock(ex->mu);
      ex->abandoned = true;
      return fail(e->text);
    }
    if (failed) return fail(failed->text);
  }
}

}  // namespace qv::platform
