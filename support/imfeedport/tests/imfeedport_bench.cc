// Throughput of imfeedport against the daemon's own inputs: imuxsock (datagrams), and imptcp on a
// UNIX path with its default workers and with threads="1" (one worker, like imfeedport's one input
// thread). Many clients send the same number of lines through each input (one line per send), and
// the time until the daemon has written all of them counts. Rounds alternate between the inputs;
// the median of each input and the ratios of imfeedport to each are reported. Beside the rates, the
// CPU time that each input's own threads spent per line over all rounds is reported: the daemon's
// main queue worker, shared by all inputs, is left out.
//
// The daemon takes one setting per module, so imptcp with threads="1" runs in a second daemon
// process with the same configuration otherwise; it idles while the other inputs are measured.
//
//   imfeedport_bench [--clients N] [--lines M] [--size BYTES] [--rounds R]
#include <dirent.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "daemon_kit.h"

namespace {

using namespace imfeedport_test;
using Clock = std::chrono::steady_clock;

struct Options {
  int clients = 16;
  int lines = 10000;
  int size = 100;
  int rounds = 3;
};

Options Parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    const int value = std::atoi(argv[i + 1]);
    if (value <= 0) throw std::runtime_error("bad value for " + flag);
    if (flag == "--clients") o.clients = value;
    else if (flag == "--lines") o.lines = value;
    else if (flag == "--size") o.size = value;
    else if (flag == "--rounds") o.rounds = value;
    else throw std::runtime_error("unknown option " + flag);
  }
  return o;
}

// Counts the lines that the daemon appended to a file so far.
class LineCounter {
 public:
  explicit LineCounter(std::string path) : path_(std::move(path)) {}
  long long Count() {
    std::ifstream in(path_, std::ios::binary);
    in.seekg(offset_);
    char buffer[1 << 16];
    while (in.read(buffer, sizeof(buffer)) || in.gcount() > 0) {
      offset_ += in.gcount();
      count_ += std::count(buffer, buffer + in.gcount(), '\n');
    }
    return count_;
  }

 private:
  std::string path_;
  std::streamoff offset_ = 0;
  long long count_ = 0;
};

void SendDatagrams(const std::string& path, const std::string& line, int count) {
  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const sockaddr_un addr = UnixAddress(path);
  if (fd < 0 || connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0)
    throw std::runtime_error("cannot connect to " + path);
  for (int i = 0; i < count; i++)
    while (send(fd, line.data(), line.size(), 0) < 0)
      if (errno != EINTR && errno != ENOBUFS && errno != EAGAIN) throw std::runtime_error("send failed");
  close(fd);
}

// One stream client: the header (when any), then one line per send.
void SendLines(const std::string& path, const std::string& header, const std::string& line, int count) {
  Client client(path);
  if (!header.empty()) client.Send(header);
  for (int i = 0; i < count; i++) client.Send(line);
}

// Runs `clients` senders and returns the lines per second until `counter` has seen them all.
double Round(const Options& o, LineCounter& counter, const std::function<void()>& sender) {
  const long long want = counter.Count() + static_cast<long long>(o.clients) * o.lines;
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int i = 0; i < o.clients; i++) threads.emplace_back(sender);
  for (std::thread& t : threads) t.join();
  const auto deadline = Clock::now() + std::chrono::minutes(2);
  while (counter.Count() < want) {
    if (Clock::now() > deadline) throw std::runtime_error("the daemon did not write every line in time");
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return static_cast<double>(o.clients) * o.lines / seconds;
}

// The CPU seconds so far of the threads of process `pid` whose names begin with one of `prefixes`.
double ThreadCpuSeconds(pid_t pid, const std::vector<std::string>& prefixes) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = opendir(tasks.c_str());
  if (dir == nullptr) throw std::runtime_error("cannot list " + tasks);
  long long ticks = 0;
  while (const dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream stat(tasks + "/" + entry->d_name + "/stat");
    const std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // "tid (name) state ..." with utime and stime the 14th and 15th fields; the name may hold spaces.
    const size_t open = text.find('('), close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;  // the thread ended
    const std::string name = text.substr(open + 1, close - open - 1);
    if (std::none_of(prefixes.begin(), prefixes.end(),
                     [&](const std::string& prefix) { return name.rfind(prefix, 0) == 0; }))
      continue;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    for (int i = 3; i <= 13; i++) fields >> field;
    long long utime = 0, stime = 0;
    if (fields >> utime >> stime) ticks += utime + stime;
  }
  closedir(dir);
  return static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// The part of a daemon configuration that writes the messages of input `input` to `file` as text.
std::string OutputRule(const std::string& input, const std::string& file) {
  return "if $inputname == \"" + input + "\" then {\n  action(type=\"omfile\" file=\"" + file +
         "\" template=\"text\")\n  stop\n}\n";
}

constexpr char kConfigStart[] =
    "global(processInternalMessages=\"on\")\n"
    "template(name=\"text\" type=\"string\" string=\"%msg%\\n\")\n";

struct Input {
  Input(std::string name_, std::string socket_, LineCounter counter_, std::function<void()> sender_, pid_t pid_,
        std::vector<std::string> threads_)
      : name(std::move(name_)), socket(std::move(socket_)), counter(std::move(counter_)),
        sender(std::move(sender_)), pid(pid_), threads(std::move(threads_)) {}
  std::string name;
  std::string socket;
  LineCounter counter;
  std::function<void()> sender;
  // The daemon process and the name prefixes of the threads that serve this input.
  pid_t pid;
  std::vector<std::string> threads;
  std::vector<double> rates;
  double cpu_seconds = 0;
  long long lines = 0;
};

int Run(const Options& o) {
  SkipUnlessDaemonInstalled();
  TempDir dir, one_worker_dir;
  const std::string feed = dir.file("feed.sock"), ux = dir.file("ux.sock"), ptcp = dir.file("ptcp.sock"),
                    ptcp1 = one_worker_dir.file("ptcp.sock");
  const std::string config =
      std::string(kConfigStart) + "module(load=\"" + ModulePath() + "\" path=\"" + feed + "\")\n" +
      "module(load=\"imuxsock\" SysSock.Use=\"off\")\n" + "input(type=\"imuxsock\" Socket=\"" + ux +
      "\" RateLimit.Interval=\"0\")\n" + "module(load=\"imptcp\")\n" + "input(type=\"imptcp\" path=\"" + ptcp +
      "\" unlink=\"on\")\n" + OutputRule("imfeedport", dir.file("feed.out")) +
      OutputRule("imuxsock", dir.file("ux.out")) + OutputRule("imptcp", dir.file("ptcp.out"));
  const std::string one_worker_config = std::string(kConfigStart) + "module(load=\"imptcp\" threads=\"1\")\n" +
                                        "input(type=\"imptcp\" path=\"" + ptcp1 + "\" unlink=\"on\")\n" +
                                        OutputRule("imptcp", one_worker_dir.file("ptcp.out"));
  Daemon daemon(dir, config), one_worker(one_worker_dir, one_worker_config);
  for (const std::string& socket : {feed, ux, ptcp}) {
    if (!daemon.WaitForSocket(socket)) {
      std::fprintf(stderr, "the daemon did not start (no %s):\n%s", socket.c_str(), daemon.Stderr().c_str());
      return 1;
    }
  }
  if (!one_worker.WaitForSocket(ptcp1)) {
    std::fprintf(stderr, "the daemon with one imptcp worker did not start:\n%s", one_worker.Stderr().c_str());
    return 1;
  }

  const std::string payload(static_cast<size_t>(o.size), 'x');
  const std::string line = payload + "\n";
  std::vector<Input> inputs;
  using Names = std::vector<std::string>;
  inputs.emplace_back("imfeedport", feed, LineCounter(dir.file("feed.out")),
                      [&] { SendLines(feed, "TAG=bench\n\n", line, o.lines); }, daemon.pid(),
                      Names{"in:imfeedport"});
  inputs.emplace_back("imuxsock", ux, LineCounter(dir.file("ux.out")),
                      [&] { SendDatagrams(ux, "<14>bench: " + payload, o.lines); }, daemon.pid(),
                      Names{"in:imuxsock"});
  inputs.emplace_back("imptcp", ptcp, LineCounter(dir.file("ptcp.out")),
                      [&] { SendLines(ptcp, "", line, o.lines); }, daemon.pid(), Names{"in:imptcp", "imptcp/"});
  inputs.emplace_back("imptcp threads=1", ptcp1, LineCounter(one_worker_dir.file("ptcp.out")),
                      [&] { SendLines(ptcp1, "", line, o.lines); }, one_worker.pid(), Names{"in:imptcp", "imptcp/"});

  for (int r = 0; r < o.rounds; r++) {
    // Each round starts with the next input, so that none always follows the same one.
    for (size_t k = 0; k < inputs.size(); k++) {
      Input& input = inputs[(static_cast<size_t>(r) + k) % inputs.size()];
      const double cpu_before = ThreadCpuSeconds(input.pid, input.threads);
      input.rates.push_back(Round(o, input.counter, input.sender));
      input.cpu_seconds += ThreadCpuSeconds(input.pid, input.threads) - cpu_before;
      input.lines += static_cast<long long>(o.clients) * o.lines;
    }
    std::printf("round %d:", r + 1);
    for (const Input& input : inputs)
      std::printf("%s %s %.0f", &input == &inputs.front() ? "" : ",", input.name.c_str(), input.rates.back());
    std::printf(" lines/s\n");
  }
  std::printf("%d clients x %d lines of %d bytes, median of %d rounds:\n", o.clients, o.lines, o.size, o.rounds);
  const double ours = Median(inputs.front().rates);
  for (const Input& input : inputs) {
    const double rate = Median(input.rates);
    std::printf("  %-17s %9.0f lines/s  %5.2f us CPU/line", input.name.c_str(), rate,
                1e6 * input.cpu_seconds / static_cast<double>(input.lines));
    if (&input != &inputs.front()) std::printf("   imfeedport / %s: %.2f", input.name.c_str(), ours / rate);
    std::printf("\n");
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return Run(Parse(argc, argv));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "imfeedport_bench: %s\n", e.what());
    return 1;
  }
}
