// Throughput of imfeedport against the daemon's own imuxsock, in one daemon run: many clients
// send the same number of lines through each input (one line per send), and the time until the
// daemon has written all of them counts. Alternating rounds; the median of each input is reported.
//
//   imfeedport_bench [--clients N] [--lines M] [--size BYTES] [--rounds R]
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

void SendLines(const std::string& path, const std::string& line, int count) {
  Client client(path);
  client.Send("TAG=bench\n\n");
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

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

int Run(const Options& o) {
  SkipUnlessDaemonInstalled();
  TempDir dir;
  const std::string feed = dir.file("feed.sock"), ux = dir.file("ux.sock");
  std::ostringstream config;
  config << "global(processInternalMessages=\"on\")\n"
         << "module(load=\"" << ModulePath() << "\" path=\"" << feed << "\")\n"
         << "module(load=\"imuxsock\" SysSock.Use=\"off\")\n"
         << "input(type=\"imuxsock\" Socket=\"" << ux << "\" RateLimit.Interval=\"0\")\n"
         << "template(name=\"text\" type=\"string\" string=\"%msg%\\n\")\n"
         << "if $inputname == \"imfeedport\" then {\n  action(type=\"omfile\" file=\"" << dir.file("feed.out")
         << "\" template=\"text\")\n  stop\n}\n"
         << "if $inputname == \"imuxsock\" then {\n  action(type=\"omfile\" file=\"" << dir.file("ux.out")
         << "\" template=\"text\")\n  stop\n}\n";
  Daemon daemon(dir, config.str());
  if (!daemon.WaitForSocket(feed) || !daemon.WaitForSocket(ux)) {
    std::fprintf(stderr, "the daemon did not start:\n%s", daemon.Stderr().c_str());
    return 1;
  }
  const std::string payload(static_cast<size_t>(o.size), 'x');
  LineCounter feed_out(dir.file("feed.out")), ux_out(dir.file("ux.out"));
  std::vector<double> ours, theirs;
  for (int r = 0; r < o.rounds; r++) {
    ours.push_back(Round(o, feed_out, [&] { SendLines(feed, payload + "\n", o.lines); }));
    theirs.push_back(Round(o, ux_out, [&] { SendDatagrams(ux, "<14>bench: " + payload, o.lines); }));
    std::printf("round %d: imfeedport %.0f lines/s, imuxsock %.0f lines/s\n", r + 1, ours.back(), theirs.back());
  }
  const double a = Median(ours), b = Median(theirs);
  std::printf("%d clients x %d lines of %d bytes, median of %d rounds:\n", o.clients, o.lines, o.size, o.rounds);
  std::printf("  imfeedport %.0f lines/s\n  imuxsock   %.0f lines/s\n  ratio      %.2f\n", a, b, a / b);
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
