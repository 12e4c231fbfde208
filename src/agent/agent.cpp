/*
 * Runs the worker: builds the parts and joins them by callbacks, keeps a loop on its own thread,
 * and gathers their states for the shell. Each turn of the loop detects when due, looks at the
 * idle time and the snooze, evaluates the verdict, then sleeps until the nearest deadline or a
 * Refresh. Visible changes pass through changed() to the hub connection and the shell. Longer work
 * goes to tasks that keep the agent alive, and shutdown cancels tokens before it joins threads.
 */
#include "agent/agent.hpp"

#include <algorithm>
#include <array>
#include <exception>

#include "support/json.hpp"
#include "support/log.hpp"
#include "support/os.hpp"

namespace brisvane::agent {

using support::Json;

Json toJson(const Pairing& p) { return support::encodeRecord(p); }
Json toJson(const AllowView& a) { return support::encodeRecord(a); }
Json toJson(const View& v) { return support::encodeRecord(v); }

std::shared_ptr<Agent> Agent::New(std::string version, Options opts, Callbacks cb) {
  return std::shared_ptr<Agent>(new Agent(std::move(version), std::move(opts), std::move(cb)));
}

// None of the callbacks given to the parts may run during construction: some reach members built
// later, such as updater_ and hub_, and spawn() needs the shared_ptr that New makes only after the
// constructor returns.
Agent::Agent(std::string version, Options opts, Callbacks cb)
    : Version(std::move(version)),
      opts_(std::move(opts)),
      cb_(std::move(cb)),
      core_(opts_.now, [this] { return intake_.running() > 0; }, [this] { changed(); }),
      intake_(core_, {.kinds = jobs::Kinds(opts_.extraKinds),
                      .hello = [this] { return Hello(); },
                      .conn = [this] { return hub_.conn(); },
                      .updating = [this] { return updater_.updating(); },
                      .updateDue = [this](std::size_t running) { return updater_.takePendingIfIdle(running); },
                      .startUpdate = [this] { spawn([this] { (void)updater_.install(); }); },
                      .spawn = [this](std::function<void()> fn) { spawn(std::move(fn)); }}),
      account_(core_, {.version = Version,
                       .pollSleeper = opts_.pollSleeper,
                       .connect = [this] { connect(); },
                       .spawn = [this](std::function<void()> fn) { spawn(std::move(fn)); }}),
      updater_(core_, {.version = Version,
                       .buildKind = opts_.buildKind,
                       .executable = opts_.executable,
                       .releaseKey = opts_.releaseKey,
                       .selfUpdate = opts_.selfUpdate,
                       .installLimit = opts_.installLimit,
                       .running = [this] { return intake_.running(); },
                       .restart = cb_.OnRestart,
                       .spawn = [this](std::function<void()> fn) { spawn(std::move(fn)); }}),
      release_(core_, {.running = [this] { return intake_.running(); },
                       .spawn = [this](std::function<void()> fn) { spawn(std::move(fn)); },
                       .refresh = [this] { Refresh(); }}) {
  auto loaded = config::Load();
  int historyMax = core_.locked([&](Core::State& st) {
    st.cfg = std::move(loaded.cfg);
    if (loaded.err) st.cfgErr = loaded.err->msg;
    return st.cfg.history_max;
  });
  intake_.loadHistory(historyMax);
}

Agent::~Agent() {
  std::vector<Token> toCancel{hub_.token(), account_.waitToken(), core_.ctx()};
  for (auto& t : intake_.tokens()) toCancel.push_back(t);
  // Cancelling comes before the joins below, because the loop returns only once its token is
  // cancelled.
  for (auto& t : toCancel) t.cancel();
  if (loopThread_.joinable()) {
    // A thread cannot join itself: join() would throw, and a throw leaving a destructor ends the
    // process.
    if (loopThread_.get_id() == std::this_thread::get_id()) loopThread_.detach();
    else loopThread_.join();
  }
  pool_.close();
  tasks_.joinAll();
}

void Agent::spawn(std::function<void()> fn) {
  auto self = shared_from_this();
  tasks_.spawn([self, fn = std::move(fn)] { fn(); });
}

void Agent::spawnShort(std::function<void()> fn) {
  if (!pool_.post(std::move(fn))) support::logf("tâche courte abandonnée : file pleine");
}

// Only the first call counts; a later one returns without using its ctx. The token is stored in
// the core before the loop starts, so code that reads core_.ctx() from then on gets a token that
// ends with ctx.
void Agent::Start(const Token& ctx) {
  Token own = ctx.child();
  bool first = core_.locked([&](Core::State& st) {
    if (st.started) return false;
    st.started = true;
    st.ctx = own;
    return true;
  });
  if (!first) return;
  loopThread_ = std::thread([this, own] { loop(own); });
  connect();
}

void Agent::Wait() {
  if (loopThread_.joinable()) loopThread_.join();
  pool_.waitIdle();
  tasks_.joinAll();
}

void Agent::loop(Token ctx) {
  // Passing through wakeMu_ before notifying keeps the wake-up from being lost. Without it, a
  // cancellation falling between the loop's test of ctx and its sleep would go unnoticed until the
  // next deadline.
  auto reg = ctx.onCancel([this] {
    { std::lock_guard lk(wakeMu_); }
    wake_.notify_all();
  });
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  auto nextTick = start + opts_.detectEvery;
  auto nextCheck = start + opts_.firstUpdateCheck;
  auto nextLook = start;
  bool detectNow = true;
  while (!ctx.cancelled()) {
    if (detectNow) {
      // An exception leaving the thread's function would end the process, so a failed pass is
      // logged and the loop goes on.
      try {
        detect(ctx);
      } catch (const std::exception& e) {
        support::logf("détection : %s", e.what());
      } catch (...) {
        support::logf("détection : erreur inconnue");
      }
    }
    Around around;
    try {
      around = lookAround(detectNow);
    } catch (const std::exception& e) {
      support::logf("état : %s", e.what());
    }
    if (Clock::now() >= nextCheck) {
      // Counted from now rather than from the missed deadline, so a late turn starts one check and
      // not several in a row.
      nextCheck = Clock::now() + opts_.updateEvery;
      updater_.startCheck("");
    }
    // Wakes for the next detection, the update check, the snooze's end and, while away_only
    // is on, the next look at the idle time.
    auto until = std::min(nextTick, nextCheck);
    if (Clock::now() >= nextLook) nextLook = Clock::now() + opts_.idleEvery;
    if (around.awayOn) until = std::min(until, nextLook);
    if (around.snoozeEnd) {
      // The snooze ends at a wall-clock time while the loop sleeps on the steady clock, so the
      // time left is carried over. The extra 10 ms makes the wake fall just after the end, when
      // lookAround finds it over.
      const auto left = *around.snoozeEnd - core_.now();
      until = std::min(until, Clock::now() + std::chrono::duration_cast<Clock::duration>(left) +
                                  std::chrono::milliseconds(10));
    }
    std::unique_lock lk(wakeMu_);
    // The predicate sees a Refresh made while the loop was busy, so the wait then ends at once.
    // Several such calls share one flag and give a single detection.
    wake_.wait_until(lk, until, [&] { return refreshPending_ || ctx.cancelled(); });
    if (ctx.cancelled()) return;
    auto now = Clock::now();
    if (refreshPending_) {
      refreshPending_ = false;
      detectNow = true;
    } else if (now >= nextTick) {
      nextTick += opts_.detectEvery;
      // Missed detections are not all made up. With a 20 s interval, one due at 40 s but handled
      // at 75 s moves nextTick to 60, already past, hence to 75: one extra pass follows at once,
      // and the next is due at 95.
      if (nextTick < now) nextTick = now;
      detectNow = true;
    } else {
      detectNow = false;  // woken for the update check, the snooze or the idle time only
    }
  }
}

Agent::Around Agent::lookAround(bool readIdle) {
  Around out;
  auto [awayOn, stopJobs, snooze] = core_.locked([](const Core::State& st) {
    return std::tuple{st.cfg.away_only > 0, st.cfg.away_stop_jobs, st.cfg.snoozeEnd()};
  });
  out.awayOn = awayOn && opts_.idle;
  std::optional<std::chrono::seconds> idle;
  const bool read = opts_.idle && (readIdle || awayOn);
  if (read) idle = opts_.idle();  // outside every lock: a bus call
  const support::Time now = core_.now();
  if (snooze && now >= *snooze) {
    // The snooze is over: it leaves worker.json.
    if (auto r = core_.change([&](config::Config& c) {
          // The owner may have set another snooze since the copy above was read; only the one that
          // was seen to end is cleared.
          if (c.snoozeEnd() == snooze) c.snooze_until.clear();
          return Result<>{};
        });
        !r)
      support::logf("fin de la pause : %s", r.error().msg.c_str());
    // Done even when saving failed, or the loop would be given a deadline already past. The
    // configuration then still holds the snooze, and the next look tries again.
    snooze.reset();
  }
  out.snoozeEnd = snooze;
  bool changedNow = false, cameBack = false;
  core_.locked([&](Core::State& st) {
    const state::Lending before = st.lending;
    const bool wasAvailable = st.idleAvailable;
    if (read) {
      st.idle = idle;
      st.idleAvailable = idle.has_value();
    }
    core_.evaluateLocked();
    changedNow = st.lending != before || st.idleAvailable != wasAvailable;
    cameBack = st.lending.reason == state::Reason::Present && before.reason != state::Reason::Present;
  });
  // Acts on the passage to Present, not on the reason itself, so further looks while the owner
  // stays do not stop jobs again.
  if (cameBack && stopJobs && intake_.running() > 0) intake_.stopAll(std::string(kOwnerBackMessage));
  if (changedNow) changed();
  return out;
}

void Agent::detect(const Token& ctx) {
  auto [comfy, ollama] =
      core_.locked([](const Core::State& st) { return std::pair{st.cfg.comfy_url, st.cfg.ollama_url}; });
  const std::uint64_t mark = release_.mark();
  detect::Report rep;
  if (opts_.detect) rep = opts_.detect(ctx, comfy, ollama);
  // A cancelled pass may have been cut short, so its report is dropped and the previous one stays.
  if (ctx.cancelled()) return;
  // Must come before the report is moved into the state below.
  release_.noteReport(rep, mark);
  core_.locked([&](Core::State& st) {
    st.report = std::move(rep);
    ++st.detections;
    core_.evaluateLocked(true);
  });
  changed();
  support::os::returnFreeMemory();  // what the probes and the snapshots took is free again
}

// Call it without the core's lock: an OnChange that calls view() would take that lock a second
// time and deadlock.
void Agent::changed() {
  release_.observe();
  if (auto conn = hub_.conn()) conn->Update();  // never waits: the connection's writer sends it
  if (cb_.OnChange) cb_.OnChange();
}

void Agent::Refresh() {
  {
    std::lock_guard lk(wakeMu_);
    refreshPending_ = true;
  }
  wake_.notify_all();
}

std::uint64_t Agent::detections() const {
  return core_.locked([](const Core::State& st) { return st.detections; });
}

// The parts are read one after the other, each under its own lock, so the picture is not of a
// single instant.
View Agent::view() const {
  View v;
  core_.locked([&](const Core::State& st) {
    v.config = st.cfg;
    v.config_error = st.cfgErr;
    v.report = st.report;
    v.lending = st.lending;
    v.away_available = st.idleAvailable;
  });
  v.freed = release_.freed();
  // Asked before the token is blanked, so that linked() judges the real configuration.
  v.linked = v.config.linked();
  v.config.token.clear();
  if (v.linked) v.allow = account_.allow();
  v.hub = hub_.status();
  v.pairing = account_.pairing();
  v.update = updater_.status();
  v.jobs = intake_.views();
  v.daily = intake_.daily();
  return v;
}

}  // namespace brisvane::agent
