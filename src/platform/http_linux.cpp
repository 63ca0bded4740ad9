// libcurl. Each exchange runs on a multi handle taken from a small pool: the
// handle keeps its connection cache between exchanges (so connections are
// reused) and lets a context's end interrupt a wait at once through
// curl_multi_wakeup, rather than at libcurl's once-a-second progress tick.
#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <stop_token>
#include <vector>

#include "platform/http.hpp"
#include "platform/http_rules.hpp"

namespace qv::platform {

namespace {

class MultiPool {
 public:
  static MultiPool& get() {
    // Never destroyed: exchanges may still run while the process exits.
    static MultiPool* pool = new MultiPool;
    return *pool;
  }
  CURLM* take() {
    {
      std::lock_guard lock(mu_);
      if (!idle_.empty()) {
        CURLM* m = idle_.back();
        idle_.pop_back();
        return m;
      }
    }
    return curl_multi_init();
  }
  void give(CURLM* m) {
    std::lock_guard lock(mu_);
    if (idle_.size() < kMaxIdle)
      idle_.push_back(m);
    else
      curl_multi_cleanup(m);
  }

 private:
  MultiPool() { curl_global_init(CURL_GLOBAL_DEFAULT); }
  static constexpr std::size_t kMaxIdle = 4;
  std::mutex mu_;
  std::vector<CURLM*> idle_;
};

// Handles that release themselves on every way out.
template <class T, auto release>
struct Releaser {
  void operator()(T* p) const { release(p); }
};
using Easy = std::unique_ptr<CURL, Releaser<CURL, curl_easy_cleanup>>;
using HeaderList = std::unique_ptr<curl_slist, Releaser<curl_slist, curl_slist_free_all>>;
using Url = std::unique_ptr<CURLU, Releaser<CURLU, curl_url_cleanup>>;
using CurlText = std::unique_ptr<char, Releaser<char, curl_free>>;

// A multi handle borrowed from the pool with one transfer added to it; both
// are undone, in order, when it goes.
class Attached {
 public:
  explicit Attached(CURL* easy) : multi_(MultiPool::get().take()), easy_(easy) { curl_multi_add_handle(multi_, easy_); }
  ~Attached() {
    curl_multi_remove_handle(multi_, easy_);
    MultiPool::get().give(multi_);
  }
  Attached(const Attached&) = delete;
  Attached& operator=(const Attached&) = delete;
  CURLM* multi() const { return multi_; }

 private:
  CURLM* multi_;
  CURL* easy_;
};

// Hosts never reached through a proxy: loopback always, plus whatever the
// standard no_proxy variable lists (setting CURLOPT_NOPROXY replaces it).
std::string noProxyList() {
  const char* env = std::getenv("no_proxy");
  if (!env || !*env) env = std::getenv("NO_PROXY");
  std::string list = env ? env : "";
  if (list == "*") return list;
  if (!list.empty()) list += ",";
  return list + "localhost,127.0.0.0/8,::1";
}

Status checkURL(const std::string& url) {
  Url u(curl_url());
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0);
  char* scheme = nullptr;
  if (rc == CURLUE_OK) rc = curl_url_get(u.get(), CURLUPART_SCHEME, &scheme, 0);
  CurlText owned(scheme);
  std::string s = scheme ? scheme : "";
  if (rc != CURLUE_OK) return Error{"parse \"" + url + "\": " + curl_url_strerror(rc)};
  if (s != "http" && s != "https") return Error{"unsupported protocol scheme \"" + s + "\""};
  return {};
}

struct Transfer {
  const HttpRequest* req;
  CURL* easy;
  std::string body = {};
  bool hitLimit = false;
  char errbuf[CURL_ERROR_SIZE] = {};
  std::string noProxy = {};
  std::string proxy = {};
  HeaderList headers = {};
};

bool success(long code) {
  return code >= 200 && code <= 299;
}

std::size_t onHeader(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  // A new status line starts a new reply (after a redirect or a 100 Continue):
  // only the final reply's body counts.
  if (size * n >= 5 && std::string_view(data, 5) == "HTTP/") {
    t->body.clear();
    t->hitLimit = false;
  }
  return size * n;
}

std::size_t onBody(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t len = size * n;
  long code = 0;
  curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
  if (t->req->limitMode == BodyLimit::SuccessOnly && !success(code)) return len;  // drained
  std::size_t room = t->req->bodyLimit - t->body.size();
  std::size_t take = std::min(room, len);
  t->body.append(data, take);
  if (take < len) t->hitLimit = true;  // stops the transfer; not an error
  if (!t->hitLimit && success(code) && t->req->enough && t->req->enough(t->body)) {
    t->hitLimit = true;  // all that is needed came: stop here, not an error
    return 0;
  }
  return take;
}

// Every option of one exchange; `t` holds what the options point into.
void setOptions(CURL* easy, const HttpRequest& req, Transfer& t) {
  curl_slist* headers = nullptr;
  for (const auto& [k, v] : req.headers) headers = curl_slist_append(headers, (k + ": " + v).c_str());
  headers = curl_slist_append(headers, "Expect:");  // no 100-continue round trip for larger bodies
  t.headers.reset(headers);
  t.noProxy = noProxyList();
  // Decided here rather than by libcurl, which never reads HTTP_PROXY in
  // capitals; the loopback list above also holds for redirects.
  auto parts = splitUrl(req.url);
  t.proxy = parts ? proxyVariable(*parts, [](const char* name) {
    const char* v = std::getenv(name);
    return std::string(v ? v : "");
  })
                  : std::string();

  curl_easy_setopt(easy, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(easy, CURLOPT_NOPROXY, t.noProxy.c_str());
  curl_easy_setopt(easy, CURLOPT_PROXY, t.proxy.c_str());  // empty: direct
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, t.errbuf);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, t.headers.get());
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
  if (req.method == "POST") {
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, req.body.data());
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
  } else if (req.method != "GET") {
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
}

// Runs the transfer until it is done (its result) or the context ends, or
// the multi interface fails (the reason).
Result<CURLcode> transfer(const Context& ctx, CURLM* multi, CURL* easy) {
  std::stop_callback wake(ctx.token(), [multi] { curl_multi_wakeup(multi); });
  for (;;) {
    int running = 0;
    if (CURLMcode mc = curl_multi_perform(multi, &running); mc != CURLM_OK) return Error{curl_multi_strerror(mc)};
    if (running == 0) {
      CURLcode done = CURLE_OK;
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &left))
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) done = msg->data.result;
      return done;
    }
    if (auto e = ctx.err()) return *e;
    auto wait = std::chrono::milliseconds(1000);
    if (auto dl = ctx.deadline()) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*dl - SteadyClock::now());
      wait = std::clamp(left, std::chrono::milliseconds(0), wait);
    }
    curl_multi_poll(multi, nullptr, 0, static_cast<int>(wait.count()), nullptr);
  }
}

}  // namespace

Result<HttpResponse> httpExchange(const Context& ctx, const HttpRequest& req) {
  if (auto st = checkURL(req.url); !st) return st.error();
  auto fail = [&](const std::string& why) {
    return Error{methodWord(req.method) + " \"" + req.url + "\": " + why};
  };
  if (auto e = ctx.err()) return fail(e->text);

  MultiPool::get();  // libcurl's global set-up comes first
  Easy easy(curl_easy_init());
  if (!easy) return fail("cannot create a transfer");
  Transfer t{&req, easy.get()};
  setOptions(easy.get(), req, t);
  Result<CURLcode> done = [&] {
    Attached attached(easy.get());
    return transfer(ctx, attached.multi(), easy.get());
  }();
  if (!done) return fail(done.error().text);
  if (*done != CURLE_OK && !(*done == CURLE_WRITE_ERROR && t.hitLimit))
    return fail(t.errbuf[0] ? t.errbuf : curl_easy_strerror(*done));
  long code = 0;
  curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &code);
  HttpResponse resp;
  resp.status = static_cast<int>(code);
  resp.body = std::move(t.body);
  return resp;
}

}  // namespace qv::platform
