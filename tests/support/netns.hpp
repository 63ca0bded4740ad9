#pragma once
// Two network namespaces made for one test and removed with it, joined by a
// veth pair: the near side 198.51.100.1/24, the far side 198.51.100.20/24.
// Whatever a thread inside the near namespace sends or captures stays between
// the two; this machine's own interfaces and routes are never touched.
#include <functional>
#include <string>

#include "core/command.hpp"
#include "core/result.hpp"

namespace qv::test {

// Moves the calling thread, and every thread and process it starts from then
// on, into a new network namespace of its own with only loopback, up. Needs
// root. Nothing in it can meet a port of this machine or of another test.
Status enterOwnNetwork();
// Moves the calling thread into the named namespace (`ip netns add NAME`).
Status enterNamespace(const std::string& name);
// Runs `fn` on a thread of its own inside the named namespace, and waits for it.
Status runInNamespace(const std::string& name, const std::function<void()>& fn);

class NamespacePair {
 public:
  explicit NamespacePair(const std::string& tag);  // tag: a short word naming the user
  ~NamespacePair();  // deletes both namespaces, and with them the veth pair
  NamespacePair(const NamespacePair&) = delete;
  NamespacePair& operator=(const NamespacePair&) = delete;

  // Why setting up failed; empty when it worked.
  const std::string& error() const { return error_; }
  const std::string& nearName() const { return near_; }
  const std::string& farName() const { return far_; }
  static constexpr const char* kNearLink = "qv-near";
  static constexpr const char* kFarLink = "qv-far";
  static constexpr const char* kNearAddress = "198.51.100.1";
  static constexpr const char* kFarAddress = "198.51.100.20";

  // `ip -n NEAR args...` / `ip -n FAR args...`, e.g. a route or an address.
  Status nearIp(const Argv& args) const { return ip(near_, args); }
  Status farIp(const Argv& args) const { return ip(far_, args); }
  // Runs a program inside the near namespace (`ip netns exec`).
  Status inNear(const Argv& argv) const;
  // Moves the calling thread into the near namespace: sockets and captures it
  // opens from then on live there.
  Status enterNear() const;
  // Runs `fn` on a thread of its own that first moved into the near
  // namespace, and waits for it; the caller's thread stays where it is.
  Status runInNear(const std::function<void()>& fn) const;

 private:
  Status ip(const std::string& ns, const Argv& args) const;
  Status run(const Argv& argv) const;
  std::string near_, far_, error_;
};

}  // namespace qv::test
