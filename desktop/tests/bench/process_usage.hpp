// What the benchmarks that run the real program read of a process from /proc: its CPU time,
// its resident memory (alone, and with shared pages divided among their users), its threads
// and open files, and the processes below it (the program's page and network processes).
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "../desktop/program_run.hpp"

namespace process_usage {

struct Usage {
  std::string name;  // the program's short name, as ps shows it
  double cpu_seconds = 0;  // user + system
  double rss_mib = 0;
  double pss_mib = 0;      // resident memory with shared pages divided among their users
  double anon_mib = 0;     // resident memory of its own (anonymous), whatever other processes share
  int threads = 0;
  int open_files = 0;
  uint64_t started = 0;    // when it started, in clock ticks since the machine's boot
};

// A "Name:   1234 kB" field of a /proc status file, in MiB (0 when absent).
inline double kib_field(const std::string& file, const std::string& name) {
  std::istringstream in(desktop_test::read_text(file));
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(name, 0) == 0) return std::stod(line.substr(name.size())) / 1024.0;
  }
  return 0;
}

// A process's CPU time, memory, threads and open files from /proc.
inline Usage usage_of(pid_t pid) {
  Usage u;
  const std::filesystem::path proc = "/proc/" + std::to_string(pid);
  std::string stat = desktop_test::read_text(proc / "stat");
  auto close = stat.rfind(')');
  if (close == std::string::npos) return u;
  if (auto open = stat.find('('); open < close) u.name = stat.substr(open + 1, close - open - 1);
  std::istringstream fields(stat.substr(close + 2));
  std::vector<std::string> f{std::istream_iterator<std::string>(fields), {}};
  // After the name: state is field 3, utime 14, stime 15, num_threads 20 and starttime 22 (1-based
  // in proc(5)).
  if (f.size() > 12) u.cpu_seconds = (std::stod(f[11]) + std::stod(f[12])) / static_cast<double>(sysconf(_SC_CLK_TCK));
  if (f.size() > 17) u.threads = std::stoi(f[17]);
  if (f.size() > 19) u.started = std::stoull(f[19]);
  u.rss_mib = kib_field(proc / "status", "VmRSS:");
  u.pss_mib = kib_field(proc / "smaps_rollup", "Pss:");
  u.anon_mib = kib_field(proc / "smaps_rollup", "Anonymous:");
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(proc / "fd", ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec))
    ++u.open_files;
  return u;
}

// The program and every process below it (its page and network processes).
inline std::vector<pid_t> tree_of(pid_t root) {
  std::map<pid_t, pid_t> parent;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = desktop_test::read_text(entry.path() / "stat");
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 2));
    std::string state;
    pid_t ppid = 0;
    fields >> state >> ppid;
    parent[std::stoi(name)] = ppid;
  }
  std::vector<pid_t> out{root};
  for (bool grew = true; grew;) {
    grew = false;
    for (auto [pid, ppid] : parent) {
      if (std::find(out.begin(), out.end(), ppid) != out.end() && std::find(out.begin(), out.end(), pid) == out.end()) {
        out.push_back(pid);
        grew = true;
      }
    }
  }
  return out;
}

// How often each thread of the program and the processes below it has been put on a CPU (the
// run count of its schedstat): the count's growth over an idle stretch is its wake-ups, a
// figure that depends little on how busy the rest of the machine is.
struct ThreadRuns {
  pid_t pid = 0;
  pid_t tid = 0;
  std::string process;  // the process's short name
  std::string thread;   // the thread's
  uint64_t runs = 0;
  uint64_t cpu_ns = 0;  // time on a CPU
};

inline std::vector<ThreadRuns> thread_runs_of_tree(pid_t root) {
  std::vector<ThreadRuns> out;
  for (pid_t pid : tree_of(root)) {
    const std::filesystem::path proc = "/proc/" + std::to_string(pid);
    const std::string process = usage_of(pid).name;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(proc / "task", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
      ThreadRuns t;
      t.pid = pid;
      t.tid = std::stoi(it->path().filename().string());
      t.process = process;
      t.thread = desktop_test::read_text(it->path() / "comm");
      if (!t.thread.empty() && t.thread.back() == '\n') t.thread.pop_back();
      std::istringstream sched(desktop_test::read_text(it->path() / "schedstat"));
      uint64_t waited = 0;
      sched >> t.cpu_ns >> waited >> t.runs;
      if (sched) out.push_back(std::move(t));
    }
  }
  return out;
}

// The wake-ups of each thread between two readings (threads present in both), busiest first.
inline std::vector<ThreadRuns> wakeups_between(const std::vector<ThreadRuns>& before,
                                               const std::vector<ThreadRuns>& after) {
  std::vector<ThreadRuns> out;
  for (const ThreadRuns& a : after) {
    auto b = std::find_if(before.begin(), before.end(), [&](const ThreadRuns& x) { return x.tid == a.tid; });
    if (b == before.end() || a.runs < b->runs) continue;
    ThreadRuns d = a;
    d.runs = a.runs - b->runs;
    d.cpu_ns = a.cpu_ns - b->cpu_ns;
    out.push_back(std::move(d));
  }
  std::sort(out.begin(), out.end(), [](const ThreadRuns& x, const ThreadRuns& y) { return x.runs > y.runs; });
  return out;
}

inline Usage usage_of_tree(pid_t root) {
  Usage total;
  for (pid_t pid : tree_of(root)) {
    Usage u = usage_of(pid);
    total.cpu_seconds += u.cpu_seconds;
    total.rss_mib += u.rss_mib;
    total.pss_mib += u.pss_mib;
    total.anon_mib += u.anon_mib;
    total.threads += u.threads;
    total.open_files += u.open_files;
  }
  return total;
}

}  // namespace process_usage
