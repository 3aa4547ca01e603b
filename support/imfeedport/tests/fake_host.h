// A fake log daemon for imfeedport: the test program exports the daemon functions that the module
// binds when it is loaded (message functions, error and debug output, configuration parameters,
// the string conversion) and answers the module's interface queries with fake "glbl", "prop" and
// "datetime" interfaces. Tests drive modInit and the entry points directly.
#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "module_interface.h"

namespace fake_host {

// Converts between function pointer types, as the daemon's entry-point tables do.
template <typename To, typename From>
To FnCast(From fn) {
  return reinterpret_cast<To>(reinterpret_cast<void (*)()>(fn));
}

struct Message {
  std::string raw;
  std::string tag;
  std::string hostname;
  std::string input_name;   // text of the input-name property
  const prop_t* rcvfrom = nullptr;
  int offset = -1;
  int flow_control = -1;
  int pri = -1;
  time_t generated = 0;     // the time handed to the construction
};

struct Report {
  int error_number;
  int code;
  std::string text;
};

// What the fake daemon does and what it saw. Reset before each test.
struct State {
  std::mutex mu;
  std::vector<Message> submitted;          // every message submitted, up to the first refused
  std::vector<Report> reports;             // LogError calls
  std::vector<std::string> debug_lines;    // r_dbgprintf output
  std::vector<std::string> used, released; // interfaces taken and given back
  std::atomic<int> max_line{8096};
  std::atomic<bool> terminating{false};
  std::atomic<int> clock_ticks{0};         // getCurrTime calls; each call returns the next tick

  // Failures to simulate.
  rsRetVal host_query_status = RS_RET_OK;  // of the host query for "objGetObjInterface"
  bool offer_obj_interface = true;
  std::string failing_interface;           // UseObj fails for this name...
  rsRetVal failing_interface_status = RS_RET_OK;
  bool params_unavailable = false;         // nvlstGetParams gives nothing
  rsRetVal submit_status = RS_RET_OK;

  std::optional<std::string> path_param;   // the module parameter "path"

  std::vector<Report> Reports();
  std::vector<Message> Submitted();
  bool HasReport(int code, const std::string& text);
};

State& state();
void Reset();

// The daemon's host query function handed to modInit.
rsRetVal HostQuery(uchar* name, entry_point_t* entry);
// The daemon's local host-name property, as the fake glbl interface hands it out.
const prop_t* LocalHostNameProp();

}  // namespace fake_host
