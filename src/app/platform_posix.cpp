#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "app/platform.hpp"
#include "support/files.hpp"
#include "support/log.hpp"
#include "support/process.hpp"

namespace brisvane::app {

namespace {

bool desktopSession() { return support::getEnv("DISPLAY") || support::getEnv("WAYLAND_DISPLAY"); }

void xdgOpen(const std::string& address) {
  if (!desktopSession()) return;
  auto xdg = support::findInPath("xdg-open");
  if (!xdg) return;
  std::string prog = xdg->string();
  // Detached: the browser may live long after this call.
  std::thread([prog, address] {
    support::guarded("navigateur", [&] { (void)support::runProgram(support::Token(), prog, {address}); });
  }).detach();
}

// Libraries may start threads of their own as they load, before main (the web engine's
// allocator does), with the stop signals open: whichever thread the system hands one to,
// its handler writes it into this pipe, which the waiting thread reads.
int stopFds[2] = {-1, -1};
sigset_t stops;

void onStop(int sig) {
  unsigned char c = static_cast<unsigned char>(sig);
  ssize_t n = ::write(stopFds[1], &c, 1);
  (void)n;
}

}  // namespace

void openURL(const std::string& url) { xdgOpen(url); }
void openFile(const std::filesystem::path& file) { xdgOpen("file://" + file.string()); }

support::Result<> installStop() {
  // The signals are taken by the waiting thread only: the program's own threads, all
  // started after this, keep them blocked.
  sigemptyset(&stops);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGTERM);
  sigaddset(&stops, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stops, nullptr);
  signal(SIGPIPE, SIG_IGN);
  if (::pipe2(stopFds, O_CLOEXEC) != 0) return support::fail(support::format("pipe : %s", std::strerror(errno)));
  struct sigaction sa {};
  sa.sa_handler = onStop;
  sa.sa_flags = SA_RESTART;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGHUP, &sa, nullptr);
  return {};
}

std::string waitStop() {
  pthread_sigmask(SIG_UNBLOCK, &stops, nullptr);
  unsigned char c = 0;
  for (;;) {
    ssize_t n = ::read(stopFds[0], &c, 1);
    if (n == 1 || (n < 0 && errno != EINTR) || n == 0) break;
  }
  pthread_sigmask(SIG_BLOCK, &stops, nullptr);
  return c == SIGINT ? "SIGINT" : c == SIGHUP ? "SIGHUP" : "SIGTERM";
}

void requestStop() { ::kill(::getpid(), SIGTERM); }

struct Interrupts::State {
  sigset_t set;
  sigset_t old;
};

Interrupts::Interrupts() : state_(std::make_unique<State>()) {
  sigemptyset(&state_->set);
  sigaddset(&state_->set, SIGINT);
  sigaddset(&state_->set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &state_->set, &state_->old);
}

Interrupts::~Interrupts() { pthread_sigmask(SIG_SETMASK, &state_->old, nullptr); }

bool Interrupts::wait(std::chrono::milliseconds limit) {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(limit);
  timespec t{static_cast<time_t>(s.count()), static_cast<long>((limit - s).count() * 1000000)};
  return sigtimedwait(&state_->set, nullptr, &t) > 0;
}

void attachConsole() {}

}  // namespace brisvane::app
