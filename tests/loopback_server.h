#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace toolstow::testing {

// The project's source directory: TOOLSTOW_SOURCE_DIR when set, otherwise
// the nearest ancestor of the test binary holding tests/e2e/servers.py.
std::filesystem::path source_dir();

// tests/e2e/servers.py running as a child process on 127.0.0.1 at a free
// port. The child serves until this object dies, which closes its input
// and reaps it.
class LoopbackServer {
 public:
  // `args` are the script's options ("--tls", dir) or ("--proxy").
  explicit LoopbackServer(std::vector<std::string> args = {});
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>" and `path` ("https" for a TLS server).
  std::string url(std::string_view path) const;

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  int port_ = 0;
  bool tls_ = false;
};

// A loopback port that nothing listens on (bound, then released).
int unused_port();

}  // namespace toolstow::testing
