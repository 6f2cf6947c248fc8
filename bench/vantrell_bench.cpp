// The packet redirector's cost for programs it does not select, in a network
// namespace of its own with 300 extra processes holding 20,000 descriptors:
// connect latency without the library, with an accept-all queue reader (the
// queue's wake-up alone) and with the library; new-flow decisions per second;
// snooped DNS answers per second; bulk TCP of an unselected program, and how
// many of its packets were queued; over loopback and over a veth link to a
// namespace of the bench's own (the connect latency and the bulk TCP). Run
// as root:
//   build/release/bench/vantrell_bench [--connects=N] [--bulk-mib=N] [--bulk-rounds=N]
//                                      [--programs=N] [--program-connects=N]
//                                      [--only=decisions,dns,bulk,veth]

#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/child_runs.h"
#include "platform/packet_steering.h"
#include "vantrell/core/testing/exports_api.h"

namespace {

using bench::InChild;
using bench::Percentile;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kDirectMark = 0x7654a002;

int g_connects = 2000;
int g_programs = 4;
int g_program_connects = 500;
int g_bulk_mib = 4096;
int g_bulk_rounds = 9;
std::string g_only = "decisions,dns,bulk,veth";
// With the veth part: the namespace at the far end of the veth links.
std::string g_far_ns;

bool Want(const char* part) { return g_only.find(part) != std::string::npos; }

double ProcessCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

sockaddr_in Address(uint16_t port, uint32_t host = INADDR_LOOPBACK) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(host);
  return a;
}

// Enters network namespace `ns` ("": stays) for the calling thread only.
bool EnterNamespace(const std::string& ns) {
  if (ns.empty()) return true;
  int nsfd = open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
  const bool in = nsfd >= 0 && setns(nsfd, CLONE_NEWNET) == 0;
  if (nsfd >= 0) close(nsfd);
  return in;
}

// A listener on `host` in namespace `ns` ("": this thread's), -1 on failure.
// It is made on a thread of its own, as a socket belongs to the namespace it
// was made in whichever thread then uses it.
int Listener(uint16_t* port, const std::string& ns = "", uint32_t host = INADDR_LOOPBACK) {
  int fd = -1;
  std::thread([&] {
    if (!EnterNamespace(ns)) return;
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = Address(0, host);
    socklen_t len = sizeof(a);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || listen(fd, 4096) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      close(fd);
      fd = -1;
      return;
    }
    *port = ntohs(a.sin_port);
  }).join();
  return fd;
}

// The veth links: link `k` joins namespace `ns` (10.77.k.1) to the far one
// (10.77.k.2). Only links and addresses the bench makes, in namespaces it
// makes; they go with their namespaces.
uint32_t VethFar(int k) { return (10u << 24) | (77u << 16) | (static_cast<uint32_t>(k) << 8) | 2u; }

bool LinkToFar(const std::string& ns, int k) {
  const std::string near = "vcv" + std::to_string(k), far = "vcw" + std::to_string(k),
                    net = "10.77." + std::to_string(k) + ".";
  return std::system(("ip link add " + near + " netns " + ns + " type veth peer name " + far + " netns " +
                      g_far_ns + " && ip -n " + ns + " addr add " + net + "1/30 dev " + near + " && ip -n " +
                      ns + " link set " + near + " up && ip -n " + g_far_ns + " addr add " + net +
                      "2/30 dev " + far + " && ip -n " + g_far_ns + " link set " + far + " up")
                         .c_str()) == 0;
}

// Accepts and closes (latency) or drains (bulk) until the listener is shut down.
void Serve(int listener, bool drain) {
  static char buf[1 << 16];
  for (;;) {
    int c = accept(listener, nullptr, nullptr);
    if (c < 0) return;
    if (drain) {
      while (read(c, buf, sizeof(buf)) > 0) {
      }
    }
    close(c);
  }
}

// Connect latencies in microseconds.
std::vector<double> ConnectLatencies(sockaddr_in to, int count) {
  return InChild([=] {
    std::vector<double> us;
    sockaddr_in a = to;
    for (int i = 0; i < count; ++i) {
      int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      auto t0 = Clock::now();
      int rc = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
      auto t1 = Clock::now();
      if (rc == 0) us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
      // No TIME_WAIT pile-up between runs.
      linger lg{1, 0};
      setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
      close(fd);
    }
    return us;
  });
}

// This process's CPU (the queue's reader, the listener) per connection
// decided: unlike the rate, a cost the machine's load leaves alone. With the
// connecting programs' CPU, how many cores the rounds kept busy: when that
// is all the cores allowed, the rate is what the machine's CPU gives, not
// what the programs ask for.
double g_decision_cpu = 0;
double g_decision_all_cpu = 0;
double g_decision_wall = 0;
size_t g_decided = 0;

double ChildrenCpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_CHILDREN, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

int AllowedCores() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  return sched_getaffinity(0, sizeof(allowed), &allowed) == 0 ? CPU_COUNT(&allowed) : 0;
}

// New connections per second of programs connecting at once.
double DecisionsPerSecond(uint16_t port) {
  const double cpu0 = ProcessCpuSeconds(), children0 = ChildrenCpuSeconds();
  auto t0 = Clock::now();
  std::vector<std::thread> waiters;
  std::atomic<size_t> done{0};
  for (int i = 0; i < g_programs; ++i) {
    waiters.emplace_back([&] { done += ConnectLatencies(Address(port), g_program_connects).size(); });
  }
  for (auto& t : waiters) t.join();
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  const double cpu = ProcessCpuSeconds() - cpu0;
  g_decision_cpu += cpu;
  g_decision_all_cpu += cpu + ChildrenCpuSeconds() - children0;
  g_decision_wall += secs;
  g_decided += done;
  return done / secs;
}

// One query, then many answers to it (distinct addresses), counted as received.
double DnsAnswersPerSecond() {
  constexpr int kAnswers = 200000;
  int server = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa = Address(53, INADDR_LOOPBACK + 1);
  bind(server, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
  int client = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int big = 64 << 20;
  setsockopt(client, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof(big));
  connect(client, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
  const uint8_t query[] = {0,   1, 1,   0,   0,   1,   0, 0,   0,   0,   0,   0, 4, 'p', 'l', 'a',
                           'y', 4, 'g', 'a', 'm', 'e', 4, 't', 'e', 's', 't', 0, 0, 1,   0,   1};
  [[maybe_unused]] ssize_t w = send(client, query, sizeof(query), 0);
  sockaddr_in from{};
  socklen_t len = sizeof(from);
  uint8_t buf[512];
  recvfrom(server, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &len);
  std::vector<uint8_t> answer(query, query + sizeof(query));
  answer[2] = 0x81;
  answer[3] = 0x80;
  answer[7] = 1;
  answer.insert(answer.end(), {0xc0, 12, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 10, 0, 0, 0});
  std::atomic<int> received{0};
  timeval tv{1, 0};
  setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  auto t0 = Clock::now();
  Clock::time_point last = t0;
  std::thread reader([&] {
    while (recv(client, buf, sizeof(buf), 0) > 0) {
      ++received;
      last = Clock::now();
    }
  });
  for (int i = 0; i < kAnswers; ++i) {
    answer[answer.size() - 3] = static_cast<uint8_t>(i >> 16);
    answer[answer.size() - 2] = static_cast<uint8_t>(i >> 8);
    answer[answer.size() - 1] = static_cast<uint8_t>(i);
    while (sendto(server, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from), len) < 0) {
      std::this_thread::yield();
    }
    if (i % 256 == 255) std::this_thread::yield();
  }
  reader.join();
  close(server);
  close(client);
  return received / std::chrono::duration<double>(last - t0).count();
}

void PinTo(int cpu) {
  if (cpu < 0) return;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);
  sched_setaffinity(0, sizeof(one), &one);
}

// Packets the queue has taken so far (the kernel's id sequence of queue 34010).
long QueuedSoFar() {
  std::ifstream in("/proc/self/net/netfilter/nfnetlink_queue");
  long queue, portid, waiting, mode, range, dropped, user_dropped, seq;
  while (in >> queue >> portid >> waiting >> mode >> range >> dropped >> user_dropped >> seq) {
    std::string rest;
    std::getline(in, rest);
    if (queue == 34010) return seq;
  }
  return 0;
}

// Bulk TCP moves at the speed of whatever share of the cores a shared
// machine leaves, so runs one after another swing by half and more as the
// other work on the machine comes and goes. So the three kinds run at the
// same time, each in a network namespace of its own with its sender and
// receiver on two cores of their own: with the library (this namespace),
// without it (a bare namespace) and with connection tracking alone (a
// namespace with one state rule; most desktops have that on anyway, a
// firewall's, and the library needs it). Whatever the machine does then
// falls on all three; the core pairs rotate between rounds, so that no kind
// keeps the busiest cores. The median of the per-round ratios is the figure,
// their spread shows how far to trust it. CPU seconds per GiB of the sender
// (whose core also runs the receive path: loopback and veth both hand a
// packet to the receiving side's backlog on the sending core) and of the
// receiver are what a transfer costs, which the load changes less than the
// rate. Over the veth, each kind's namespace has a link of its own to one
// far namespace that holds the three receivers: the packets then pass the
// hooks of a real link's way in and out, not loopback's.
struct BulkResult {
  double mbps = 0, sender = 0, receiver = 0;
};

double ThreadCpu() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// One transfer in a child process, from namespace `ns` ("": this one) to a
// receiver on `host` in `receiver_ns`: MB/s, then the sender's and the
// receiver's CPU seconds per GiB.
bench::Child StartTransfer(const std::string& ns, const std::string& receiver_ns, uint32_t host,
                           int sender_cpu, int receiver_cpu) {
  return bench::StartChild([=] {
    std::vector<double> none;
    uint16_t port = 0;
    int listener = Listener(&port, receiver_ns, host);
    if (listener < 0 || !EnterNamespace(ns)) return none;
    double receiver_cpu_s = 0;
    std::thread receiver([&] {
      PinTo(receiver_cpu);
      int c = accept(listener, nullptr, nullptr);
      double c0 = ThreadCpu();
      static char buf[1 << 16];
      while (c >= 0 && read(c, buf, sizeof(buf)) > 0) {
      }
      receiver_cpu_s = ThreadCpu() - c0;
      if (c >= 0) close(c);
    });
    PinTo(sender_cpu);
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = Address(port, host);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
      shutdown(listener, SHUT_RDWR);
      receiver.join();
      return none;
    }
    double c0 = ThreadCpu();
    double secs = bench::SendBulk(fd, g_bulk_mib);
    double sender_cpu_s = ThreadCpu() - c0;
    close(fd);
    receiver.join();
    if (secs <= 0) return none;
    return std::vector<double>{g_bulk_mib * 1.048576 / secs, sender_cpu_s * 1024.0 / g_bulk_mib,
                               receiver_cpu_s * 1024.0 / g_bulk_mib};
  });
}

BulkResult CollectTransfer(const bench::Child& child) {
  auto v = bench::Collect(child);
  return v.size() == 3 ? BulkResult{v[0], v[1], v[2]} : BulkResult{};
}

void RunBulk(bool veth) {
  const std::string bare = (veth ? "vcveth" : "vcbulk") + std::to_string(getpid()), tracked_ns = bare + "t";
  if (std::system(("ip netns add " + bare + " && ip -n " + bare + " link set lo up && ip netns add " +
                   tracked_ns + " && ip -n " + tracked_ns + " link set lo up && ip netns exec " + tracked_ns +
                   " iptables-nft -t filter -A INPUT -m conntrack --ctstate INVALID -j DROP")
                      .c_str()) != 0 ||
      (veth && !(LinkToFar(bare, 1) && LinkToFar(tracked_ns, 2)))) {
    std::fprintf(stderr, "vantrell_bench: cannot make the bulk namespaces\n");
    [[maybe_unused]] int rc = std::system(("ip netns del " + bare + "; ip netns del " + tracked_ns).c_str());
    return;
  }
  // Three pairs of cores, the first six this process may use; with fewer,
  // the kinds run one after another on the first pair.
  std::vector<int> cpus;
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof(allowed), &allowed) == 0) {
    for (int c = 0; c < CPU_SETSIZE && cpus.size() < 6; ++c) {
      if (CPU_ISSET(c, &allowed)) cpus.push_back(c);
    }
  }
  const bool together = cpus.size() >= 6;
  while (cpus.size() < 2) cpus.push_back(-1);
  const std::string where[3] = {"", bare, tracked_ns};
  const char* names[3] = {"with", "without", "tracked"};
  std::vector<BulkResult> runs[3];
  std::vector<double> ratio_none, ratio_tracked, cpu_ratio_none, cpu_ratio_tracked;
  const long queued_before = QueuedSoFar();
  const double own_cpu_before = ProcessCpuSeconds();
  std::printf(
      "unselected bulk TCP over %s: the three kinds %s, sender and receiver on cores of their own\n",
      veth ? "a veth link (the receivers in a namespace of their own)" : "loopback",
      together ? "at the same time, core pairs rotating" : "one after another (fewer than six cores)");
  for (int round = 0; round < g_bulk_rounds; ++round) {
    BulkResult got[3];
    bench::Child t[3];
    for (int k = 0; k < 3; ++k) {
      const size_t pair = together ? 2 * static_cast<size_t>((k + round) % 3) : 0;
      t[k] = veth ? StartTransfer(where[k], g_far_ns, VethFar(k), cpus[pair], cpus[pair + 1])
                  : StartTransfer(where[k], where[k], INADDR_LOOPBACK, cpus[pair], cpus[pair + 1]);
      if (!together) got[k] = CollectTransfer(t[k]);
    }
    if (together) {
      for (int k = 0; k < 3; ++k) got[k] = CollectTransfer(t[k]);
    }
    std::printf("  round %d:", round + 1);
    for (int k = 0; k < 3; ++k) {
      std::printf(" %s %.0f MB/s (%.3f + %.3f CPU s/GiB)%s", names[k], got[k].mbps, got[k].sender,
                  got[k].receiver, k < 2 ? "," : "\n");
      if (got[k].mbps > 0) runs[k].push_back(got[k]);
    }
    if (got[0].mbps <= 0) continue;
    const double cpu_with = got[0].sender + got[0].receiver;
    if (got[1].mbps > 0) {
      ratio_none.push_back(got[0].mbps / got[1].mbps);
      cpu_ratio_none.push_back(cpu_with / (got[1].sender + got[1].receiver));
    }
    if (got[2].mbps > 0) {
      ratio_tracked.push_back(got[0].mbps / got[2].mbps);
      cpu_ratio_tracked.push_back(cpu_with / (got[2].sender + got[2].receiver));
    }
  }
  const long queued = QueuedSoFar() - queued_before;
  const double own_cpu = ProcessCpuSeconds() - own_cpu_before;
  [[maybe_unused]] int rc = std::system(("ip netns del " + bare + "; ip netns del " + tracked_ns).c_str());

  auto spread = [](const std::vector<double>& v) {
    return v.empty()
               ? std::string("-")
               : std::to_string(static_cast<int>(100 * *std::min_element(v.begin(), v.end()) + 0.5)) + "-" +
                     std::to_string(static_cast<int>(100 * *std::max_element(v.begin(), v.end()) + 0.5));
  };
  auto median = [](const std::vector<BulkResult>& v, double BulkResult::*field) {
    std::vector<double> x;
    for (const auto& r : v) x.push_back(r.*field);
    return Percentile(x, 0.5);
  };
  std::printf(
      "  %d rounds of %d MiB; medians: with the library %.0f MB/s, without %.0f, with connection tracking "
      "alone %.0f\n",
      g_bulk_rounds, g_bulk_mib, median(runs[0], &BulkResult::mbps), median(runs[1], &BulkResult::mbps),
      median(runs[2], &BulkResult::mbps));
  std::printf("  with the library / without: median %.1f %% (rounds %s %%), target: 95 %%\n",
              100.0 * Percentile(ratio_none, 0.5), spread(ratio_none).c_str());
  std::printf("  with the library / connection tracking alone: median %.1f %% (rounds %s %%)\n",
              100.0 * Percentile(ratio_tracked, 0.5), spread(ratio_tracked).c_str());
  // A round's ratio also holds which cores each kind had; over all rounds
  // (a whole number of rotations by default) every kind had every pair alike.
  auto mean_cpu = [](const std::vector<BulkResult>& v) {
    double sum = 0;
    for (const auto& r : v) sum += r.sender + r.receiver;
    return v.empty() ? 0.0 : sum / static_cast<double>(v.size());
  };
  auto ratios = [&](const std::vector<double>& v, const std::vector<BulkResult>& other) {
    char s[96] = "-";
    if (!v.empty()) {
      std::snprintf(s, sizeof(s), "%.3f (rounds %.3f-%.3f), all rounds together %.3f", Percentile(v, 0.5),
                    *std::min_element(v.begin(), v.end()), *std::max_element(v.begin(), v.end()),
                    mean_cpu(runs[0]) / mean_cpu(other));
    }
    return std::string(s);
  };
  std::printf(
      "  CPU seconds per GiB (sender + receiver), with the library / without: median %s; / connection "
      "tracking alone: median %s%s\n",
      ratios(cpu_ratio_none, runs[1]).c_str(), ratios(cpu_ratio_tracked, runs[2]).c_str(),
      veth ? ", target: at most 1.05" : "");
  std::printf(
      "  CPU seconds per GiB (medians, sender + receiver): %.3f + %.3f with the library, %.3f + %.3f "
      "without, %.3f + %.3f with connection tracking alone\n",
      median(runs[0], &BulkResult::sender), median(runs[0], &BulkResult::receiver),
      median(runs[1], &BulkResult::sender), median(runs[1], &BulkResult::receiver),
      median(runs[2], &BulkResult::sender), median(runs[2], &BulkResult::receiver));
  std::printf(
      "  packets queued: %ld for %zu connections; this process's CPU (the library's threads) meanwhile: %.1f "
      "ms\n",
      queued, runs[0].size(), 1e3 * own_cpu);
}

void Row(const char* what, const std::vector<double>& us) {
  std::printf("  %-34s median %8.1f us   p99 %8.1f us   (%zu connects)\n", what, Percentile(us, 0.5),
              Percentile(us, 0.99), us.size());
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--connects=", 11) == 0) g_connects = std::atoi(argv[i] + 11);
    if (std::strncmp(argv[i], "--bulk-mib=", 11) == 0) g_bulk_mib = std::atoi(argv[i] + 11);
    if (std::strncmp(argv[i], "--bulk-rounds=", 14) == 0)
      g_bulk_rounds = std::max(1, std::atoi(argv[i] + 14));
    if (std::strncmp(argv[i], "--only=", 7) == 0) g_only = argv[i] + 7;
    if (std::strncmp(argv[i], "--programs=", 11) == 0) g_programs = std::max(1, std::atoi(argv[i] + 11));
    if (std::strncmp(argv[i], "--program-connects=", 19) == 0)
      g_program_connects = std::max(1, std::atoi(argv[i] + 19));
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (geteuid() != 0) {
    std::fprintf(stderr, "vantrell_bench: needs root (it makes a network namespace)\n");
    return 1;
  }
  const std::string ns = "vcbench" + std::to_string(getpid());
  if (std::system(("ip netns add " + ns).c_str()) != 0) return 1;
  int nsfd = open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
  if (nsfd < 0 || setns(nsfd, CLONE_NEWNET) != 0) return 1;
  close(nsfd);
  [[maybe_unused]] int rc = std::system("ip link set lo up");
  if (Want("veth")) {
    g_far_ns = "vcfar" + std::to_string(getpid());
    if (std::system(("ip netns add " + g_far_ns + " && ip -n " + g_far_ns + " link set lo up").c_str()) !=
            0 ||
        !LinkToFar(ns, 0)) {
      std::fprintf(stderr, "vantrell_bench: cannot make the veth link\n");
      rc = std::system(("ip netns del " + ns + "; ip netns del " + g_far_ns).c_str());
      return 1;
    }
  }

  // 300 other programs holding 20,000 descriptors between them.
  std::vector<pid_t> holders;
  for (int i = 0; i < 300; ++i) {
    pid_t pid = fork();
    if (pid == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      for (int k = 0; k < 66 + (i < 200 ? 1 : 0); ++k) socket(AF_INET, SOCK_DGRAM, 0);
      pause();
      _exit(0);
    }
    holders.push_back(pid);
  }

  uint16_t port = 0;
  int listener = Listener(&port);
  std::thread server([&] { Serve(listener, false); });

  // The unselected program's connects over each link: without the library,
  // with the accept-all reader, with the library.
  struct ConnectLink {
    const char* name;
    sockaddr_in to;
    std::vector<double> none, accept_all, with_lib;
  };
  std::vector<ConnectLink> links;
  if (Want("decisions")) links.push_back({"loopback", Address(port), {}, {}, {}});
  uint16_t far_port = 0;
  int far_listener = -1;
  std::thread far_server;
  if (Want("veth")) {
    far_listener = Listener(&far_port, g_far_ns, VethFar(0));
    if (far_listener < 0) {
      std::fprintf(stderr, "vantrell_bench: cannot listen across the veth link\n");
      return 1;
    }
    far_server = std::thread([&] { Serve(far_listener, false); });
    links.push_back({"a veth link", Address(far_port, VethFar(0)), {}, {}, {}});
  }
  auto append = [](std::vector<double>& to, const std::vector<double>& more) {
    to.insert(to.end(), more.begin(), more.end());
  };

  std::printf("vantrell_bench: 300 extra processes, 20,000 descriptors; unselected program on loopback%s\n",
              Want("veth") ? " and over a veth link to a namespace of its own" : "");
  for (auto& link : links) link.none = ConnectLatencies(link.to, g_connects);
  double dns_none = Want("dns") ? DnsAnswersPerSecond() : 0;

  // The queue's wake-up alone: every connection's first packet is accepted
  // with the DIRECT mark at once.
  tarvo::platform::SteeringRules rules;
  rules.chain = "VANTRELL";
  rules.queue = 34010;
  rules.own_mark = 0x7654a001;
  rules.direct_mark = kDirectMark;
  rules.proxy_mark = 0x7654a003;
  rules.tcp_port = 34010;
  rules.udp_port = 34011;
  rules.route_table = 34010;
  rules.rule_priority = 10034;
  void* lib = dlopen(VANTRELL_CORE_PATH, RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) {
    std::fprintf(stderr, "vantrell_bench: %s\n", dlerror());
    return 1;
  }
  vantrell::testing::Exports api{};
  if (!api.Bind(lib)) {
    std::fprintf(stderr, "vantrell_bench: the library lacks its exports\n");
    return 1;
  }
  auto add_proxy = api.add_proxy;
  auto add_rule = api.add_rule;
  auto start = api.start;
  auto stop = api.stop;
  add_rule("game.exe", nullptr, nullptr, "*.game.test", 2, 0,
           add_proxy(1, "127.0.0.1", 1080, nullptr, nullptr, 1), 0);

  // Rounds alternate between the accept-all reader and the library, so that
  // the load of a shared machine falls on both alike.
  double decisions_accept_all = 0, decisions = 0, cpu_accept_all = 0, cpu_library = 0;
  double all_cpu_accept_all = 0, all_cpu_library = 0, wall_accept_all = 0, wall_library = 0;
  size_t decided_accept_all = 0, decided_library = 0;
  std::vector<double> rate_ratios;  // the library's rate over the accept-all one of the round before
  for (int round = 0; round < (links.empty() ? 0 : 5); ++round) {
    {
      auto q = tarvo::platform::PacketQueue::Open(rules.queue, 16384);
      if (!q.ok() || tarvo::platform::InstallSteering(rules)) {
        std::fprintf(stderr, "vantrell_bench: cannot open the queue\n");
        return 1;
      }
      auto& queue = **q;
      std::thread reader([&] {
        for (;;) {
          auto p = queue.Receive();
          if (!p.ok()) return;
          queue.Verdict(p->id, true, p->inbound ? 0 : kDirectMark);
        }
      });
      for (auto& link : links) append(link.accept_all, ConnectLatencies(link.to, g_connects / 5));
      if (Want("decisions")) {
        g_decision_cpu = g_decision_all_cpu = g_decision_wall = 0;
        g_decided = 0;
        rate_ratios.push_back(DecisionsPerSecond(port));
        decisions_accept_all += rate_ratios.back() / 5;
        cpu_accept_all += g_decision_cpu;
        all_cpu_accept_all += g_decision_all_cpu;
        wall_accept_all += g_decision_wall;
        decided_accept_all += g_decided;
      }
      queue.Shutdown();
      reader.join();
      tarvo::platform::RemoveSteering(rules);
    }  // the queue is closed here, for the library to bind it
    if (start() != 1) {
      std::fprintf(stderr, "vantrell_bench: the library did not start\n");
      return 1;
    }
    for (auto& link : links) append(link.with_lib, ConnectLatencies(link.to, g_connects / 5));
    if (Want("decisions")) {
      g_decision_cpu = g_decision_all_cpu = g_decision_wall = 0;
      g_decided = 0;
      const double rate = DecisionsPerSecond(port);
      decisions += rate / 5;
      rate_ratios.back() = rate / rate_ratios.back();
      cpu_library += g_decision_cpu;
      all_cpu_library += g_decision_all_cpu;
      wall_library += g_decision_wall;
      decided_library += g_decided;
    }
    stop();
  }
  start();
  for (const auto& link : links) {
    std::printf("connect latency over %s:\n", link.name);
    Row("without the library", link.none);
    Row("accept-all queue reader", link.accept_all);
    Row("with the library", link.with_lib);
    std::printf("  median over the accept-all reader: %.1f us (target: under 50); over none: %.1f us\n",
                Percentile(link.with_lib, 0.5) - Percentile(link.accept_all, 0.5),
                Percentile(link.with_lib, 0.5) - Percentile(link.none, 0.5));
  }
  if (Want("decisions")) {
    std::printf(
        "new-flow decisions per second (%d programs of %d connects at once, mean of 5 rounds): %.0f with the "
        "library, %.0f accept-all (target: 10,000)\n",
        g_programs, g_program_connects, decisions, decisions_accept_all);
    std::printf("  with the library / accept-all, round by round: median %.1f %% (rounds %.0f-%.0f %%)\n",
                100.0 * Percentile(rate_ratios, 0.5),
                100.0 * *std::min_element(rate_ratios.begin(), rate_ratios.end()),
                100.0 * *std::max_element(rate_ratios.begin(), rate_ratios.end()));
    std::printf(
        "  cores kept busy (this process and the connecting programs) of %d allowed: %.2f with the library, "
        "%.2f accept-all\n",
        AllowedCores(), wall_library > 0 ? all_cpu_library / wall_library : 0.0,
        wall_accept_all > 0 ? all_cpu_accept_all / wall_accept_all : 0.0);
    std::printf("  this process's CPU per connection decided: %.1f us with the library, %.1f accept-all\n",
                decided_library ? 1e6 * cpu_library / static_cast<double>(decided_library) : 0.0,
                decided_accept_all ? 1e6 * cpu_accept_all / static_cast<double>(decided_accept_all) : 0.0);
  }
  if (Want("dns")) {
    double dns = DnsAnswersPerSecond();
    std::printf("DNS answers per second received: %.0f with the snoop, %.0f without (target: 50,000)\n", dns,
                dns_none);
  }
  if (Want("bulk") || Want("veth")) {
    // What the library's threads take while nothing happens.
    double cpu0 = ProcessCpuSeconds();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    std::printf("the library's CPU while idle: %.2f ms a second\n", 1e3 * (ProcessCpuSeconds() - cpu0));
    if (Want("bulk")) RunBulk(false);
    if (Want("veth")) RunBulk(true);
  }
  stop();
  dlclose(lib);

  shutdown(listener, SHUT_RDWR);
  server.join();
  if (far_server.joinable()) {
    shutdown(far_listener, SHUT_RDWR);
    far_server.join();
    rc = std::system(("ip netns del " + g_far_ns).c_str());
  }
  for (pid_t pid : holders) kill(pid, SIGKILL);
  for (pid_t pid : holders) waitpid(pid, nullptr, 0);
  rc = std::system(("ip netns del " + ns).c_str());
  return 0;
}
