/*
 * Runs tests/e2e/servers.py under python3 as a child process for end-to-end tests. The constructor
 * wires pipes to the child's stdin and stdout, spawns it and reads the port it prints on its first
 * line; `url` builds addresses from that port. The destructor closes the child's stdin to make it
 * exit, waits for it and sends SIGTERM if it lingers. `source_dir` finds the script, and
 * `unused_port` asks the kernel for a free loopback port.
 */
#include "loopback_server.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include <gtest/gtest.h>

extern char** environ;

namespace toolstow::testing {

// Uses TOOLSTOW_SOURCE_DIR when set; otherwise walks up from the running executable's directory
// until one holds the server script, failing the test with an empty path if it reaches the root,
// which is never checked itself.
std::filesystem::path source_dir() {
  if (const char* dir = ::getenv("TOOLSTOW_SOURCE_DIR")) return dir;
  std::error_code error;
  std::filesystem::path dir =
      std::filesystem::read_symlink("/proc/self/exe", error).parent_path();
  while (!dir.empty() && dir != dir.root_path()) {
    if (std::filesystem::exists(dir / "tests/e2e/servers.py", error)) {
      return dir;
    }
    dir = dir.parent_path();
  }
  ADD_FAILURE() << "tests/e2e/servers.py not found; set TOOLSTOW_SOURCE_DIR";
  return {};
}

namespace {

// Reads the child's first line (its port), giving up after 20 seconds.
std::string read_line(int fd) {
  std::string line;
  char c = 0;
  // Reads one byte at a time so it stops exactly at the newline; on timeout or end of input it
  // returns what it has, which the caller turns into port 0.
  while (line.empty() || line.back() != '\n') {
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, 20000) != 1 || ::read(fd, &c, 1) != 1) break;
    line += c;
  }
  return line;
}

}  // namespace

LoopbackServer::LoopbackServer(std::vector<std::string> args) {
  // `--tls` among the arguments makes `url` use https.
  tls_ = std::find(args.begin(), args.end(), "--tls") != args.end();
  const std::string script = (source_dir() / "tests/e2e/servers.py").string();
  std::vector<std::string> argv_text = {"python3", script};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The char pointers point into argv_text's strings, which must stay alive until the spawn; the
  // trailing null ends the list.
  for (auto& text : argv_text) argv.push_back(text.data());
  argv.push_back(nullptr);

  int input[2];
  int output[2];
  // Close-on-exec keeps the spare pipe ends out of the child; the dup2 copies onto stdin and
  // stdout do not carry the flag, so those survive the exec.
  if (::pipe2(input, O_CLOEXEC) != 0 || ::pipe2(output, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe failed";
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
  const int spawned =
      ::posix_spawnp(&pid_, "python3", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(input[0]);
  ::close(output[1]);
  // The parent keeps the write end of the child's stdin open; the server keeps running until the
  // destructor closes it.
  input_ = input[1];
  if (spawned != 0) {
    // A pid of -1 stops the destructor from waiting on a child that never started.
    pid_ = -1;
    ::close(output[0]);
    ADD_FAILURE() << "cannot start python3";
    return;
  }
  const std::string line = read_line(output[0]);
  ::close(output[0]);
  // `atoi` yields 0 for an empty or non-numeric line, which counts as a failure.
  port_ = std::atoi(line.c_str());
  if (port_ <= 0) ADD_FAILURE() << "server did not report its port";
}

LoopbackServer::~LoopbackServer() {
  if (input_ >= 0) ::close(input_);
  if (pid_ > 0) {
    // Closing its input ends the server; a handler thread stuck in a
    // deliberate stall does not hold it up, but SIGTERM is the backstop.
    int status = 0;
    // Polls up to 100 times at 10 ms intervals, about one second, before falling back to SIGTERM
    // and a blocking wait.
    for (int i = 0; i < 100; ++i) {
      if (::waitpid(pid_, &status, WNOHANG) == pid_) return;
      ::usleep(10000);
    }
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, &status, 0);
  }
}

std::string LoopbackServer::url(std::string_view path) const {
  return std::string(tls_ ? "https" : "http") +
         "://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

// Binding to port 0 lets the kernel pick a free loopback port, read back with getsockname; the
// socket is closed before returning, and 0 means the bind or lookup failed.
int unused_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  ::close(fd);
  return port;
}

}  // namespace toolstow::testing
