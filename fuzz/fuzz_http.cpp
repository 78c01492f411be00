// Raw bytes into a project server's connection: the head and body reader, the framing checks,
// the layers and every route, with a real project state in a temporary home folder. The input
// goes in over a socket pair and everything the server answers is read until it closes.
// "@TOKEN@" in the input stands for the project's token, so the guarded routes are reached too.
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "net/server.hpp"
#include "server/project_server.hpp"
#include "server/store/store.hpp"

namespace {

using namespace marlevon;
using namespace std::chrono_literals;

struct World {
  std::shared_ptr<net::Server> server;
  std::string token;
};

World start() {
  World w;
  // In memory where there is a tmpfs: every save is synced.
  char shm[] = "/dev/shm/marlevon-fuzz-XXXXXX";
  char tmp[] = "/tmp/marlevon-fuzz-XXXXXX";
  const char* made = ::mkdtemp(shm) ? shm : ::mkdtemp(tmp);
  if (!made) std::abort();
  std::string home = made;
  ::setenv("HOME", home.c_str(), 1);
  // No agent and no git to find: a route that would start one fails at once.
  std::string bin = home + "/bin";
  ::mkdir(bin.c_str(), 0700);
  ::setenv("PATH", bin.c_str(), 1);
  std::string site = home + "/site";
  ::mkdir(site.c_str(), 0700);
  server::StartOptions opts;
  opts.dir = site;
  auto project = server::start_server(opts);
  if (!project) std::abort();
  auto state = server::servers().state(project->id);
  auto listener = net::Listener::bind("127.0.0.1", 0);
  if (!listener || !state) std::abort();
  net::ServerOptions limits;
  limits.keep_alive = 200ms;
  limits.head_timeout = 2s;
  limits.body_timeout = 2s;
  limits.idle_timeout = 2s;
  w.server = net::Server::start(*listener, server::make_app(state, false, true), limits);
  w.token = project->token.value_or("");
  return w;
}

World& world() {
  static World w = start();
  return w;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  World& w = world();
  std::string input(reinterpret_cast<const char*>(data), size);
  for (std::size_t at; (at = input.find("@TOKEN@")) != std::string::npos;) input.replace(at, 7, w.token);

  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, pair) != 0) return 0;
  w.server->adopt(pair[0]);
  int fd = pair[1];
  std::size_t sent = 0;
  bool write_open = true;
  char buf[65536];
  // Write and read at once: the server may answer before it has read everything.
  for (auto deadline = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < deadline;) {
    if (write_open && sent == input.size()) {
      ::shutdown(fd, SHUT_WR);
      write_open = false;
    }
    pollfd p{fd, static_cast<short>(POLLIN | (write_open ? POLLOUT : 0)), 0};
    if (::poll(&p, 1, 1000) < 0) break;
    if (p.revents & POLLIN || p.revents & POLLHUP) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n == 0 || (n < 0 && errno != EAGAIN)) break;
    }
    if (write_open && (p.revents & POLLOUT)) {
      ssize_t n = ::send(fd, input.data() + sent, input.size() - sent, MSG_NOSIGNAL);
      if (n > 0) sent += static_cast<std::size_t>(n);
      else if (n < 0 && errno != EAGAIN) write_open = false;
    }
  }
  ::close(fd);
  return 0;
}
