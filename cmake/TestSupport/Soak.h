// Soak.h: how a seeded soak test picks its seeds and its length, and how its
// failures say how to replay them.
//
// A soak is a test that runs a random schedule from a seed and checks its
// invariants over the whole run. Every soak reads the same two settings:
//
//   TESSARO_SOAK_SEEDS=a,b,c   run these seeds instead of the fixed ones
//                              (decimal; a failure's replay line gives one)
//   TESSARO_SOAK_SECONDS=S     the length of each seed's run in seconds:
//                              virtual seconds, or steps scaled from them by
//                              the soak; fractions allowed
//
// A soak whose own length is a budget (as many steps as fit in some time)
// says the length each seed reached, as a count of its own steps, so that a
// replay runs that many: `Reached` prints it for scripts/soak, and
// `Replay(seed, reached)` gives it in the replay line.
//
// Unset, a soak runs its fixed seeds for its fixed length (what the test
// command runs). `scripts/soak` finds every soak by the name it gives
// `SoakPlan::Of` (the one mark: `SoakPlan::Of("<name>"` in a tests/ file, in
// the body of the test that runs it) and runs it with fresh seeds.
//
//   TEST_F(AsioSessionTest, ARandomlyLateHost...) {
//     const SoakPlan plan = SoakPlan::Of("asio-session", {1, 86, 20261214}, 3.0);
//     for (std::uint32_t seed : plan.seeds) {
//       SCOPED_TRACE(plan.Replay(seed));
//       Run(seed, plan.Milliseconds());
//     }
//   }
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

struct SoakPlan {
  std::string name;
  std::vector<std::uint32_t> seeds;
  double seconds = 0;  // each seed's run
  bool lengthGiven = false;  // by TESSARO_SOAK_SECONDS, not the soak's own

  // The plan of the soak called `name`: its fixed seeds and length unless
  // the environment gives others. A malformed setting stops the test rather
  // than running something else than was asked.
  static SoakPlan Of(const char* name, std::initializer_list<std::uint32_t> fixedSeeds, double fixedSeconds) {
    SoakPlan plan{name, fixedSeeds, fixedSeconds};
    if (const char* text = std::getenv("TESSARO_SOAK_SEEDS"); text != nullptr && *text != 0) {
      plan.seeds = ParseSeeds(text);
    }
    if (const char* text = std::getenv("TESSARO_SOAK_SECONDS"); text != nullptr && *text != 0) {
      char* end = nullptr;
      const double seconds = std::strtod(text, &end);
      if (*end != 0 || !(seconds > 0) || seconds > 1e6) {
        throw std::invalid_argument(std::string("TESSARO_SOAK_SECONDS: not a length in seconds: ") + text);
      }
      plan.seconds = seconds;
      plan.lengthGiven = true;
    }
    // scripts/soak reads the length of a run from this line.
    std::ostringstream line;
    line << "[soak] " << plan.name << ": seeds ";
    for (size_t i = 0; i < plan.seeds.size(); ++i) line << (i == 0 ? "" : ",") << plan.seeds[i];
    line << ", " << Length(plan.seconds) << " s each\n";
    std::fputs(line.str().c_str(), stdout);
    std::fflush(stdout);
    return plan;
  }

  // The length in milliseconds (at least 1), and scaled to a soak's own unit
  // (steps, operations) from what it runs in a second.
  long long Milliseconds() const { return Scaled(1000); }
  // A length printed from a count (Length) gives that count back.
  long long Scaled(double perSecond) const {
    const double n = std::ceil(seconds * perSecond * (1 - 1e-12));
    return n < 1 ? 1 : static_cast<long long>(n);
  }

  // "soak <name> seed S; replay: TESSARO_SOAK_SEEDS=S [TESSARO_SOAK_SECONDS=L]
  // <program> --gtest_filter=<this test>", for a failure message.
  std::string Replay(std::uint32_t seed) const {
    // A soak's own length may be a budget rather than a count: given back
    // only when it was given.
    return ReplayAt(seed, lengthGiven ? Length(seconds) : std::string());
  }
  // The same at the length the seed reached (a soak whose own length is a
  // budget): the replay runs as much.
  std::string Replay(std::uint32_t seed, double reached) const { return ReplayAt(seed, Length(reached)); }

  // "[soak] <name>: seed S reached L s": the length a seed's run reached,
  // for scripts/soak's replay line of it.
  void Reached(std::uint32_t seed, double reached) const {
    const std::string line =
        "[soak] " + name + ": seed " + std::to_string(seed) + " reached " + Length(reached) + " s\n";
    std::fputs(line.c_str(), stdout);
    std::fflush(stdout);
  }

 private:
  std::string ReplayAt(std::uint32_t seed, const std::string& length) const {
    std::ostringstream line;
    line << "soak " << name << " seed " << seed << "; replay: TESSARO_SOAK_SEEDS=" << seed;
    if (!length.empty()) line << " TESSARO_SOAK_SECONDS=" << length;
    line << ' ' << Program() << " --gtest_filter=" << CurrentTest();
    return line.str();
  }

  // Twelve digits: a length made from a count of steps reads back as it.
  static std::string Length(double seconds) {
    std::ostringstream text;
    text.precision(12);
    text << seconds;
    return text.str();
  }

  static std::vector<std::uint32_t> ParseSeeds(const char* text) {
    std::vector<std::uint32_t> seeds;
    const char* at = text;
    while (true) {
      char* end = nullptr;
      const unsigned long long seed = std::strtoull(at, &end, 10);
      if (end == at || seed > UINT32_MAX || (*end != ',' && *end != 0)) {
        throw std::invalid_argument(std::string("TESSARO_SOAK_SEEDS: not a list of seeds: ") + text);
      }
      seeds.push_back(static_cast<std::uint32_t>(seed));
      if (*end == 0) return seeds;
      at = end + 1;
    }
  }

  // The program as it was started (a suite's hard link keeps its own name).
  static std::string Program() {
    char path[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    return n > 0 ? std::string(path, static_cast<size_t>(n)) : std::string("<program>");
  }

  static std::string CurrentTest() {
    const testing::TestInfo* info = testing::UnitTest::GetInstance()->current_test_info();
    if (info == nullptr) return "*";
    return std::string(info->test_suite_name()) + "." + info->name();
  }
};
