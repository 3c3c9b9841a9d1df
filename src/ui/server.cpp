// Start-up of the app server and its accept loop: the sessions directory,
// the hub, the access token, the parent watcher, the listener; then one
// thread per connection, up to a fixed number at once.
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <thread>

#include "core/console.h"
#include "core/environment.h"
#include "core/files.h"
#include "core/random.h"
#include "core/redaction.h"
#include "core/utf8.h"
#include "tools/browser.h"
#include "ui/connection.h"
#include "ui/listener.h"
#include "ui/opener.h"
#include "ui/routes.h"
#include "ui/ui.h"

namespace velmor::ui {
namespace {

namespace fs = std::filesystem;

// A local program opening connections without end must not exhaust the
// process's threads: past this many at once, new ones are told "busy".
constexpr int kMaxConnections = 256;
constexpr std::uint64_t kDefaultMaxSteps = 40;

std::optional<std::string> non_blank_env(const char* name) {
  auto value = core::get_env(name);
  if (!value || core::trim(*value).empty()) return std::nullopt;
  return value;
}

// A development checkout runs with its sessions beside the sources.
bool in_source_checkout() {
  std::ifstream in("CMakeLists.txt");
  std::string line;
  while (std::getline(in, line))
    if (line.find("project(velmor") != std::string::npos) return true;
  return false;
}

fs::path sessions_dir() {
  if (auto data = non_blank_env("VELMOR_DATA_DIR")) return fs::path(*data) / "sessions";
  if (in_source_checkout()) return fs::path(".data") / "sessions";
  return Config::home_dir() / "sessions";
}

std::uint64_t max_steps() {
  auto text = core::get_env("VELMOR_SESSION_MAX_STEPS");
  if (!text) return kDefaultMaxSteps;
  long long n = 0;
  auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), n);
  if (ec != std::errc() || end != text->data() + text->size() || n < 1 || n > 200)
    return kDefaultMaxSteps;
  return static_cast<std::uint64_t>(n);
}

std::string ui_token() {
  std::string token;
  if (auto fixed = non_blank_env("VELMOR_UI_TOKEN")) {
    token = std::string(core::trim(*fixed));
  } else {
    token = core::uuid_v4();
    std::erase(token, '-');
  }
  core::register_secret(token);
  return token;
}

// Scripts and the MCP server read the token from here; the page gets it in
// its head. A failure only costs those readers.
void store_token(const std::string& token) {
  fs::path file = Config::home_dir() / "ui.token";
  if (!core::create_dirs(file.parent_path())) return;
  if (!core::write_file_atomic(file, token, core::FileAccess::OwnerOnly)) return;
  (void)core::set_owner_only(file);
}

// The desktop shell keeps our standard input open while it lives; its end
// means the shell is gone and so should we be.
void watch_parent() {
  std::thread([] {
    char buf[256];
    for (;;) {
      ssize_t n = ::read(0, buf, sizeof buf);
      if (n > 0) continue;
      if (n < 0 && errno == EINTR) continue;
      break;
    }
    core::print_err("parent app went away; exiting\n");
    try {
      tools::close_parked_browsers();
    } catch (...) {
      // Ending the process matters more than a browser left to its group.
    }
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(0);
  }).detach();
}

std::atomic<int> g_connections{0};

void accept_forever(int listen_fd, const Config& config, std::shared_ptr<const App> app) {
  for (;;) {
    int fd = accept_connection(listen_fd);
    if (fd < 0) {
      int err = errno;
      if (err == EINTR || err == ECONNABORTED) continue;
      core::print_err(std::string("ui accept: ") + std::strerror(err) + "\n");
      // Out of descriptors: give running connections a moment to finish
      // instead of spinning on the same error.
      if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    if (g_connections.fetch_add(1) >= kMaxConnections) {
      g_connections.fetch_sub(1);
      answer_busy(fd);
      continue;
    }
    try {
      std::thread([fd, config, app] {
        serve_connection(fd, config, *app);
        g_connections.fetch_sub(1);
      }).detach();
    } catch (...) {
      g_connections.fetch_sub(1);
      answer_busy(fd);
    }
  }
}

}  // namespace

Error serve_with(const Config& config, const ServeOptions& options) {
  std::shared_ptr<session::TaskRunner> runner;
  if (options.demo)
    runner = std::make_shared<session::DemoRunner>();
  else
    runner = std::make_shared<session::AgentRunner>(config);

  fs::path dir = sessions_dir();
  {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return Error::config("session dir " + dir.string() + ": " + ec.message());
  }
  core::print_err("sessions " + dir.string() + "\n");

  auto app = std::make_shared<App>(App{
      .hub = session::SessionHub(dir, runner, max_steps()),
      .token = ui_token(),
  });
  store_token(app->token);

  if (core::get_env("VELMOR_EXIT_WITH_PARENT") == "1") watch_parent();

  auto listener = listen_loopback(options.port);
  if (!listener) return listener.error();
  app->port = listener->port;

  std::string address = "http://127.0.0.1:" + std::to_string(listener->port) + "/";
  core::print_err("velmor ui " + address + "\n");
  core::print_err("desktop chat " + address + "desktop\n");
  if (options.open) open_detached(address);
  if (options.demo) core::print_err("demo mode: scripted steps, nothing is really clicked\n");

  accept_forever(listener->fd, config, std::move(app));
  return Error::other("unreachable");
}

}  // namespace velmor::ui
