/*
 * Records, per traced thread, the stretches it spent waiting, and sums them by kind and holder
 * into tables shared by the process. TraceThisThread turns noting on for the calling thread;
 * NoteWait then stores stretches in thread-local memory without a lock, and CloseWindow clips them
 * to a window and adds them to the tables under the summary's lock. Threads that call
 * NameThisThread publish an entry that NoteWait looks up to describe a holder. Report turns the
 * tables into text. With the trace off in the environment, no thread gets marked or named, so
 * nothing is noted.
 */
#include "RealTimeTrace.h"

#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace Clock::Trace {
namespace {

// The kernel's thread id, the same kind that PiMutex stores as its holder; another kind of id
// would never match in the table of names.
pid_t ThisThreadId() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

// TESSARO_TRACE_WAITS: unset or "0" off; a number of 2 or more also sums the
// windows longer than that many microseconds apart.
struct Settings {
  bool on = false;
  // 0 means that no separate table of slow windows is kept.
  std::int64_t slowNs = 0;
};

// The environment is read once, on the first call; later changes to it have no effect. A value
// that is not a number, such as "yes", parses as 0 and turns the trace on without a slow table, as
// "1" does; "200" gives slowNs = 200000.
const Settings& TheSettings() {
  static const Settings settings = [] {
    Settings s;
    const char* value = std::getenv("TESSARO_TRACE_WAITS");
    if (value == nullptr || *value == '\0' || std::strcmp(value, "0") == 0) return s;
    s.on = true;
    const long us = std::strtol(value, nullptr, 10);
    if (us >= 2) s.slowNs = static_cast<std::int64_t>(us) * 1000;
    return s;
  }();
  return settings;
}

// Names of the machine's threads, by thread id, with the scheduling each
// had when it named itself; appended, never removed (the newest entry of an
// id is the one that holds). The trace reads only this table, never the
// threads themselves: a thread that held a lock may have ended by the time
// its wait is noted or reported, and its id may then be another's.
struct Named {
  // Stored last, with release: a reader that finds its id here with acquire also sees the name and
  // scheduling written before it. 0 marks a slot claimed but not yet filled.
  std::atomic<pid_t> tid{0};
  const char* name = nullptr;
  char scheduling[48] = {};
};
constexpr int kNamed = 64;
Named named[kNamed];
// Counts the slots asked for, so it may pass kNamed; readers clamp it.
std::atomic<int> namedCount{0};

const Named* NamedEntryOf(pid_t tid) {
  if (tid == 0) return nullptr;
  const int count = std::min(namedCount.load(std::memory_order_acquire), kNamed);
  // Newest first, so that an id the system has reused finds its latest owner.
  for (int i = count - 1; i >= 0; --i) {
    if (named[i].tid.load(std::memory_order_acquire) == tid) return &named[i];
  }
  return nullptr;
}

// The calling thread's own scheduling, in words.
void DescribeThisThreadsScheduling(char* out, std::size_t size) {
  sched_param param{};
  const int policy = sched_getscheduler(0);
  if (policy < 0 || sched_getparam(0, &param) != 0) {
    std::snprintf(out, size, "scheduling unknown");
  } else if ((policy & ~SCHED_RESET_ON_FORK) == SCHED_FIFO) {
    // The policy comes back with the reset-on-fork flag mixed in, which would defeat a plain
    // comparison.
    std::snprintf(out, size, "SCHED_FIFO %d", param.sched_priority);
  } else if ((policy & ~SCHED_RESET_ON_FORK) == SCHED_RR) {
    std::snprintf(out, size, "SCHED_RR %d", param.sched_priority);
  } else {
    // -1 is a valid nice value, so only errno tells it from a failure; it must be cleared before
    // the call.
    errno = 0;
    const int nice = getpriority(PRIO_PROCESS, static_cast<id_t>(ThisThreadId()));
    std::snprintf(out, size, "ordinary, nice %d", errno == 0 ? nice : 0);
  }
}

// One stretch of waiting on a traced thread; `holderEntry` is the holder's
// entry in the table of names when it had one at the time of the wait.
struct Stretch {
  const char* what;
  pid_t holder;
  const Named* holderEntry;
  std::int64_t from;
  std::int64_t to;
};

// One per thread and touched only by that thread, hence no lock. The fixed array keeps noting free
// of allocation.
struct ThreadNotes {
  static constexpr int kCapacity = 128;
  Stretch stretches[kCapacity];
  int count = 0;
  bool traced = false;
};
thread_local ThreadNotes notes;

// One kind of wait and its holder, summed.
struct Row {
  const char* what = nullptr;
  char holder[96] = {};
  std::uint64_t count = 0;
  std::int64_t totalNs = 0;
  std::int64_t longestNs = 0;
};

struct Table {
  static constexpr int kRows = 48;
  Row rows[kRows];
  int used = 0;
  std::uint64_t windows = 0;
  std::int64_t windowNs = 0;
  std::int64_t longestWindowNs = 0;
  std::int64_t waitedNs = 0;
};

// The lock guards both tables. A slow window is summed in both, so `slow` is a subset of `all`.
struct Summary {
  std::mutex lock;
  Table all;
  Table slow;
};

Summary& TheSummary() {
  static auto* summary = new Summary;  // threads may close windows during exit
  return *summary;
}

// The text is also part of the key by which Add finds a row, so two holders with the same name but
// different ids get separate rows.
void Describe(const Stretch& stretch, char* out, std::size_t size) {
  if (stretch.holder == 0) {
    std::snprintf(out, size, "no thread known");
  } else if (stretch.holderEntry != nullptr) {
    std::snprintf(out, size, "%s %d, %s", stretch.holderEntry->name, static_cast<int>(stretch.holder),
                  stretch.holderEntry->scheduling);
  } else {
    std::snprintf(out, size, "thread %d, not named", static_cast<int>(stretch.holder));
  }
}

void Add(Table& table, const char* what, const char* holder, std::int64_t ns) {
  Row* row = nullptr;
  for (int i = 0; i < table.used; ++i) {
    // `what` is compared by address, which is why callers pass literals; the holder's text is
    // built anew each time and has to be compared by content.
    if (table.rows[i].what == what && std::strcmp(table.rows[i].holder, holder) == 0) {
      row = &table.rows[i];
      break;
    }
  }
  if (row == nullptr) {
    // With all rows taken, a new kind of wait gets no row; its time still counts in the table's
    // waitedNs, which CloseWindow adds separately.
    if (table.used == Table::kRows) return;
    row = &table.rows[table.used++];
    row->what = what;
    std::snprintf(row->holder, sizeof(row->holder), "%s", holder);
  }
  ++row->count;
  row->totalNs += ns;
  row->longestNs = std::max(row->longestNs, ns);
}

void Print(std::string& out, const char* title, const Table& table) {
  char line[320];
  std::snprintf(line, sizeof(line), "%s: %llu windows, %.1f us on average, longest %.1f us; waiting %.1f%% of it\n",
                title, static_cast<unsigned long long>(table.windows),
                table.windows != 0 ? static_cast<double>(table.windowNs) / 1000.0 / static_cast<double>(table.windows)
                                   : 0.0,
                static_cast<double>(table.longestWindowNs) / 1000.0,
                table.windowNs != 0 ? 100.0 * static_cast<double>(table.waitedNs) / static_cast<double>(table.windowNs)
                                    : 0.0);
  out += line;
  // Sorts a copy, longest total first, leaving the table's own order alone. A row's count is at
  // least 1, since Add raises it on creation, so the average below cannot divide by zero.
  Row rows[Table::kRows];
  std::copy(table.rows, table.rows + table.used, rows);
  std::sort(rows, rows + table.used, [](const Row& a, const Row& b) { return a.totalNs > b.totalNs; });
  for (int i = 0; i < table.used; ++i) {
    const Row& row = rows[i];
    std::snprintf(line, sizeof(line), "  %s (%s): %llu times, %.1f us in all, %.1f us on average, longest %.1f us\n",
                  row.what, row.holder, static_cast<unsigned long long>(row.count),
                  static_cast<double>(row.totalNs) / 1000.0,
                  static_cast<double>(row.totalNs) / 1000.0 / static_cast<double>(row.count),
                  static_cast<double>(row.longestNs) / 1000.0);
    out += line;
  }
}

}  // namespace

bool Enabled() { return TheSettings().on; }

void TraceThisThread() {
  if (!Enabled()) return;
  notes.traced = true;
  notes.count = 0;
}

bool Traced() { return notes.traced; }

std::int64_t Now() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void NameThisThread(const char* name) {
  if (!Enabled()) return;
  // The atomic increment gives each caller its own slot, so entries are filled without a lock.
  // Callers past the last slot stay unnamed, and a thread that names itself again uses up another
  // slot.
  const int slot = namedCount.fetch_add(1, std::memory_order_relaxed);
  if (slot >= kNamed) return;
  Named& entry = named[slot];
  entry.name = name;
  DescribeThisThreadsScheduling(entry.scheduling, sizeof(entry.scheduling));
  entry.tid.store(ThisThreadId(), std::memory_order_release);
}

void NoteWait(const char* what, pid_t holder, std::int64_t from, std::int64_t to) {
  ThreadNotes& own = notes;
  if (!own.traced || to <= from) return;
  if (own.count == ThreadNotes::kCapacity) {
    // The oldest go first: a window only wants the latest.
    std::memmove(own.stretches, own.stretches + ThreadNotes::kCapacity / 2,
                 sizeof(Stretch) * (ThreadNotes::kCapacity / 2));
    // When full at 128, the newest 64 move to the front and the new stretch goes in at index 64.
    own.count = ThreadNotes::kCapacity / 2;
  }
  // The holder's entry is looked up now rather than at the report, when its id may belong to
  // another thread.
  own.stretches[own.count++] = {what, holder, NamedEntryOf(holder), from, to};
}

void CloseWindow(std::int64_t from, std::int64_t to) {
  ThreadNotes& own = notes;
  if (!own.traced) return;
  const std::int64_t window = std::max<std::int64_t>(0, to - from);
  const bool slow = TheSettings().slowNs != 0 && window > TheSettings().slowNs;
  Summary& summary = TheSummary();
  // A plain std::mutex, so waiting for it leaves no note in the trace.
  std::lock_guard hold(summary.lock);
  Table* tables[2] = {&summary.all, slow ? &summary.slow : nullptr};
  for (Table* table : tables) {
    if (table == nullptr) continue;
    ++table->windows;
    table->windowNs += window;
    table->longestWindowNs = std::max(table->longestWindowNs, window);
  }
  for (int i = 0; i < own.count; ++i) {
    const Stretch& s = own.stretches[i];
    // The overlap of stretch and window. For a window of 1000 to 5000, a stretch of 500 to 2000
    // counts 2000 - 1000 = 1000 ns; one of 6000 to 7000 gives 5000 - 6000, below zero, and is
    // skipped.
    const std::int64_t ns = std::min(s.to, to) - std::max(s.from, from);
    if (ns <= 0) continue;
    char holder[96];
    Describe(s, holder, sizeof(holder));
    for (Table* table : tables) {
      if (table == nullptr) continue;
      table->waitedNs += ns;
      Add(*table, s.what, holder, ns);
    }
  }
  // Drops stretches outside the window too, so windows of one thread that overlap do not share
  // notes.
  own.count = 0;
}

// Resets the sums only: names, and stretches that threads have noted but not yet closed into a
// window, stay.
void Clear() {
  Summary& summary = TheSummary();
  std::lock_guard hold(summary.lock);
  summary.all = Table{};
  summary.slow = Table{};
}

std::string Report() {
  Summary& summary = TheSummary();
  std::lock_guard hold(summary.lock);
  std::string out;
  Print(out, "wait trace, all windows", summary.all);
  // Without a threshold the slow table is never filled, so its section is left out.
  if (TheSettings().slowNs != 0) {
    char title[96];
    std::snprintf(title, sizeof(title), "wait trace, windows over %lld us",
                  static_cast<long long>(TheSettings().slowNs / 1000));
    Print(out, title, summary.slow);
  }
  return out;
}

}  // namespace Clock::Trace
