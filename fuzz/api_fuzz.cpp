// A local HTTP request through the real handlers, in process. The input is
// one flag byte (bit 0: a Host header is sent, bit 1: an Origin header is
// sent, bit 2: the body starts with white space that brings its end past the
// read limit), then method, target, host and origin on lines of their own,
// then the body.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "check.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "web/api.hpp"

namespace {

using namespace qv;

const char* const kConfig =
    R"({"api_origin": "http://127.0.0.1:1", "policy_url": "http://127.0.0.1:1/p",
  "probe_target": "192.0.2.50", "routes": [{"name": "DIRECT"}, {"name": "FRA", "config_path": "t/fra.conf"}]})";

// A configuration file in a folder of its own, removed when the run ends.
struct ConfigFile {
  std::filesystem::path dir;
  std::string path;
  ConfigFile() {
    std::string pattern = (std::filesystem::temp_directory_path() / "qv-fuzz-api-XXXXXX").string();
    FUZZ_CHECK(mkdtemp(pattern.data()) != nullptr);
    dir = pattern;
    path = (dir / "config.json").string();
    std::ofstream(path) << kConfig;
  }
  ~ConfigFile() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

// The operations do nothing; their texts still pass through the replies.
ApiDeps makeDeps(const std::string& configPath) {
  ApiDeps deps;
  deps.configPath = configPath;
  deps.operationLock = std::make_shared<std::mutex>();
  deps.stateJson = [] { return std::string("{\"running\":true}\n"); };
  deps.enroll = [](const std::string& invitation, const Config&) -> Status {
    if (!invitation.starts_with("QV-")) return Error{"convite inválido: " + invitation};
    return {};
  };
  deps.connectAndWrite = [](const std::string&, const Config&) -> Status { return {}; };
  deps.optimize = [](const Context&, const std::string& destination, const Config& c) {
    Optimization o;
    o.probes = {Probe{destination, 12.5, true, "2026-03-01T18:04:05Z", ""}};
    if (destination.empty())
      o.status = Error{"destino vazio"};
    else
      o.selected = c.Routes[0];
    return o;
  };
  return deps;
}

std::string_view nextLine(std::string_view& rest) {
  std::size_t nl = rest.find('\n');
  std::string_view line = rest.substr(0, nl);
  rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
  return line;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static ConfigFile config;
  static const ApiDeps deps = makeDeps(config.path);
  if (size == 0) return 0;

  std::string_view rest = fuzz::asText(data, size);
  unsigned flags = static_cast<unsigned char>(rest.front());
  rest.remove_prefix(1);
  ApiRequest req;
  req.method = nextLine(rest);
  req.target = nextLine(rest);
  std::string_view host = nextLine(rest), origin = nextLine(rest);
  if (flags & 1) req.host = std::string(host);
  if (flags & 2) req.origin = std::string(origin);
  if (flags & 4) req.body.assign(kBodyLimit - 64, ' ');
  req.body += rest;

  ApiReply reply = serveRequest(deps, req);

  bool hostAllowed = req.host && (equalFoldASCII(*req.host, "127.0.0.1:17890") ||
                                  equalFoldASCII(*req.host, "localhost:17890"));
  if (!hostAllowed) FUZZ_CHECK(reply.status == 403);
  int s = reply.status;
  FUZZ_CHECK(s == 200 || s == 400 || s == 403 || s == 404 || s == 405);
  const std::string& type = reply.contentType;
  FUZZ_CHECK(type == "application/json" || type == "text/plain; charset=utf-8" ||
             type == "text/html; charset=utf-8");
  FUZZ_CHECK(reply.nosniff == (type == "text/plain; charset=utf-8"));
  if (type == "application/json") {
    FUZZ_CHECK(reply.body.ends_with("\n"));
    json::Value v;
    FUZZ_CHECK(json::decode(reply.body, v));
    // Apart from the status snapshot, every JSON reply says whether it worked.
    if (reply.body != deps.stateJson()) {
      FUZZ_CHECK(v.is_object() && v["ok"] == (s == 200));
      FUZZ_CHECK(v.contains("error") == (s == 400));
    }
  }
  return 0;
}
